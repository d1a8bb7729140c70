// Reads taken together, run in groups: the calls that arrive while one waits for the connection
// or runs are taken into the next group, which one of their threads runs in one transaction.
// Handing the connection to another thread costs the wake-up of a sleeping thread, about as
// long as a handful of reads on a warm page cache, and the next holder starts on caches that
// another core filled; a group pays that once for all its calls.
#include <exception>
#include <utility>
#include <vector>

#include "store/internal/sqlite.h"

namespace quarnel::store {

using base::Status;

// The references stay valid while the call waits; `outcome` and `fault` belong to the thread
// running the group once the call is taken, to the call's own thread once it is answered.
struct Connection::Reads : GroupedCall {
  Reads(const base::Context& c, const std::function<void()>& r) : ctx(c), reads(r) {}
  const base::Context& ctx;
  const std::function<void()>& reads;
  Status outcome = base::OkStatus();  // how its reads went, or why its group failed
  std::exception_ptr fault;           // what `reads` threw
};

Status Connection::ReadTogether(const base::Context& ctx, const std::function<void()>& reads) {
  Reads own(ctx, reads);
  if (HeldHere()) {
    // An operation of this thread holds the connection, and a group would wait for it: the
    // reads run alone, where they fail as an operation inside another does.
    Status ran = Run(ctx, [&](Session& session) { return runReads(session, {&own}); });
    if (own.fault) std::rethrow_exception(own.fault);
    return ran.Ok() ? own.outcome : ran;
  }
  switch (reads_.Join(ctx, own)) {
    case CallGroups<Reads>::Turn::kGaveUp:
      return ctx.Err();
    case CallGroups<Reads>::Turn::kLead:
      runQueuedReads(own);
      break;
    case CallGroups<Reads>::Turn::kAnswered:
      break;
  }
  if (own.fault) std::rethrow_exception(own.fault);
  return std::move(own.outcome);
}

void Connection::runQueuedReads(Reads& own) {
  std::vector<Reads*> group;
  // The connection is waited for under the context of `own`; each call's reads then run under
  // their own.
  Status ran = Run(own.ctx, [&](Session& session) {
    if (group.empty()) group = reads_.Take();
    return runReads(session, group);
  });
  reads_.End(own, group, [&](Reads& call) {
    if (!ran.Ok()) call.outcome = ran;
  });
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
