// Opening a listener: a TCP socket bound to an IPv4 or IPv6 address and listening, with the address
// and port it got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"
#include "http/internal/address.h"
#include "http/server.h"

namespace quarnel::http {

base::Result<Listener> Listener::Listen(std::string_view address) {
  QUARNEL_ASSIGN_OR_RETURN(SocketAddress at, ParseSocketAddress(address));
  sockaddr_storage storage{};
  socklen_t len = 0;
  const bool v6 = at.ip.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    // ParseSocketAddress has bounded the port, so the cast loses nothing.
    in6->sin6_port = htons(static_cast<std::uint16_t>(at.port));
    inet_pton(AF_INET6, at.ip.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(at.port));
    inet_pton(AF_INET, at.ip.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  // Reads errno when called, so it has to run straight after the failed call.
  const auto fail = [&](const char* op) {
    return base::SysError("listen tcp " + std::string(address) + ": " + op, errno);
  };
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  // Lets a restarted server bind while connections of the earlier one linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps IPv4 traffic off this socket, so an IPv4 listener can hold the same port beside it.
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // Built before the close, which may overwrite errno.
    base::Error err = fail("bind");
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    base::Error err = fail("listen");
    ::close(fd);
    return err;
  }
  // Asked of the socket because port 0 makes the system choose one, which the request cannot tell.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const SocketAddress actual = FromSockaddr(reinterpret_cast<sockaddr*>(&bound));
  return Listener(fd, actual.Text(), actual.port);
}

// `release` leaves -1 behind, so the moved-from listener's destructor does not close the
// descriptor now held here.
Listener::Listener(Listener&& other) noexcept
    : fd_(other.release()), address_(std::move(other.address_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this test, a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace quarnel::http
