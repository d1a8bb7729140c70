/*
 * Only the pages' ticket counts are read from the store here; the other reads give a fixed empty
 * answer. Those that return a Result look at the context first, so a cancelled or expired read
 * gives its error and not a zero that looks like a count.
 */
#include "app/store_offline.h"

namespace quarnel::app {

base::Result<std::int64_t> StoreOffline::IntentsWaiting(const base::Context& ctx,
                                                        const std::string&) {
  QUARNEL_RETURN_IF_ERROR(ctx.Err());
  return std::int64_t{0};
}

base::Result<Stranded> StoreOffline::StrandedIntents(const base::Context& ctx, const std::string&) {
  QUARNEL_RETURN_IF_ERROR(ctx.Err());
  return Stranded{};
}

base::Result<std::map<std::string, std::int64_t>> StoreOffline::LocalWaiting(
    const base::Context& ctx) {
  return store_.LocalWaiting(ctx);
}

base::Result<std::int64_t> StoreOffline::CopiesWaiting(const base::Context& ctx) {
  QUARNEL_RETURN_IF_ERROR(ctx.Err());
  return std::int64_t{0};
}

base::Result<base::TimePoint> StoreOffline::DocumentsAt(const base::Context& ctx) {
  QUARNEL_RETURN_IF_ERROR(ctx.Err());
  return base::kZeroTime;
}

base::Result<std::optional<NumberBlock>> StoreOffline::Block(const base::Context& ctx) {
  QUARNEL_RETURN_IF_ERROR(ctx.Err());
  return std::optional<NumberBlock>();
}

// Has no Result to carry an error, so the context is not looked at.
std::optional<JsonPart> StoreOffline::Receipts(const base::Context&, const std::string&) {
  return std::nullopt;
}

}  // namespace quarnel::app
