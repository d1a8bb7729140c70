// The UDP side of the peer port: one IPv4 socket on 0.0.0.0 that may send to broadcast
// addresses, for the announcements in both directions.
//
// Thread-safety: one thread may wait in `Receive` while another sends; `Close` may come from
// any thread and ends a `Receive` in progress. The descriptor is released with the object,
// which must outlive every call on it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/wake_fd.h"
#include "netif/ip.h"

namespace quarnel::peers {

// "the socket is closed": `Receive` after `Close`.
extern const base::Error ErrSocketClosed;

struct Datagram {
  std::size_t size = 0;  // bytes put into the buffer
  std::string source;    // the sender's address; an IPv4-mapped one as its IPv4 text
  // When it arrived, on the system's clock as the kernel stamped it; zero when it gave no time.
  // Just after the first socket asks for stamps the kernel may still stamp a datagram as it is
  // read, which reads as no wait.
  base::WallTime arrived = base::kZeroTime;
};

// What tests replace: how the socket's options are set (setsockopt(2)), so that a test can have
// one refused as a kernel may.
struct UdpOptions {
  int (*set_option)(int fd, int level, int name, const void* value, socklen_t size) = ::setsockopt;
};

class UdpSocket {
 public:
  // Bound to 0.0.0.0 and `port` (0: the system chooses), with SO_BROADCAST and SO_REUSEADDR,
  // and each datagram stamped with its arrival (SO_TIMESTAMPNS) where the kernel allows it.
  // The stamps are optional: without them no datagram says when it arrived, and its reading
  // stands for its arrival.
  static base::Result<UdpSocket> Open(int port, const UdpOptions& options = {});

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();

  int Port() const { return port_; }
  base::Status SendTo(std::string_view bytes, const netif::IPv4& to, int port) const;
  // Waits for one datagram and puts as much of it as fits into `buffer`; `size` is what fit.
  // It may have waited in the socket since it `arrived`.
  base::Result<Datagram> Receive(std::span<char> buffer) const;
  void Close() const;

 private:
  struct Closing {
    explicit Closing(base::WakeFd w) : wake(std::move(w)) {}
    base::WakeFd wake;
    std::atomic<bool> closed{false};
  };
  UdpSocket(int fd, int port, std::unique_ptr<Closing> closing);

  int fd_ = -1;
  int port_ = 0;
  std::unique_ptr<Closing> closing_;
};

}  // namespace quarnel::peers
