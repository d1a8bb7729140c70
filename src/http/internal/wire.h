// One connection's socket, for the server core: non-blocking reads and writes that wait with
// poll(2) under the connection's deadlines, optional TLS (OpenSSL) over the same socket, and
// a wake-up descriptor through which other threads end a wait (`Nudge`, `Cut`).
//
// The connection's own thread does the I/O; deadlines, `Nudge` and `Cut` may come from any
// thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/wake_fd.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quarnel::http {

class Wire {
 public:
  // Takes the socket, and `wake` to end its waits.
  Wire(int fd, base::WakeFd wake);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // How a read treats a `Nudge`: an idle wait (for the next request) ends, a busy one does not.
  // A wakeable one is a busy one that `Wake` also ends.
  enum class Wait { kBusy, kIdle, kWakeable };

  // The server side of a TLS handshake under the read deadline. `app_data` is handed to the
  // context's callbacks through SSL_get_app_data; it must outlive the handshake.
  base::Status Handshake(SSL_CTX* ctx, void* app_data);
  SSL* Tls() const { return ssl_; }
  int Fd() const { return fd_; }

  // Some bytes; 0 when the peer closed. `ErrTimeout` past the read deadline, `ErrClosed` when
  // cut (or, for an idle wait, nudged).
  base::Result<std::size_t> ReadSome(char* data, std::size_t size, Wait wait = Wait::kBusy);
  base::Status WriteAll(const char* data, std::size_t size);
  // Some bytes of the file `file` from `offset` (which moves past them) sent by the system,
  // waiting as a write does; 0 at the file's end. Not for a TLS connection.
  base::Result<std::size_t> SendFile(int file, std::int64_t& offset, std::size_t size);
  // What the plain socket takes now, perhaps 0; never waits. Not for a TLS connection.
  base::Result<std::size_t> WriteNow(const char* data, std::size_t size);
  base::Result<std::size_t> WriteSome(const char* data, std::size_t size);
  // Some bytes of several pieces, in one system call where it can.
  base::Result<std::size_t> WriteSome(const iovec* pieces, int count);

  // Ends the sending side in order (TLS close_notify, then FIN) and waits a little for the
  // peer to finish sending, so that unread input does not turn the close into a reset.
  void Finish();

  void SetReadDeadline(base::SteadyTime t) { read_deadline_ = ns(t); }
  void SetWriteDeadline(base::SteadyTime t) { write_deadline_ = ns(t); }
  void RollReadDeadline(base::Duration window) { roll_ = window.count(); }

  // Ends an idle wait, now or when one begins.
  void Nudge();
  // Whether the peer has closed its sending side or reset the connection, as the socket shows
  // it now; never waits.
  bool PeerClosed() const;
  // Ends a wakeable wait with `ErrWoken`, now or when one begins.
  void Wake();
  // Ends every wait, now and later: the connection is being cut.
  void Cut();
  bool IsCut() const { return cut_; }

 private:
  static std::int64_t ns(base::SteadyTime t) { return t.time_since_epoch().count(); }
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT).
  base::Status waitFor(short events, bool reading, Wait wait);
  base::Result<std::size_t> tlsIo(bool reading, char* data, std::size_t size, Wait wait);

  const int fd_;
  const base::WakeFd wake_;
  SSL* ssl_ = nullptr;
  std::atomic<std::int64_t> read_deadline_{0};   // nanoseconds since the epoch; 0: none
  std::atomic<std::int64_t> write_deadline_{0};  // likewise
  std::atomic<std::int64_t> roll_{0};            // rolling read window in nanoseconds; 0: off
  std::atomic<bool> nudged_{false};
  std::atomic<bool> woken_{false};
  std::atomic<bool> cut_{false};
};

// The text of OpenSSL's queued errors (and clears them); `fallback` when there are none.
std::string OpenSslErrors(const char* fallback);

}  // namespace quarnel::http
