// The peer port as the node was given it by `Open`: its sockets until the loop takes them, the
// port it listens on and the reason when it does not. A part of its own, so that the parts made
// after it (the uplink's roles) read the port without calling the node.
//
// Thread-safety: any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "http/server.h"
#include "peers/node.h"
#include "peers/udp.h"

namespace quarnel::peers {

class OpenedPort {
 public:
  // See Node::Open.
  void open(std::optional<http::Listener> tcp, std::optional<UdpSocket> udp, std::string reason)
      EXCLUDES(mu_);
  int port() EXCLUDES(mu_);
  ListeningState listening() EXCLUDES(mu_);

  struct Sockets {
    std::optional<http::Listener> tcp;
    std::shared_ptr<UdpSocket> udp;
    int port = 0;
  };
  // For the loop: the TCP listener handed over (to the first caller only), the UDP socket
  // shared, and the port.
  Sockets take() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::optional<http::Listener> tcp_ GUARDED_BY(mu_);
  std::shared_ptr<UdpSocket> udp_ GUARDED_BY(mu_);
  int port_ GUARDED_BY(mu_) = 0;
  std::string listened_ GUARDED_BY(mu_) = "not started";
};

}  // namespace quarnel::peers
