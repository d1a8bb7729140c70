// The hub's routes on the pages' listeners, with the bodies of the stream and emulation commands
// read whole before the hub's handler sees the request.
#include <set>

#include "lan/internal/body.h"
#include "lan/internal/held_body.h"
#include "lan/internal/table.h"

namespace quarnel::lan {

namespace {

constexpr std::size_t kStreamCommand = 16384;

// The stream routes and the emulation take their commands in a POST's body, read whole here
// first; the WebSocket route reads its own frames.
const std::set<std::string, std::less<>> kBodyFirst = {
    "/lan/v1/connection/http_stream", "/lan/v1/connection/sse", "/lan/v1/emulation"};

// The request the hub's handler sees: the same, with the body already read. It lives as long as
// the answer, which may stream or take the connection over.
struct HeldRequest {
  HeldRequest(const http::Request& req, std::string body)
      : body(std::move(body)),
        request(req.Method(), req.Target(), req.Version(), req.Header(), req.Context(), req.Conn(),
                this->body) {}
  HeldBody body;
  http::Request request;
};

http::Handler bodyFirst(http::Handler next) {
  return [next = std::move(next)](http::Request& req) {
    if (req.Method() != "POST") return next(req);
    req.Conn().SetReadDeadline(base::SteadyClock::now() + kBodyTime);
    base::Result<std::string> body = req.ReadBody(kStreamCommand);
    if (!body.Ok()) {
      http::Response res = http::Response::With(400, "text/plain; charset=utf-8",
                                                "the request did not arrive whole\n");
      res.headers.Set("X-Content-Type-Options", "nosniff");
      return res;
    }
    req.Conn().ClearReadDeadline();
    auto held = std::make_shared<HeldRequest>(req, std::move(*body));
    http::Response res = next(held->request);
    if (res.stream) {
      res.stream = [held, stream = std::move(res.stream)](http::ChunkWriter& w) {
        return stream(w);
      };
    }
    if (res.take_over) {
      res.take_over = [held, take_over = std::move(res.take_over)](http::RawConnection& raw) {
        take_over(raw);
      };
    }
    return res;
  };
}

}  // namespace

void routeHub(Table& table, Hub& hub, OriginTest allow_origin) {
  std::map<std::string, http::Handler> routes = hub.Routes(std::move(allow_origin));
  for (auto& [path, handler] : routes) {
    const bool body_first = kBodyFirst.contains(path);
    table.RouteAny(path, body_first ? bodyFirst(std::move(handler)) : std::move(handler));
  }
}

}  // namespace quarnel::lan
