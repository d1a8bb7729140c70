// A TCP connection for the network transport: dialled under a cancellation signal, with a
// deadline that another thread may move to now to cut a blocked write or read at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wake_fd.h"

namespace quarnel::printers {

class NetConn {
 public:
  // Connects to "host:port" or "[host]:port" (as base::SplitHostPort reads it) before
  // `deadline` or the end of `ctx`, trying each address the name resolves to in turn.
  static base::Result<std::unique_ptr<NetConn>> Dial(const base::Context& ctx,
                                                     std::string_view addr,
                                                     base::SteadyTime deadline);
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Operations that are still waiting when the deadline passes fail with base::ErrIOTimeout
  // (base/sys_error.h). Safe to
  // call from any thread, also while a write or read waits.
  void SetDeadline(base::SteadyTime deadline);

  // Writes all of `data`; `written` is what the system took, also on failure. Never raises
  // SIGPIPE.
  base::Status Write(const std::uint8_t* data, std::size_t size, std::size_t& written);

  // Reads exactly one byte.
  base::Result<std::uint8_t> ReadByte();

  // The bytes written that the peer has not acknowledged yet. The kernel drops them when the
  // connection is reset, so only acknowledged bytes are known to have reached the peer.
  std::size_t Unacked() const;

  // Waits until the peer has acknowledged every byte written, reading and dropping what it
  // sends meanwhile (unread bytes at close would make the kernel reset the connection and drop
  // what is still queued). Fails at the deadline, or when the connection breaks first.
  base::Status AwaitAcked();

  // Ends the connection gently once everything is acknowledged: closes the sending side, then
  // reads and drops until the peer closes, the deadline or `until` passes, or the connection
  // breaks, whichever comes first.
  void Finish(base::SteadyTime until);

  base::Status Close();

 private:
  NetConn(int fd, base::WakeFd wake) : fd_(fd), wake_(std::move(wake)) {}
  // Waits until `fd_` is ready for `events`; fails at the deadline.
  base::Status await(short events);
  // Waits until `fd_` is ready for `events` or `until_ns` (on the steady clock) passes, and gives
  // the ready events, 0 when `until_ns` came first. Fails at the deadline.
  base::Result<short> awaitUntil(short events, std::int64_t until_ns);
  // Reads and drops what has arrived; false when the peer has closed its side. Fails when the
  // connection broke.
  base::Result<bool> discard();

  int fd_;
  const base::WakeFd
      wake_;  // signalled when the deadline moves, so that a waiting poll looks again
  std::atomic<std::int64_t> deadline_ns_{0};  // on the steady clock; 0 for none
};

}  // namespace quarnel::printers
