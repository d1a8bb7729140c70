// The uplink's print jobs: the lease into the spool, the refusal of unusable jobs, and the
// report of the jobs that ended. Used from the uplink loop's task only; the calls, spool,
// printers, logger and clock must outlive it.
#pragma once

#include <map>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "uplink/internal/calls.h"
#include "uplink/messages.h"
#include "uplink/roles.h"

namespace quarnel::uplink {

class Jobs {
 public:
  // `steady` times how soon a job handed back comes back.
  Jobs(Calls& calls, Spool& spool, Printers& printers, const base::Logger& log,
       const base::SteadyNowFn& steady)
      : calls_(calls), spool_(spool), printers_(printers), log_(log), steady_(steady) {}

  struct Leased {
    bool suppressed = false;  // an offered job had been printed or ended here
    bool more = false;        // the lease stopped at its limit of pages while the server had more
  };
  base::Result<Leased> Lease(const base::Context& ctx);

  // Reports the jobs that ended; gives whether one was reported failed and to be retried (it
  // is handed back to the server, which offers it again). On an error what was reported so
  // far stays reported.
  base::Result<bool> Report(const base::Context& ctx);

 private:
  // Nacks an unusable job with `reason`, never to be retried; gives whether the server took it
  // (a failure is logged).
  bool refuse(const base::Context& ctx, const std::string& job_id, const std::string& reason);
  // A page of one job longer than the bridge reads: refused when its id could be read; gives
  // whether it was.
  bool refuseCut(const base::Context& ctx, const CutJobs& cut, const base::Error& err);
  // A job reported failed and to be retried: said once when it comes back for the same
  // reason within a minute.
  void noteHandedBack(const store::Entry& entry, base::SteadyTime now);

  Calls& calls_;
  Spool& spool_;
  Printers& printers_;
  const base::Logger& log_;
  const base::SteadyNowFn& steady_;

  // A job too long to read whose id could not be read either was logged, and has not gone
  // since.
  bool cut_unnamed_said_ = false;
  // The jobs last reported failed and to be retried, by spool key: the reason, when, and
  // whether its repeat was said. Kept for a minute after the last report.
  struct HandedBack {
    std::string reason;
    base::SteadyTime at;
    bool said = false;
  };
  std::map<std::string, HandedBack> handed_back_;
};

}  // namespace quarnel::uplink
