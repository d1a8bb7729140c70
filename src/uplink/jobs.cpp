// Print jobs: the lease into the spool, the refusal of unusable jobs, and the report of the
// jobs that ended.
#include "uplink/internal/jobs.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

namespace quarnel::uplink {
namespace {

constexpr std::int64_t kPageSize = 10;
constexpr int kMaxPages = 5;
constexpr char kJobUnreadable[] = "the bridge could not read this job";
// A job handed back again within this time for the same reason is said to go round.
constexpr base::Duration kHandedBackAgain = std::chrono::minutes(1);

// What a leased job lacks of the fields the spool and its report need, as "no printer id and
// no id"; empty when it lacks none.
std::string lacking(const Job& job) {
  std::vector<std::string_view> missing;
  if (job.idempotency_key.empty()) missing.push_back("no idempotency key");
  if (job.printer_id.empty()) missing.push_back("no printer id");
  // The job id names the job in its report; without it the spool cannot take it either.
  if (job.id.empty()) missing.push_back("no id");
  std::string out;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) out += i + 1 == missing.size() ? " and " : ", ";
    out += missing[i];
  }
  return out;
}

// The spool's record of a leased job, or why it cannot be used.
base::Result<store::Job> spoolJob(const Job& job) {
  auto bytes = base::Base64Decode(job.bytes_base64, base::Base64::kStd);
  if (!bytes.Ok()) return bytes.Err();
  if (const std::string lacks = lacking(job); !lacks.empty()) {
    return base::Error("the job has " + lacks);
  }
  return store::Job{job.idempotency_key, job.printer_id, job.id, job.seq, std::move(bytes).Value()};
}

// A report the server will not take, and never will.
bool dropped(const base::Error& err) {
  const Refused* refused = base::As<Refused>(err);
  if (refused == nullptr) return false;
  const int s = refused->status;
  return s == 404 || s == 409 || s == 410 || s == 422;
}

}  // namespace

base::Result<Jobs::Leased> Jobs::Lease(const base::Context& ctx) {
  Leased leased;
  bool met_cut = false;
  // After a page longer than the bridge reads, pages of one until the job that made it so is
  // refused: it lies somewhere ahead in the server's order.
  std::int64_t limit = kPageSize;
  const auto ask = [&] {
    return calls_.Run(
        ctx, [&](const std::string& access) { return calls_.Server().jobs(ctx, access, limit); });
  };
  for (int page = 0; page < kMaxPages; ++page) {
    base::Result<JobsAnswer> asked = ask();
    if (!asked.Ok() && limit > 1 && base::As<CutJobs>(asked.Err()) != nullptr) {
      met_cut = true;
      limit = 1;
      asked = ask();
    }
    if (!asked.Ok()) {
      const CutJobs* cut = base::As<CutJobs>(asked.Err());
      if (cut == nullptr) return asked.Err();
      // One job alone is too long: it can never be read, so it is refused when its id can be
      // found, and the lease goes on with pages of the usual size.
      met_cut = true;
      if (!refuseCut(ctx, *cut, asked.Err())) break;
      limit = kPageSize;
      continue;
    }
    const JobsAnswer& answer = *asked;
    std::set<std::string> woken;
    for (const Job& job : answer.jobs) {
      base::Result<store::Job> usable = spoolJob(job);
      base::Result<store::Outcome> outcome =
          usable.Ok() ? spool_.Accept(ctx, *usable) : base::Result<store::Outcome>(usable.Err());
      // A job that is unusable, or that the spool refuses for good, is refused to the server
      // at once; the lease goes on with the next.
      if (!outcome.Ok() &&
          (!usable.Ok() || base::As<store::UnusableJob>(outcome.Err()) != nullptr)) {
        log_.Error("a leased job cannot be used", {{"job", job.id}, {"error", outcome.Err()}});
        refuse(ctx, job.id, kJobUnreadable);
        continue;
      }
      // Any other error of the spool ends the lease; this page's printers are not woken.
      if (!outcome.Ok()) return outcome.Err();
      log_.Info("leased", {{"job", job.id},
                           {"printer", job.printer_id},
                           {"seq", job.seq},
                           {"attempt", job.attempt},
                           {"outcome", store::OutcomeText(*outcome)}});
      if (*outcome == store::Outcome::kSuppressed) {
        leased.suppressed = true;
      } else {
        woken.insert(job.printer_id);
      }
    }
    for (const auto& printer_id : woken) printers_.Wake(ctx, printer_id);
    if (!answer.has_more || answer.jobs.empty()) break;
    leased.more = page + 1 == kMaxPages;
  }
  if (!met_cut) cut_unnamed_said_ = false;
  return leased;
}

bool Jobs::refuseCut(const base::Context& ctx, const CutJobs& cut, const base::Error& err) {
  if (cut.first_id.empty()) {
    // The server offers it again until its lease runs out: said once, not every round.
    if (!cut_unnamed_said_) {
      cut_unnamed_said_ = true;
      log_.Error(
          "a leased job is longer than the bridge reads and its id cannot be read to refuse "
          "it; its lease will run out",
          {{"limit", cut.limit}, {"error", err}});
    }
    return false;
  }
  log_.Error("a leased job cannot be used", {{"job", cut.first_id}, {"error", err}});
  return refuse(ctx, cut.first_id,
                fmt::format("{}: it is longer than the {} bytes the bridge reads", kJobUnreadable,
                            cut.limit));
}

bool Jobs::refuse(const base::Context& ctx, const std::string& job_id, const std::string& reason) {
  // A job without an id cannot be named in a refusal.
  base::Status sent =
      job_id.empty() ? base::Status(base::Error("the job has no id"))
                     : calls_.Run(ctx, [&](const std::string& access) {
                         return calls_.Server().nack(ctx, access, job_id, reason, false, false);
                       });
  if (!sent.Ok()) {
    log_.Warn("could not refuse an unusable job; its lease will run out",
              {{"job", job_id}, {"error", sent.Err()}});
  }
  return sent.Ok();
}

base::Result<bool> Jobs::Report(const base::Context& ctx) {
  QUARNEL_ASSIGN_OR_RETURN(const std::vector<store::Entry> ended, spool_.Unreported(ctx));
  const API& api = calls_.Server();
  bool handed_back = false;
  for (const store::Entry& entry : ended) {
    base::Status sent = calls_.Run(ctx, [&](const std::string& access) {
      switch (entry.state) {
        case store::State::kPrinted:
          return api.ack(ctx, access, entry.job_id, entry.seq);
        case store::State::kUncertain:
          // What is on paper is unknown: never printed again on the server's word.
          return api.nack(ctx, access, entry.job_id, entry.detail, false, true);
        default:
          return api.nack(ctx, access, entry.job_id, entry.detail, entry.retryable, false);
      }
    });
    if (!sent.Ok()) {
      if (!dropped(sent.Err())) return sent.Err();
      log_.Warn("the server would not take a report; it is dropped",
                {{"job", entry.job_id},
                 {"state", std::string(store::StateText(entry.state))},
                 {"error", sent.Err()}});
    }
    if (entry.state == store::State::kFailed && entry.retryable) {
      handed_back = true;
      noteHandedBack(entry, steady_());
    }
    QUARNEL_RETURN_IF_ERROR(spool_.Reported(ctx, entry.key));
  }
  return handed_back;
}

void Jobs::noteHandedBack(const store::Entry& entry, base::SteadyTime now) {
  std::erase_if(handed_back_,
                [&](const auto& kept) { return now - kept.second.at >= kHandedBackAgain; });
  auto [it, fresh] = handed_back_.try_emplace(entry.key, HandedBack{entry.detail, now});
  HandedBack& last = it->second;
  if (fresh) return;
  if (last.reason != entry.detail) {
    last = HandedBack{entry.detail, now};
    return;
  }
  last.at = now;
  if (last.said) return;
  last.said = true;
  // The server offers it again at once and the same reason sends it back: nothing changes
  // until the reason goes (a printer this bridge drives again, a new list of printers).
  log_.Warn("a job keeps coming back and is handed back again for the same reason",
            {{"job", entry.job_id}, {"printer", entry.printer_id}, {"reason", entry.detail}});
}

}  // namespace quarnel::uplink
