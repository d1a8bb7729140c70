// The peer port's UDP socket: opening it for broadcast, sending a datagram to an address, receiving
// one with its arrival time, and closing it under a waiting receive.
#include "peers/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"

namespace quarnel::peers {

// A single shared value that Receive returns whenever it finds the closed flag set, so a
// deliberate close reads differently from a failed system call.
const base::Error ErrSocketClosed("the socket is closed");

namespace {

// The kernel's arrival stamp of a received message; zero when it carries none.
base::WallTime arrivalOf(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // Other control messages are skipped; the payload is read as a timespec only under this level
    // and type.
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at{};
    // Copied out rather than cast, because CMSG_DATA is not guaranteed to be aligned for a
    // timespec.
    std::memcpy(&at, CMSG_DATA(c), sizeof(at));
    return base::WallTime(std::chrono::duration_cast<base::Duration>(
        std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
  }
  return base::kZeroTime;
}

}  // namespace

UdpSocket::UdpSocket(int fd, int port, std::unique_ptr<Closing> closing)
    : fd_(fd), port_(port), closing_(std::move(closing)) {}

// The source is left with descriptor -1 and no closing state, so its destructor closes nothing.
// Receive and Close dereference that state and must not be called on a moved-from socket.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      closing_(std::move(other.closing_)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held until now is closed before it is overwritten; nothing else would release
    // it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    closing_ = std::move(other.closing_);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<UdpSocket> UdpSocket::Open(int port, const UdpOptions& options) {
  // Opened before the socket, so a failure here leaves no descriptor to close.
  auto wake = base::WakeFd::Open();
  if (!wake.Ok()) return wake.Err();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::SysError("udp socket", errno);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof(addr);
  // Where the kernel refuses the arrival stamps the socket goes on without them.
  (void)options.set_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  // The chain stops at the first failing call, so errno belongs to that call. The options come
  // before bind because SO_REUSEADDR takes effect when the address is bound.
  if (options.set_option(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
      options.set_option(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::SysError("listen udp 0.0.0.0:" + std::to_string(port), err);
  }
  // Kept on the heap because an atomic cannot be moved, while the socket itself has to be movable.
  auto closing = std::make_unique<Closing>(std::move(*wake));
  // getsockname has rewritten addr, so this is the port really bound, even when 0 was asked for.
  return UdpSocket(fd, ntohs(addr.sin_port), std::move(closing));
}

base::Status UdpSocket::SendTo(std::string_view bytes, const netif::IPv4& to, int port) const {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  std::memcpy(&addr.sin_addr, to.data(), 4);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The socket is non-blocking: a full send buffer comes back as an error instead of a wait.
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (n < 0) return base::SysError("sendto", errno);
  return base::OkStatus();
}

// Tries to read first and polls only when nothing is queued. The closed flag is checked on every
// pass, so after Close even datagrams still queued are not delivered.
base::Result<Datagram> UdpSocket::Receive(std::span<char> buffer) const {
  for (;;) {
    if (closing_->closed.load()) return ErrSocketClosed;
    sockaddr_storage from{};
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    // Rebuilt on each pass, since recvmsg writes the lengths it used back into the header.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    // Zero counts as success: an empty UDP datagram is valid and does not mean end of stream.
    if (n >= 0) {
      Datagram d{static_cast<std::size_t>(n), "", arrivalOf(msg)};
      if (from.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        d.source = text;
      }
      return d;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return base::SysError("recvmsg", errno);
    }
    // Waits without a timeout on both descriptors; the wake descriptor is what lets Close end the
    // wait. Whichever is ready, the loop starts over and decides from the flag and a new read.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {closing_->wake.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::SysError("poll", errno);
  }
}

void UdpSocket::Close() const {
  // The flag must be set before the signal: a receiver woken first could still read false and go
  // back to waiting.
  closing_->closed.store(true);
  closing_->wake.Signal();
}

}  // namespace quarnel::peers
