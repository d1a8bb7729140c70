// The table of open sealed sessions: at most 4 per host, 32 waiting unproven and 256 in all.
// A session ends after 30 seconds idle (600 once proven) or 24 hours after it was opened; an
// ended one is removed when it is next looked up or when the next session is added. Both are
// spans on this PC, kept on the steady clock: a step of the wall clock neither ends a session
// nor keeps one alive.
//
// Two locks: the table's and each session's own. The table's is always taken first; nothing
// takes it while holding a session's lock. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "lan/internal/seal_crypto.h"

namespace quarnel::lan {

// The answer of a call made inside a box, as it travels back sealed.
struct InnerAnswer {
  int status = 200;
  std::string body;  // JSON
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the window says of a sequence number.
enum class Window { kTaken, kReplayed, kUnopened };

class Session {
 public:
  Session(std::string id, std::string address, base::SteadyTime made, Cipher aead)
      : id_(std::move(id)),
        address_(std::move(address)),
        made_(made),
        aead_(std::move(aead)),
        used_(made) {}

  const std::string& Id() const { return id_; }
  const std::string& Address() const { return address_; }
  base::SteadyTime Made() const { return made_; }
  const Cipher& Aead() const { return aead_; }

  bool isProven() const EXCLUDES(mu_);
  base::SteadyTime lastUse() const EXCLUDES(mu_);
  void prove() EXCLUDES(mu_);

  // The replay check, the box's opening by `open` and the window's move, as one step under the
  // session's lock, so two requests with one number cannot both pass. The window and the last
  // use move only when `open` gives the inner request.
  template <typename Open>
  Window take(std::uint64_t seq, base::SteadyTime now, Open open) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (seq <= top_ && (top_ - seq >= kWidth || (seen_ >> (top_ - seq) & 1) != 0)) {
      return Window::kReplayed;
    }
    if (!open()) return Window::kUnopened;
    if (seq > top_) {
      seen_ = seq - top_ >= kWidth ? 0 : seen_ << (seq - top_);
      top_ = seq;
    }
    seen_ |= std::uint64_t{1} << (top_ - seq);
    used_ = now;
    return Window::kTaken;
  }

 private:
  static constexpr std::uint64_t kWidth = 64;

  const std::string id_;
  const std::string address_;  // the host that opened it
  const base::SteadyTime made_;
  const Cipher aead_;
  mutable base::Mutex mu_;  // guards the fields below
  base::SteadyTime used_ GUARDED_BY(mu_);
  bool proven_ GUARDED_BY(mu_) = false;
  std::uint64_t top_ GUARDED_BY(mu_) = 0;   // the highest number taken
  std::uint64_t seen_ GUARDED_BY(mu_) = 0;  // bit i: top_ - i was taken
};

// Whether the session has ended at `now`.
bool ended(const Session& session, base::SteadyTime now);

class Sessions {
 public:
  explicit Sessions(base::SteadyNowFn steady) : steady_(std::move(steady)) {}

  // Makes room as the limits say and puts the session in; false when the table stays full.
  bool add(std::shared_ptr<Session> session) EXCLUDES(mu_);
  // The session, unless there is none or it has ended (it is removed then).
  std::shared_ptr<Session> get(const std::string& id) EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);

 private:
  const base::SteadyNowFn steady_;
  mutable base::Mutex mu_;  // guards by_id_
  std::map<std::string, std::shared_ptr<Session>> by_id_ GUARDED_BY(mu_);
};

}  // namespace quarnel::lan
