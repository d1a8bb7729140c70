#include "console/internal/relay.h"

namespace quarnel::console {

Relay::Relay(http::ChunkWriter& to) : to_(to), fd_(to.Fd()) { kept_.reserve(kGathered); }

base::Status Relay::Add(std::string_view piece) {
  if (fd_ < 0) {
    kept_.append(piece);
    if (kept_.empty() || (!piece.empty() && kept_.size() < kGathered)) return base::OkStatus();
    return writeKept();
  }
  if (piece.empty()) return writeNow();
  if (kept().empty()) {
    kept_.clear();
    sent_ = 0;
  } else if (sent_ >= kept_.size() / 2) {
    kept_.erase(0, sent_);  // the written half goes, so that `kept_` does not grow
    sent_ = 0;
  }
  // The transport hands the body over in small pieces, many to one read of the console: each
  // send wakes the browser's reader, so the pieces of one read go out together.
  kept_.append(piece);
  if (kept().size() < kGathered) return base::OkStatus();
  QUARNEL_RETURN_IF_ERROR(writeNow());
  if (kept().size() >= kBacklog) return writeKept();
  return base::OkStatus();
}

int Relay::Waiting() const { return fd_ >= 0 && !kept().empty() ? fd_ : -1; }

base::Status Relay::Finish() { return writeKept(); }

base::Status Relay::writeNow() {
  while (!kept().empty()) {
    QUARNEL_ASSIGN_OR_RETURN(const std::size_t n, to_.WriteSome(kept()));
    if (n == 0) break;
    sent_ += n;
  }
  return base::OkStatus();
}

base::Status Relay::writeKept() {
  base::Status sent = kept().empty() ? base::OkStatus() : to_.Write(kept());
  kept_.clear();
  sent_ = 0;
  return sent;
}

}  // namespace quarnel::console
