// The front handler: the information page at "/" for plain HTTP, and for HTTPS or loopback the root
// certificate at "/ca.crt" and the console pass-through for everything else.
#include "lan/front_page.h"

#include "base/trim_space.h"
#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/internal/phone_page.h"
#include "lan/listeners.h"

namespace quarnel::lan {

namespace {

// Nothing may load except the page's inline styles, so a script, image or outside style sheet
// added to the page would not work until this changes.
constexpr const char* kCsp =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Cuts the query off: "/ca.crt?x=1" gives "/ca.crt". Without a "?" find returns npos and the whole
// target is kept. The view points into `target`, which must outlive it.
std::string_view pathOf(const std::string& target) {
  return std::string_view(target).substr(0, target.find('?'));
}

bool readOnly(const http::Request& req) { return req.Method() == "GET" || req.Method() == "HEAD"; }

// A 405 answer must name the methods that are allowed; both callers take GET and HEAD.
http::Response notAllowed(std::string_view message) {
  http::Response res = problem(405, "method_not_allowed", message);
  res.headers.Set("Allow", "GET, HEAD");
  return res;
}

}  // namespace

http::Response Front::ServeHTTP(http::Request& req) const {
  const std::string_view path = pathOf(req.Target());
  // Either TLS or loopback is enough to pass this point. Plain requests from the network end
  // inside this block and never reach the certificate or the console.
  if (!req.Info().tls && !ArrivedOnLoopback(req)) {
    if (path == "/") return servePhonePage(req);
    return problem(404, "not_found",
                   "over plain HTTP the bridge serves only its own calls; the console is at its "
                   "encrypted address");
  }
  if (path == "/ca.crt") return serveRoot(req);
  if (options_.console) {
    // The console's uploads may take long: the body deadline rolls while bytes keep coming.
    Patient(req);
    return options_.console(req);
  }
  return problem(404, "not_found", "the bridge has no such call");
}

http::Response Front::serveRoot(const http::Request& req) const {
  if (!readOnly(req)) return notAllowed("this call is made with GET");
  // Asked anew on each request, so an authority that appears later is served without making a new
  // Front.
  const base::Bytes root = options_.root ? options_.root() : base::Bytes{};
  if (root.empty()) {
    return problem(404, "no_certificate",
                   "this bridge has no certificate authority; it serves no encrypted address");
  }
  // The server core sends the head alone for HEAD, with the body's real length.
  http::Response res = http::Response::With(200, "application/x-x509-ca-cert",
                                            std::string(root.begin(), root.end()));
  res.headers.Set("Content-Disposition", "attachment; filename=\"quarnel-root.crt\"");
  res.headers.Set("Content-Length", std::to_string(root.size()));
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

// Builds the page for each request, with the link to the encrypted address only when there is both
// a port above 0 and a root certificate. Otherwise `secure` stays empty.
http::Response Front::servePhonePage(const http::Request& req) const {
  if (!readOnly(req)) return notAllowed("this page is read with GET");
  std::string secure;
  if (options_.secure_port && options_.root) {
    const int port = options_.secure_port();
    if (port > 0 && !options_.root().empty()) {
      std::string host = hostOnly(req.Header().Get("Host"));
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      secure = "https://" + host + ":" + std::to_string(port) + "/";
    }
  }
  std::string page = phonePage(base::TrimSpace(options_.name), secure);
  // Read before the page is moved into the response, as its size afterwards is not to be relied
  // on.
  const std::size_t length = page.size();
  http::Response res = http::Response::With(200, "text/html; charset=utf-8", std::move(page));
  res.headers.Set("Content-Length", std::to_string(length));
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Content-Security-Policy", kCsp);
  res.headers.Set("Referrer-Policy", "no-referrer");
  return res;
}

}  // namespace quarnel::lan
