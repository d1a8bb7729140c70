// Putting the pages' routes into the table behind the origin layer and their method checks, and the
// grant check in front of a route that needs one.
#include "lan/internal/table.h"

#include "lan/internal/answer.h"
#include "lan/internal/offline_gate.h"

namespace quarnel::lan {

// Stores each route wrapped in cors, so the origin layer stands outside the method check, the
// grant check and the handler. Route and RouteGetPost check the method inside it, while RouteAny
// and RouteBelow leave methods to the handler. WithGrant registers nothing: it builds a handler to
// give to one of these, and the first check that fails there decides the answer.
void Table::Route(std::string path, std::string method, http::Handler handler) {
  routes_.Exact(std::move(path), cors(Only(std::move(method), std::move(handler))));
}

void Table::RouteGetPost(std::string path, http::Handler get, http::Handler post) {
  RouteAny(std::move(path), [get = std::move(get), post = std::move(post)](http::Request& req) {
    if (req.Method() == "GET") return get(req);
    if (req.Method() == "POST") return post(req);
    http::Response res = problem(405, "method_not_allowed", "this call is made with GET or POST");
    res.headers.Set("Allow", "GET, POST, OPTIONS");
    return res;
  });
}

void Table::RouteAny(std::string path, http::Handler handler) {
  routes_.Exact(std::move(path), cors(std::move(handler)));
}

void Table::RouteBelow(std::string prefix, http::Handler handler) {
  routes_.Below(std::move(prefix), cors(std::move(handler)));
}

http::Handler Table::WithGrant(Needs needs, GrantedHandler handler) const {
  // Captures this and copies no gate, so the table and whatever needs.offline points to must
  // outlive the returned handler.
  return [this, needs = std::move(needs), handler = std::move(handler)](http::Request& req) {
    http::Response refusal;
    const std::optional<GrantClaims> grant = access_.Granted(req, refusal);
    if (!grant) return refusal;
    if (needs.write && !grant->write) {
      return problem(403, "read_only_grant",
                     "this grant reads only; recording an action, taking a number and printing "
                     "need one with write");
    }
    if (needs.offline != nullptr) {
      // The sense is inverted: a value is the refusal to send, and nothing lets the request go on.
      if (std::optional<http::Response> refusal = needs.offline->Check(req)) {
        return std::move(*refusal);
      }
    }
    // staff_because is both switch and message ending: left empty, a grant without staff passes.
    if (!needs.staff_because.empty() && grant->staff.empty()) {
      return problem(403, "no_staff_member",
                     "this grant names no member of staff, and " + needs.staff_because);
    }
    return handler(req, *grant);
  };
}

}  // namespace quarnel::lan
