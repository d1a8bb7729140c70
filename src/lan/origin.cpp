// The origin layer of the pages' calls: a request's origin told as the same, listed or foreign, the
// CORS preflights and headers, and the method check of a route.
#include <algorithm>

#include "lan/internal/access.h"
#include "lan/internal/answer.h"
#include "lan/internal/table.h"
#include "lan/internal/text.h"

namespace quarnel::lan {

namespace {

http::Response originNotAllowed() {
  return problem(403, "origin_not_allowed", "this origin may not call the bridge");
}

}  // namespace

OriginClass Access::OriginOf(const http::Request& req) const {
  const std::string& origin = req.Header().Get("Origin");
  if (origin.empty()) return OriginClass::kNone;
  const std::string lowered = Lower(origin);
  const std::string own =
      (req.Info().tls ? "https://" : "http://") + Lower(req.Header().Get("Host"));
  if (lowered == own) return OriginClass::kSame;
  // Only the listed origins need mu_; a missing or same origin is answered before the lock is
  // taken.
  base::MutexLock lock(mu_);
  if (std::find(origins_.begin(), origins_.end(), lowered) != origins_.end()) {
    return OriginClass::kListed;
  }
  return OriginClass::kForeign;
}

http::Handler Table::cors(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& req) {
    const OriginClass origin = access_.OriginOf(req);
    const bool trusted = origin == OriginClass::kSame || origin == OriginClass::kListed;
    const std::string& sent = req.Header().Get("Origin");
    const std::string& method = req.Method();
    http::Response res;
    // OPTIONS counts as a preflight only with Access-Control-Request-Method; otherwise it takes
    // the branches below and may reach the route's handler.
    if (method == "OPTIONS" && !req.Header().Get("Access-Control-Request-Method").empty()) {
      // kNone is not trusted, so a preflight without an Origin gets 403 too.
      if (trusted) {
        res.status = 204;
        res.headers.Set("Access-Control-Allow-Origin", sent);
        res.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.headers.Set("Access-Control-Allow-Headers", "authorization, content-type");
        res.headers.Set("Access-Control-Max-Age", "600");
        if (req.Header().Get("Access-Control-Request-Private-Network") == "true") {
          res.headers.Set("Access-Control-Allow-Private-Network", "true");
        }
      } else {
        res = originNotAllowed();
      }
    } else if (origin == OriginClass::kForeign && method != "GET" && method != "HEAD") {
      res = originNotAllowed();
    } else {
      // A foreign page may GET, but without the header its browser cannot read the answer.
      res = next(req);
      if (trusted) res.headers.Set("Access-Control-Allow-Origin", sent);
    }
    // Added on each path, refusals too, because the answer depends on Origin and a cache must not
    // reuse it for another origin.
    res.headers.Add("Vary", "Origin");
    return res;
  };
}

// The method is matched exactly, case included: "get" does not pass for "GET".
http::Handler Table::Only(std::string method, http::Handler next) {
  return [method = std::move(method), next = std::move(next)](http::Request& req) {
    if (req.Method() == method) return next(req);
    http::Response res = problem(405, "method_not_allowed", "this call is made with " + method);
    res.headers.Set("Allow", method + ", OPTIONS");
    return res;
  };
}

}  // namespace quarnel::lan
