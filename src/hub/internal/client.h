// One page's connection to the hub's node, whatever its transport: its state (connecting,
// connected, ending), the messages waiting to be written to it, and its timers.
//
// The transport's thread takes what to write (`Take`) and waits for more (`WaitFor`, or its
// own wait ended by the waker); the node pushes from any thread. A connection never holds
// more than `kMaxQueuedBytes` unwritten: a page that does not read is dropped, never allowed
// to grow the bridge's memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "hub/internal/codes.h"

namespace quarnel::hub {

inline constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

class Client {
 public:
  using Message = std::shared_ptr<const std::string>;

  // `wake` (may be empty) ends the transport's wait for input when there is output; `cut` (may
  // be empty) ends its connection at once, a write in progress too. Both are called under the
  // client's lock and must be quick.
  // `commands_from` is the remote address whose emulation requests may carry this
  // connection's later commands; empty: none may (a WebSocket takes them on itself).
  Client(std::string id, base::SteadyTime connect_by, std::function<void()> wake,
         std::function<void()> cut, std::string commands_from = "")
      : id_(std::move(id)),
        commands_from_(std::move(commands_from)),
        connect_by_(connect_by),
        wake_(std::move(wake)),
        cut_(std::move(cut)) {}

  const std::string& ID() const { return id_; }
  const std::string& CommandsFrom() const { return commands_from_; }

  // What the transport writes now, in order; `end` set when the connection ends after it.
  struct Batch {
    std::vector<Message> messages;
    std::optional<Disconnect> end;
  };
  Batch Take() EXCLUDES(mu_);
  // Waits until there is something to take, `until` passes or `ctx` ends.
  void WaitFor(const base::Context& ctx, base::SteadyTime until) EXCLUDES(mu_);
  // The transport is gone: the waker and the cut are never called again.
  void Unwake() EXCLUDES(mu_);

 private:
  friend class Node;
  enum class State { kConnecting, kConnected, kEnding };

  // Queues a message; false (and nothing queued) when the queue is full or the connection
  // ends.
  bool push(Message m) EXCLUDES(mu_);
  bool pushLocked(Message m) REQUIRES(mu_);
  // Queues the disconnect and ends the connection after what is queued; `drop_queue` first
  // throws away what the page did not read. False when it was ending already.
  bool end(Disconnect d, bool drop_queue) EXCLUDES(mu_);
  void signal() REQUIRES(mu_);

  const std::string id_;
  const std::string commands_from_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Message> queue_ GUARDED_BY(mu_);
  std::size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  State state_ GUARDED_BY(mu_) = State::kConnecting;
  std::optional<Disconnect> end_ GUARDED_BY(mu_);
  bool end_taken_ GUARDED_BY(mu_) = false;
  // The timers run on the node's steady clock; the token's expiry is dated.
  base::SteadyTime connect_by_ GUARDED_BY(mu_);
  base::SteadyTime next_ping_ GUARDED_BY(mu_);
  base::SteadyTime pong_by_ GUARDED_BY(mu_);  // zero: no ping unanswered
  std::int64_t expires_ GUARDED_BY(mu_) = 0;  // Unix seconds
  std::function<void()> wake_ GUARDED_BY(mu_);
  std::function<void()> cut_ GUARDED_BY(mu_);
  std::function<void()> on_disconnect_ GUARDED_BY(mu_);
  std::function<std::optional<std::int64_t>(std::string_view token)> on_refresh_ GUARDED_BY(mu_);

  // What the node made of the connect, set when it is accepted. Only under the node's lock:
  // reached through `Node::joined`, which requires it, so the analysis checks every use.
  struct Joined {
    std::string user;  // the staff member, never changed once accepted
    std::vector<std::string> channels;
    bool counted = false;   // joined the node's channels and counts
    bool accepted = false;  // its connect was accepted once
  };
  Joined joined_;
};

}  // namespace quarnel::hub
