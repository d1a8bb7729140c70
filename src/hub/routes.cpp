// The hub's HTTP routes for its three transports and the emulation endpoint, each refused while the
// hub is closed or for a foreign origin.
#include "hub/hub.h"
#include "hub/internal/seat.h"

namespace quarnel::hub {

http::Response PlainAnswer(int status, std::string_view text) {
  http::Response res =
      http::Response::With(status, "text/plain; charset=utf-8", std::string(text) + "\n");
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

std::map<std::string, http::Handler> Hub::Routes(OriginTest allow_origin) const {
  const std::shared_ptr<Seat> seat = seat_;
  const std::shared_ptr<const HubState> state = state_;
  auto holds = [seat, state] { return seat->Holder() == state; };
  // The three plain routes: closed, then the origin, then the transport.
  auto wrapped = [holds, allow_origin](auto serve) -> http::Handler {
    return [holds, allow_origin, serve](http::Request& req) {
      if (!holds()) return PlainAnswer(503, "this hub is closed");
      if (!allow_origin(req)) return PlainAnswer(403, "this origin may not connect to the bridge");
      return serve(req);
    };
  };
  const std::shared_ptr<Node> node = seat->node;
  std::map<std::string, http::Handler> routes;
  routes["/lan/v1/connection/websocket"] = [holds, allow_origin, node](http::Request& req) {
    // The upgrade is refused while the hub is closed, as for a page of a foreign origin.
    if (!holds() || !allow_origin(req)) {
      return PlainAnswer(403, "this origin may not connect to the bridge");
    }
    return ServeWebSocket(node, req);
  };
  routes["/lan/v1/connection/http_stream"] =
      wrapped([node](http::Request& req) { return ServeStream(node, req, StreamForm::kLines); });
  routes["/lan/v1/connection/sse"] =
      wrapped([node](http::Request& req) { return ServeStream(node, req, StreamForm::kEvents); });
  routes["/lan/v1/emulation"] =
      wrapped([node](http::Request& req) { return ServeEmulation(node, req); });
  return routes;
}

}  // namespace quarnel::hub
