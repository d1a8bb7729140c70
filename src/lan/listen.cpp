// Opening the pages' listeners on every IPv4 address of the PC and on the IPv6 loopback address.
#include <string>

#include "lan/listeners.h"

namespace quarnel::lan {

base::Result<http::Listener> Listen(int port) {
  return http::Listener::Listen("0.0.0.0:" + std::to_string(port));
}

base::Result<http::Listener> ListenLoopback6(int port) {
  return http::Listener::Listen("[::1]:" + std::to_string(port));
}

}  // namespace quarnel::lan
