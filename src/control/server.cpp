// The control channel's server: its routes and JSON answers behind the guard, the bridge leased to
// each request, and requests held back while a restart builds the bridge anew.
#include "http/server.h"

#include <condition_variable>
#include <string_view>

#include "base/host_port.h"
#include "base/mutex.h"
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

// No answer at all: the connection closes, as for a request that a closing channel cuts.
http::Response cut() {
  http::Response res;
  res.take_over = [](http::RawConnection&) {};
  return res;
}

}  // namespace

class Routes : public std::enable_shared_from_this<Routes> {
 public:
  Routes(std::shared_ptr<Bridge> bridge, base::Logger log, std::string token, std::string address)
      : log_(std::move(log)),
        token_(std::move(token)),
        address_(std::move(address)),
        bridge_(std::move(bridge)) {}

  void Hold() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    bridge_.reset();
    idle_.wait(lock, [&]() REQUIRES(mu_) { return busy_ == 0; });
  }

  void Hand(std::shared_ptr<Bridge> bridge) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    bridge_ = std::move(bridge);
    handed_.notify_all();
  }

  http::Response Handle(http::Request& req) {
    if (!guardPasses(req.Header(), token_, address_)) return reply(403, errorValue("forbidden"));
    std::string_view path = req.Target();
    path = path.substr(0, path.find('?'));
    const std::string& method = req.Method();
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";

    const bool status = path == "/status";
    const bool found = path == "/found";
    const bool enable = path == "/enable";
    const bool disable = path == "/disable";
    const bool restart = path == "/restart";
    if ((status || found) && !get) return methodNotAllowed("GET, HEAD");
    if ((enable || disable || restart) && !post) return methodNotAllowed("POST");
    if (!status && !found && !enable && !disable && !restart) return notFound();

    if (restart) return restartAnswer(current());
    std::shared_ptr<Lease> lease = waitForBridge(req.Context());
    if (!lease) return cut();
    if (status) return reply(200, lease->bridge->Status());
    if (found) return reply(200, lease->bridge->Found());
    return setEnabled(*lease->bridge, req, enable);
  }

 private:
  // The bridge one request uses; `Hold` waits until every lease has been let go.
  struct Lease {
    Lease(std::shared_ptr<Routes> routes, std::shared_ptr<Bridge> bridge)
        : routes(std::move(routes)), bridge(std::move(bridge)) {}
    ~Lease() {
      base::MutexLock lock(routes->mu_);
      if (--routes->busy_ == 0) routes->idle_.notify_all();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    const std::shared_ptr<Routes> routes;
    const std::shared_ptr<Bridge> bridge;
  };

  // The bridge now, none while it is held back.
  std::shared_ptr<Lease> current() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return leaseLocked();
  }
  // The bridge, once one is handed; none when `ctx` ends first.
  std::shared_ptr<Lease> waitForBridge(const base::Context& ctx) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!ctx.Wait(lock, handed_, [&]() REQUIRES(mu_) { return bridge_ != nullptr; })) {
      return nullptr;
    }
    return leaseLocked();
  }
  std::shared_ptr<Lease> leaseLocked() REQUIRES(mu_) {
    if (!bridge_) return nullptr;
    ++busy_;
    return std::make_shared<Lease>(shared_from_this(), bridge_);
  }

  http::Response setEnabled(Bridge& bridge, http::Request& req, bool on) {
    base::Status switched = bridge.SetEnabled(req.Context(), on);
    if (!switched.Ok()) {
      log_.Error("could not switch the bridge", {{"enabled", on}, {"error", switched.Err()}});
      return reply(500, errorValue(switched.Text()));
    }
    return reply(200, bridge.Status());
  }

  // The answer goes out before the restart is asked for: the answer's body is sent as the
  // one chunk of a streamed answer, and `Restart` follows it. Without a bridge a restart is
  // under way, and this request is that same restart.
  http::Response restartAnswer(std::shared_ptr<Lease> lease) {
    http::Response res = reply(202, [](base::JsonWriter& w) {
      w.BeginObject().Key("restart").String("requested").EndObject();
    });
    res.stream = [body = std::move(res.body), lease = std::move(lease)](http::ChunkWriter& out) {
      base::Status written = out.Write(body);
      if (lease) lease->bridge->Restart();
      return written;
    };
    return res;
  }

  base::Logger log_;
  std::string token_;
  std::string address_;

  base::Mutex mu_;
  std::condition_variable_any handed_;
  std::condition_variable_any idle_;
  std::shared_ptr<Bridge> bridge_ GUARDED_BY(mu_);  // none while held back
  int busy_ GUARDED_BY(mu_) = 0;                    // leases not yet let go
};

Server::Server(std::string address, std::shared_ptr<Routes> routes,
               std::unique_ptr<http::Server> http)
    : address_(std::move(address)), routes_(std::move(routes)), http_(std::move(http)) {}

Server::~Server() = default;

void Server::Hold() { routes_->Hold(); }

void Server::Hand(std::shared_ptr<Bridge> bridge) { routes_->Hand(std::move(bridge)); }

base::Status Server::Close() { return http_->Close(kCloseGrace); }

base::Result<std::unique_ptr<Server>> ServeWithToken(std::string_view address,
                                                     std::shared_ptr<Bridge> bridge,
                                                     base::Logger log, std::string token) {
  QUARNEL_ASSIGN_OR_RETURN(base::HostPort hp, base::SplitHostPort(address));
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
  return std::unique_ptr<Server>(new Server(std::move(bound), std::move(routes), std::move(http)));
}

base::Result<std::unique_ptr<Server>> Serve(std::string_view address,
                                            std::shared_ptr<Bridge> bridge, base::Logger log) {
  return ServeWithToken(address, std::move(bridge), std::move(log), "");
}

}  // namespace quarnel::control
