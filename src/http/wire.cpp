// One connection's socket: non-blocking reads and writes waiting in poll under the deadlines, TLS
// over the same socket, sending files, and the wake-ups that end a wait.
#include "http/internal/wire.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"
#include "http/errors.h"

namespace quarnel::http {

namespace {

// How long `Finish` waits for the peer's remaining input.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Caps the input `Finish` throws away: 64 full reads of 4096 bytes reach it.
constexpr std::size_t kLingerBytes = 256 * 1024;
// Pieces joined into one TLS write, at most (one TLS record's worth).
constexpr std::size_t kJoinedRecord = 16 * 1024;

}  // namespace

// Empties this thread's OpenSSL error queue, oldest entry first, joined by "; ". Calling it
// therefore also clears the queue; `fallback` is used when nothing was queued.
std::string OpenSslErrors(const char* fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

// Takes ownership of `fd`, which must already be non-blocking: the loops below reach `waitFor`
// through EAGAIN.
Wire::Wire(int fd, base::WakeFd wake) : fd_(fd), wake_(std::move(wake)) {}

Wire::~Wire() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

// The flag is set before the signal, so a waiter that drains the signal finds it. It stays set and
// ends `kIdle` waits, leaving reads and writes in progress alone.
void Wire::Nudge() {
  nudged_ = true;
  wake_.Signal();
}

// Unlike the other two flags, this one is used up by the `kWakeable` wait that sees it; several
// calls before that wait count as one.
void Wire::Wake() {
  woken_ = true;
  wake_.Signal();
}

void Wire::Cut() {
  cut_ = true;
  wake_.Signal();
}

// Returns Ok once the socket reports anything, errors and hang-ups included; the caller's repeated
// call then finds out which.
base::Status Wire::waitFor(short events, bool reading, Wait wait) {
  for (;;) {
    if (cut_ || (wait == Wait::kIdle && nudged_)) return ErrClosed;
    if (wait == Wait::kWakeable && woken_.exchange(false)) return ErrWoken;
    // Loaded anew on each turn, so a changed deadline counts from the next wake-up on. Zero means
    // no deadline.
    const std::int64_t deadline = reading ? read_deadline_.load() : write_deadline_.load();
    int timeout_ms = -1;
    if (deadline != 0) {
      const std::int64_t left = deadline - ns(base::SteadyClock::now());
      if (left <= 0) return ErrTimeout;
      // Rounded up, so that a last fraction of a millisecond does not become a zero timeout and a
      // busy loop: 1,500,000 ns gives 2 ms. Capped at a minute to fit an int; a longer wait just
      // takes another turn.
      timeout_ms = static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 60'000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_.Fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::SysError("poll", errno);
    }
    if (fds[1].revents != 0) {
      // Drain, then look at the flags again: a cut or a nudge set before its signal is seen.
      wake_.Drain();
      continue;
    }
    // After a poll that timed out nothing is set here, and the next turn's deadline check decides.
    if (fds[0].revents != 0) return base::OkStatus();
  }
}

// Looks without waiting or consuming input. A peer that has shut down just its sending side counts
// as closed too, even if it still reads.
bool Wire::PeerClosed() const {
  pollfd fds{fd_, POLLRDHUP, 0};
  return ::poll(&fds, 1, 0) > 0 && (fds.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

base::Status Wire::Handshake(SSL_CTX* ctx, void* app_data) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    return base::Error("tls: " + OpenSslErrors("the connection's TLS state could not be made"));
  }
  SSL_set_app_data(ssl_, app_data);
  // SSL_get_error consults the thread's error queue, where entries left by earlier calls would be
  // taken for this one's.
  ERR_clear_error();
  for (;;) {
    const int r = SSL_accept(ssl_);
    if (r == 1) return base::OkStatus();
    const int err = SSL_get_error(ssl_, r);
    // The read deadline bounds the whole handshake, also while OpenSSL waits to write.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // A graceful close drops connections that have not sent a request yet.
      QUARNEL_RETURN_IF_ERROR(
          waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, true, Wait::kIdle));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      return base::SysError("TLS handshake error", errno);
    }
    return base::Error("TLS handshake error: " + OpenSslErrors("the peer closed the connection"));
  }
}

// OpenSSL may need to write during a read and the reverse, so the polled event follows its request
// while the deadline follows `reading`.
base::Result<std::size_t> Wire::tlsIo(bool reading, char* data, std::size_t size, Wait wait) {
  ERR_clear_error();
  for (;;) {
    std::size_t done = 0;
    const int r =
        reading ? SSL_read_ex(ssl_, data, size, &done) : SSL_write_ex(ssl_, data, size, &done);
    if (r == 1) return done;
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      QUARNEL_RETURN_IF_ERROR(
          waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, reading, wait));
      continue;
    }
    // The peer's close_notify is an orderly end and gives 0, which keeps it apart from a truncated
    // stream.
    if (reading && err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (err == SSL_ERROR_SYSCALL && errno != 0 && errno != EPIPE && errno != ECONNRESET) {
      return base::SysError(reading ? "read" : "write", errno);
    }
    // An end without close_notify, a reset, or a protocol fault: the connection is gone.
    ERR_clear_error();
    return ErrClosed;
  }
}

base::Result<std::size_t> Wire::ReadSome(char* data, std::size_t size, Wait wait) {
  if (size == 0) return std::size_t{0};
  std::size_t n = 0;
  if (ssl_ != nullptr) {
    // Bytes OpenSSL already decrypted need no wait; others wait inside tlsIo.
    if (cut_ || (wait == Wait::kIdle && nudged_)) return ErrClosed;
    QUARNEL_ASSIGN_OR_RETURN(n, tlsIo(true, data, size, wait));
  } else {
    // Reading comes before waiting, so bytes already there are returned even if the deadline has
    // passed or a wake is pending.
    for (;;) {
      if (cut_ || (wait == Wait::kIdle && nudged_)) return ErrClosed;
      const ssize_t got = ::recv(fd_, data, size, 0);
      if (got >= 0) {
        n = static_cast<std::size_t>(got);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        QUARNEL_RETURN_IF_ERROR(waitFor(POLLIN, true, wait));
        continue;
      }
      if (errno == ECONNRESET) return ErrClosed;
      return base::SysError("read", errno);
    }
  }
  // Received bytes push the deadline on; an end of stream does not.
  if (n > 0 && roll_ != 0) read_deadline_ = ns(base::SteadyClock::now()) + roll_;
  return n;
}

base::Result<std::size_t> Wire::WriteSome(const char* data, std::size_t size) {
  if (size == 0) return std::size_t{0};
  const iovec piece{const_cast<char*>(data), size};
  return WriteSome(&piece, 1);
}

// May send less than was given; the caller goes on from the returned count. `count` must be at
// least 1.
base::Result<std::size_t> Wire::WriteSome(const iovec* pieces, int count) {
  if (cut_) return ErrClosed;
  if (ssl_ != nullptr) {
    if (count == 1) {
      return tlsIo(false, static_cast<char*>(pieces[0].iov_base), pieces[0].iov_len, Wait::kBusy);
    }
    // Small pieces go out together in one record: a head and a short body, for example.
    std::string joined(static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len);
    // Stops at the first piece that does not fit: 300 and 10,000 bytes are joined, a further 8,000
    // would make 18,300 and is left out. The first piece is taken whole whatever its size.
    for (int i = 1; i < count && joined.size() + pieces[i].iov_len <= kJoinedRecord; ++i) {
      joined.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    }
    return tlsIo(false, joined.data(), joined.size(), Wait::kBusy);
  }
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(pieces);
  msg.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    if (cut_) return ErrClosed;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QUARNEL_RETURN_IF_ERROR(waitFor(POLLOUT, false, Wait::kBusy));
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) return ErrClosed;
    return base::SysError("write", errno);
  }
}

// Bytes go straight from the file to the socket, past `ssl_`, so this is for connections without
// TLS. `offset` moves by what was sent, and the file's own position stays put.
base::Result<std::size_t> Wire::SendFile(int file, std::int64_t& offset, std::size_t size) {
  for (;;) {
    if (cut_) return ErrClosed;
    off_t at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(fd_, file, &at, size);
    if (n >= 0) {
      offset = at;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QUARNEL_RETURN_IF_ERROR(waitFor(POLLOUT, false, Wait::kBusy));
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) return ErrClosed;
    return base::SysError("sendfile", errno);
  }
}

// Never waits: 0 means the socket's buffer is full. It also bypasses `ssl_`.
base::Result<std::size_t> Wire::WriteNow(const char* data, std::size_t size) {
  for (;;) {
    if (cut_) return ErrClosed;
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    if (errno == EPIPE || errno == ECONNRESET) return ErrClosed;
    return base::SysError("write", errno);
  }
}

// The write deadline is not renewed between parts. On an error the caller does not learn how much
// went out.
base::Status Wire::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    QUARNEL_ASSIGN_OR_RETURN(std::size_t n, WriteSome(data, size));
    data += n;
    size -= n;
  }
  return base::OkStatus();
}

// Ends the sending side, then discards input: closing a socket with unread input can reset the
// connection and lose the response's tail.
void Wire::Finish() {
  if (cut_) return;
  if (ssl_ != nullptr) SSL_shutdown(ssl_);  // sends close_notify; the peer's is not awaited
  ::shutdown(fd_, SHUT_WR);
  SetReadDeadline(base::SteadyClock::now() + kLinger);
  RollReadDeadline(base::Duration{0});
  char buf[4096];
  std::size_t total = 0;
  // The deadline is checked just when input runs dry, so the byte cap is what stops a peer that
  // keeps sending.
  while (total < kLingerBytes) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN, true, Wait::kBusy).Ok()) {
        continue;
      }
      return;
    }
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace quarnel::http
