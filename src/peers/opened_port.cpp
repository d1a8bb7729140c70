// The peer port as the node was given it, and the sockets the loop takes.
#include "peers/internal/opened_port.h"

namespace quarnel::peers {

void OpenedPort::open(std::optional<http::Listener> tcp, std::optional<UdpSocket> udp,
                      std::string reason) {
  base::MutexLock lock(mu_);
  if (tcp) {
    port_ = tcp->Port();
    reason.clear();
  } else if (reason.empty()) {
    reason = "the peer port is not open";
  }
  listened_ = std::move(reason);
  tcp_ = std::move(tcp);
  if (udp) udp_ = std::make_shared<UdpSocket>(std::move(*udp));
}

int OpenedPort::port() {
  base::MutexLock lock(mu_);
  return port_;
}

ListeningState OpenedPort::listening() {
  base::MutexLock lock(mu_);
  return {port_, listened_};
}

OpenedPort::Sockets OpenedPort::take() {
  base::MutexLock lock(mu_);
  Sockets out{.tcp = std::nullopt, .udp = udp_, .port = port_};
  out.tcp.swap(tcp_);
  return out;
}

}  // namespace quarnel::peers
