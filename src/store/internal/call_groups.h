// Calls run in groups by one of their threads: the calls that come while another is under way
// wait, and one thread then runs all that waited, one after the other, holding what they need
// (the connection, one transaction) once for all of them. The reads taken together
// (ReadTogether) and the batches of offline intents (RecordIntents) are grouped this way.
//
// A call `Join`s the queue. The first that finds no leader leads a group: it waits for what the
// calls need, `Take`s the calls queued then (its own among them), runs them and `End`s the
// group, which answers each call; the others wait meanwhile and come back answered. When the
// next leader may step forward is the queue's `Handover`:
//   kOnceTaken     as soon as a leader has taken its group: the next one waits for the
//                  connection while the group runs, and takes it as soon as it is let go;
//   kOnceAnswered  once the group is answered (the intents, answered once their commit is
//                  durable): calls that come meanwhile wait and form the next group together.
// A call whose context ends before its group takes it leaves the queue and fails with the
// context's error, without running; one that was taken is answered by its leader, whatever its
// context says.
//
// `Call` derives from GroupedCall and carries what its leader needs and answers; the leader
// writes a taken call's answer, and the call's own thread reads it once Join has returned.
//
// Thread-safety: any thread may Join; Take and End belong to the thread that leads. A call
// outlives its answer: its thread stays in Join until it is answered or out of the queue.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace quarnel::store {

template <typename Call>
class CallGroups;

// A call's standing in its queue: only under the queue's lock, reached through
// `CallGroups::standing`, which requires it.
class GroupedCall {
  template <typename Call>
  friend class CallGroups;
  struct Standing {
    bool taken = false;     // in a group being run
    bool answered = false;  // its group has ended
  };
  Standing standing_;
};

template <typename Call>
class CallGroups {
 public:
  enum class Handover { kOnceTaken, kOnceAnswered };
  // What Join came back with.
  enum class Turn {
    kLead,      // this thread leads a group with `call` in it: it calls Take and then End
    kAnswered,  // another thread ran the call and answered it
    kGaveUp,    // the context ended before the call was taken; it is out of the queue
  };

  explicit CallGroups(Handover handover) : handover_(handover) {}
  CallGroups(const CallGroups&) = delete;
  CallGroups& operator=(const CallGroups&) = delete;

  // Queues `call` and waits until it is answered, leads, or `ctx` ends before it is taken.
  Turn Join(const base::Context& ctx, Call& call) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    GroupedCall::Standing& own = standing(call);
    queue_.push_back(&call);
    for (;;) {
      if (own.answered) return Turn::kAnswered;
      if (own.taken) {
        cv_.wait(lock);
        continue;
      }
      if (!leading_) {
        leading_ = true;
        return Turn::kLead;
      }
      const bool settled = ctx.Wait(
          lock, cv_, [&]() REQUIRES(mu_) { return own.answered || own.taken || !leading_; });
      if (!settled && !own.taken) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &call));
        return Turn::kGaveUp;
      }
    }
  }

  // The leader's group: the calls queued, now taken. Called once it holds what they need.
  std::vector<Call*> Take() EXCLUDES(mu_) {
    std::vector<Call*> group;
    base::MutexLock lock(mu_);
    group.swap(queue_);
    for (Call* call : group) standing(*call).taken = true;
    if (handover_ == Handover::kOnceTaken) leading_ = false;
    return group;
  }

  // Ends the leader's group: `answer(call)` finishes the answer of each call of `group`, under
  // the queue's lock. When the leader took none (it never had what they need), its own call
  // alone leaves the queue and is answered so, and a waiting call leads next.
  template <typename Answer>
  void End(Call& own, const std::vector<Call*>& group, Answer answer) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (group.empty()) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &own));
        answer(own);
        standing(own).answered = true;
        leading_ = false;
      }
      for (Call* call : group) {
        answer(*call);
        standing(*call).answered = true;
      }
      if (handover_ == Handover::kOnceAnswered) leading_ = false;
    }
    // After the lock is let go, so that the woken do not wait for it again.
    cv_.notify_all();
  }

  // The calls queued and not yet taken into a group.
  std::size_t Waiting() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return queue_.size();
  }

 private:
  // What the queue knows of `call`: read and changed under `mu_` only, and not kept past it.
  GroupedCall::Standing& standing(GroupedCall& call) const REQUIRES(mu_) {
    return call.standing_;
  }

  const Handover handover_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;  // a group ended
  std::vector<Call*> queue_ GUARDED_BY(mu_);
  // Whether a leader is under way that a call coming now waits for: until it has taken its
  // group or until its group is answered, as the handover says.
  bool leading_ GUARDED_BY(mu_) = false;
};

}  // namespace quarnel::store
