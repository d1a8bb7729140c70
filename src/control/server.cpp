#include "http/server.h"

#include <string_view>

#include "control/address.h"
#include "control/control.h"
#include "control/guard.h"

namespace quarnel::control {
namespace {

// `reply`: the value as compact JSON and a line end, "<", ">" and "&" escaped in strings. No
// value is written as null.
http::Response reply(int status, const JsonValue& value) {
  base::JsonWriter w(base::JsonOptions{.escape_html = true, .indent = false});
  if (value) {
    value(w);
  } else {
    w.Null();
  }
  std::string body = w.Take();
  body += '\n';
  http::Response res = http::Response::With(status, "application/json", std::move(body));
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

JsonValue errorValue(std::string text) {
  return [text = std::move(text)](base::JsonWriter& w) {
    w.BeginObject().Key("error").String(text).EndObject();
  };
}

// The plain answers of a router: no route for the path, or none for the method.
http::Response notFound() {
  http::Response res =
      http::Response::With(404, "text/plain; charset=utf-8", "404 page not found\n");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  return res;
}

http::Response methodNotAllowed(const char* allow) {
  http::Response res =
      http::Response::With(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
  res.headers.Set("Allow", allow);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  return res;
}

class Routes {
 public:
  Routes(std::shared_ptr<Bridge> bridge, base::Logger log, std::string token, std::string address)
      : bridge_(std::move(bridge)),
        log_(std::move(log)),
        token_(std::move(token)),
        address_(std::move(address)) {}

  http::Response Handle(http::Request& req) {
    if (!guardPasses(req.Header(), token_, address_)) return reply(403, errorValue("forbidden"));
    std::string_view path = req.Target();
    path = path.substr(0, path.find('?'));
    const std::string& method = req.Method();
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";

    if (path == "/status") {
      if (!get) return methodNotAllowed("GET, HEAD");
      return reply(200, bridge_->Status());
    }
    if (path == "/found") {
      if (!get) return methodNotAllowed("GET, HEAD");
      return reply(200, bridge_->Found());
    }
    if (path == "/enable" || path == "/disable") {
      if (!post) return methodNotAllowed("POST");
      return setEnabled(req, path == "/enable");
    }
    if (path == "/restart") {
      if (!post) return methodNotAllowed("POST");
      return restart();
    }
    return notFound();
  }

 private:
  http::Response setEnabled(http::Request& req, bool on) {
    base::Status switched = bridge_->SetEnabled(req.Context(), on);
    if (!switched.Ok()) {
      log_.Error("could not switch the bridge", {{"enabled", on}, {"error", switched.Err()}});
      return reply(500, errorValue(switched.Text()));
    }
    return reply(200, bridge_->Status());
  }

  // The answer goes out before the restart is asked for: the answer's body is sent as the
  // one chunk of a streamed answer, and `Restart` follows it.
  http::Response restart() {
    http::Response res = reply(202, [](base::JsonWriter& w) {
      w.BeginObject().Key("restart").String("requested").EndObject();
    });
    res.stream = [body = std::move(res.body), bridge = bridge_](http::ChunkWriter& out) {
      base::Status written = out.Write(body);
      bridge->Restart();
      return written;
    };
    return res;
  }

  std::shared_ptr<Bridge> bridge_;
  base::Logger log_;
  std::string token_;
  std::string address_;
};

}  // namespace

Server::Server(std::string address, std::unique_ptr<http::Server> http)
    : address_(std::move(address)), http_(std::move(http)) {}

Server::~Server() = default;

base::Status Server::Close() { return http_->Close(kCloseGrace); }

base::Result<std::unique_ptr<Server>> ServeWithToken(std::string_view address,
                                                     std::shared_ptr<Bridge> bridge,
                                                     base::Logger log, std::string token) {
  QUARNEL_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  if (!IsLoopbackLiteral(hp.host)) {
    return base::Error("the control channel only listens on loopback, not on " + hp.host);
  }
  QUARNEL_ASSIGN_OR_RETURN(http::Listener listener, http::Listener::Listen(address));
  std::string bound = listener.Address();

  auto routes = std::make_shared<Routes>(std::move(bridge), log, std::move(token), bound);
  http::Options options;
  options.head_timeout = kHeadTimeout;
  options.idle_timeout = base::Duration::zero();
  options.max_header_bytes = 1 << 20;
  options.log = log;
  options.messages.stopped = "the control channel stopped";
  options.messages.fault = "a request made the control channel fail; the request was dropped";
  options.messages.note = "the control channel";
  QUARNEL_ASSIGN_OR_RETURN(
      std::unique_ptr<http::Server> http,
      http::Server::Serve(
          std::move(listener), [routes](http::Request& req) { return routes->Handle(req); },
          std::move(options)));
  return std::unique_ptr<Server>(new Server(std::move(bound), std::move(http)));
}

base::Result<std::unique_ptr<Server>> Serve(std::string_view address,
                                            std::shared_ptr<Bridge> bridge, base::Logger log) {
  return ServeWithToken(address, std::move(bridge), std::move(log), "");
}

}  // namespace quarnel::control
