// For the package's tests: a console served on 127.0.0.1 by the server core, as the pages'
// listeners serve it, and the address to ask it at.
#pragma once

#include <memory>
#include <string>

#include "console/console.h"
#include "http/server.h"

namespace quarnel::testing {

struct ServedConsole {
  std::unique_ptr<http::Server> server;
  std::string url;  // "http://127.0.0.1:<port>"
};

// `console` must outlive the server.
inline base::Result<ServedConsole> ServeOnLoopback(console::Console& console) {
  QUARNEL_ASSIGN_OR_RETURN(http::Listener listener, http::Listener::Listen("127.0.0.1:0"));
  QUARNEL_ASSIGN_OR_RETURN(
      std::unique_ptr<http::Server> server,
      http::Server::Serve(std::move(listener),
                          [c = &console](http::Request& r) { return c->ServeHTTP(r); }, {}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server->Port());
  return ServedConsole{std::move(server), url};
}

}  // namespace quarnel::testing
