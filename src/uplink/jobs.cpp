// Print jobs: the lease into the spool, the refusal of unusable jobs, and the report of the
// jobs that ended.
#include <set>
#include <string>

#include "base/base64.h"
#include "uplink/uplink.h"

namespace quarnel::uplink {
namespace {

constexpr std::int64_t kPageSize = 10;
constexpr int kMaxPages = 5;
constexpr char kUnreadable[] = "the bridge could not read this job";

// The spool's record of a leased job, or why it cannot be used (an error text that is empty
// when a key, a printer id or a job id is missing).
base::Result<store::Job> spoolJob(const Job& job) {
  auto bytes = base::Base64Decode(job.bytesBase64, base::Base64::kStd);
  if (!bytes.Ok()) return bytes.Err();
  // The job id names the job in its report; without it the spool cannot take it either.
  if (job.idempotencyKey.empty() || job.printerId.empty() || job.id.empty()) {
    return base::Error("");
  }
  return store::Job{job.idempotencyKey, job.printerId, job.id, job.seq, std::move(bytes).Value()};
}

// A report the server will not take, and never will.
bool dropped(const base::Error& err) {
  const Refused* refused = base::As<Refused>(err);
  if (refused == nullptr) return false;
  const int s = refused->Status;
  return s == 404 || s == 409 || s == 410 || s == 422;
}

}  // namespace

base::Result<bool> Uplink::lease(const base::Context& ctx) {
  bool suppressed = false;
  for (int page = 0; page < kMaxPages; ++page) {
    QUARNEL_ASSIGN_OR_RETURN(
        const JobsAnswer answer,
        call(ctx, [&](const std::string& access) { return api_.jobs(ctx, access, kPageSize); }));
    std::set<std::string> woken;
    for (const Job& job : answer.jobs) {
      base::Result<store::Job> usable = spoolJob(job);
      base::Result<store::Outcome> outcome =
          usable.Ok() ? spool_.Accept(ctx, *usable) : base::Result<store::Outcome>(usable.Err());
      // A job that is unusable, or that the spool refuses for good, is refused to the server
      // at once; the lease goes on with the next.
      if (!outcome.Ok() && (!usable.Ok() || base::As<SpoolRefused>(outcome.Err()) != nullptr)) {
        log_.Error("a leased job cannot be used", {{"job", job.id}, {"error", outcome.Err()}});
        refuse(ctx, job);
        continue;
      }
      // Any other error of the spool ends the lease; this page's printers are not woken.
      if (!outcome.Ok()) return outcome.Err();
      log_.Info("leased", {{"job", job.id},
                           {"printer", job.printerId},
                           {"seq", job.seq},
                           {"attempt", job.attempt},
                           {"outcome", store::OutcomeText(*outcome)}});
      if (*outcome == store::Outcome::kSuppressed) {
        suppressed = true;
      } else {
        woken.insert(job.printerId);
      }
    }
    for (const auto& printer_id : woken) printers_.Wake(ctx, printer_id);
    if (!answer.hasMore || answer.jobs.empty()) break;
  }
  return suppressed;
}

void Uplink::refuse(const base::Context& ctx, const Job& job) {
  // A job without an id cannot be named in a refusal.
  base::Status sent = job.id.empty() ? base::Status(base::Error("the job has no id"))
                                     : call(ctx, [&](const std::string& access) {
                                         return api_.nack(ctx, access, job.id, kUnreadable,
                                                          false, false);
                                       });
  if (!sent.Ok()) {
    log_.Warn("could not refuse an unusable job; its lease will run out",
              {{"job", job.id}, {"error", sent.Err()}});
  }
}

base::Status Uplink::report(const base::Context& ctx) {
  QUARNEL_ASSIGN_OR_RETURN(const std::vector<store::Entry> ended, spool_.Unreported(ctx));
  for (const store::Entry& entry : ended) {
    base::Status sent = call(ctx, [&](const std::string& access) {
      switch (entry.state) {
        case store::State::kPrinted:
          return api_.ack(ctx, access, entry.job_id, entry.seq);
        case store::State::kUncertain:
          // What is on paper is unknown: never printed again on the server's word.
          return api_.nack(ctx, access, entry.job_id, entry.detail, false, true);
        default:
          return api_.nack(ctx, access, entry.job_id, entry.detail, entry.retryable, false);
      }
    });
    if (!sent.Ok()) {
      if (!dropped(sent.Err())) return sent;
      log_.Warn("the server would not take a report; it is dropped",
                {{"job", entry.job_id},
                 {"state", std::string(store::StateText(entry.state))},
                 {"error", sent.Err()}});
    }
    QUARNEL_RETURN_IF_ERROR(spool_.Reported(ctx, entry.key));
  }
  return {};
}

}  // namespace quarnel::uplink
