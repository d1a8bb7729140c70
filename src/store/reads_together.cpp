// Reads taken together, run in groups: the calls that arrive while one waits for the connection
// or runs are taken into the next group, which one of their threads runs in one transaction.
// Handing the connection to another thread costs the wake-up of a sleeping thread, about as
// long as a handful of reads on a warm page cache, and the next holder starts on caches that
// another core filled; a group pays that once for all its calls.
#include <algorithm>
#include <exception>
#include <optional>

#include "store/internal/sqlite.h"

namespace quarnel::store {

using base::Status;

// The references stay valid while the call waits; `taken` and `answer` are guarded by
// reads_mu_, and `outcome` and `fault` belong to the thread running the group once `taken`, to
// the call's own thread once `answer` is set.
struct Connection::Reads {
  const base::Context& ctx;
  const std::function<void()>& reads;
  bool taken = false;            // in a group being run
  std::optional<Status> answer;  // set once its group has ended
  Status outcome;                // how its reads went within the group
  std::exception_ptr fault;      // what `reads` threw
};

Status Connection::ReadTogether(const base::Context& ctx, const std::function<void()>& reads) {
  Reads own{ctx, reads, false, std::nullopt, base::OkStatus(), nullptr};
  if (HeldHere()) {
    // An operation of this thread holds the connection, and a group would wait for it: the
    // reads run alone, where they fail as an operation inside another does.
    Status ran = Run(ctx, [&](Session& session) { return runReads(session, {&own}); });
    if (own.fault) std::rethrow_exception(own.fault);
    return ran.Ok() ? own.outcome : ran;
  }
  bool leads = false;
  {
    base::MutexLock lock(reads_mu_);
    reads_queue_.push_back(&own);
    for (;;) {
      if (own.answer) break;
      // Once taken, the call is answered by the thread running it, whatever its context says.
      if (own.taken) {
        reads_cv_.wait(lock);
        continue;
      }
      if (!waiting_to_take_) {
        waiting_to_take_ = true;
        leads = true;
        break;
      }
      const bool settled = ctx.Wait(lock, reads_cv_, [&]() REQUIRES(reads_mu_) {
        return own.answer.has_value() || own.taken || !waiting_to_take_;
      });
      if (!settled && !own.taken) {
        reads_queue_.erase(std::find(reads_queue_.begin(), reads_queue_.end(), &own));
        return ctx.Err();
      }
    }
  }
  if (leads) runQueuedReads(own);
  if (own.fault) std::rethrow_exception(own.fault);
  return std::move(*own.answer);
}

void Connection::runQueuedReads(Reads& own) {
  std::vector<Reads*> group;
  // The connection is waited for under the context of `own`; each call's reads then run under
  // their own.
  Status ran = Run(own.ctx, [&](Session& session) {
    if (group.empty()) {
      base::MutexLock lock(reads_mu_);
      group.swap(reads_queue_);
      for (Reads* call : group) call->taken = true;
      // The next call to come waits for the connection while this group runs, so that the
      // connection is handed on as soon as the group lets it go.
      waiting_to_take_ = false;
    }
    return runReads(session, group);
  });
  {
    base::MutexLock lock(reads_mu_);
    if (group.empty()) {
      // The connection was not had: this call ends, and a waiting one takes its place.
      reads_queue_.erase(std::find(reads_queue_.begin(), reads_queue_.end(), &own));
      own.answer = ran;
      waiting_to_take_ = false;
    }
    for (Reads* call : group) call->answer = ran.Ok() ? std::move(call->outcome) : ran;
  }
  // After the lock is let go, so that the woken do not wait for it again.
  reads_cv_.notify_all();
}

// Every statement that would write is refused while the reads run (Statement::Step), so that
// nothing a read does can change the file, and their transaction is rolled back in the end.
// The refusal is the statements' own and not the connection's (PRAGMA query_only), as setting
// that pragma expires every prepared statement: each of the reads would be compiled anew, on
// every call, while it holds the one connection.
Status Connection::runReads(Session& session, const std::vector<Reads*>& group) {
  // The transaction is the group's, whatever the context the connection was taken under says.
  QUARNEL_RETURN_IF_ERROR(
      session.Under(base::Context::Background(), [&] { return session.begin(); }));
  together_ = true;  // until the connection is let go
  for (Reads* call : group) {
    // A call whose context ended while it waited does not run, as if it had not had its turn.
    if (call->ctx.Done()) {
      call->outcome = call->ctx.Err();
      continue;
    }
    (void)session.Under(call->ctx, [&] {
      // What one call's reads throw is thrown on its own thread, not on this one, which runs
      // the reads of others too.
      try {
        call->reads();
      } catch (...) {
        call->fault = std::current_exception();
      }
      return base::OkStatus();
    });
  }
  session.rollback();
  return base::OkStatus();
}

}  // namespace quarnel::store
