// The job name and the queue's stop signal carried in a send's context.
#include "printers/transport.h"

namespace quarnel::printers {

SendContext WithJobName(SendContext ctx, std::string name) {
  ctx.job_name_ = std::move(name);
  return ctx;
}

const std::string& JobName(const SendContext& ctx) { return ctx.job_name_; }

SendContext WithStopping(SendContext ctx, base::Context stopping) {
  ctx.stopping_ = std::move(stopping);
  return ctx;
}

const std::optional<base::Context>& Stopping(const SendContext& ctx) { return ctx.stopping_; }

}  // namespace quarnel::printers
