// Relaying a console's body to the browser in gathered pieces, with a backlog bound when the socket
// cannot take them, and the shared pool of gathering buffers.
#include "console/internal/relay.h"

#include <memory>
#include <vector>

#include "base/mutex.h"

namespace quarnel::console {

namespace {

// A piece this much smaller than its buffer gets a buffer of its own size, so that pieces that
// trickle in do not each hold a whole gathering buffer while they wait for the disk.
constexpr std::size_t kSmallPiece = Relay::kGathered / 4;
// Gathering buffers kept for use again.
constexpr std::size_t kSpare = 16;

// The gathering buffers of all relays: a piece's buffer comes back when its last holder (the
// relay or the copy's writer) lets go, so that a relay does not map and clear fresh pages for
// every piece.
class Buffers {
 public:
  static Buffers& Shared() {
    static Buffers* const buffers = new Buffers;  // pieces may be let go of until the very end
    return *buffers;
  }
  std::string Take() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!spare_.empty()) {
        std::string b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    std::string b;
    b.reserve(Relay::kGathered);
    return b;
  }
  Piece Share(std::string bytes) {
    return Piece(new std::string(std::move(bytes)), [this](const std::string* piece) {
      std::unique_ptr<std::string> owned(const_cast<std::string*>(piece));
      Give(std::move(*owned));
    });
  }
  void Give(std::string buffer) EXCLUDES(mu_) {
    if (buffer.capacity() < Relay::kGathered) return;
    buffer.clear();
    base::MutexLock lock(mu_);
    if (spare_.size() < kSpare) spare_.push_back(std::move(buffer));
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> spare_ GUARDED_BY(mu_);
};

}  // namespace

Relay::Relay(http::ChunkWriter& to, Copy* copy)
    : to_(to), copy_(copy), fd_(to.Fd()), gathering_(Buffers::Shared().Take()) {}

Relay::~Relay() { Buffers::Shared().Give(std::move(gathering_)); }

base::Status Relay::Add(std::string_view piece) {
  if (!piece.empty()) {
    gathering_.append(piece);
    if (gathering_.size() < kGathered) return base::OkStatus();
  }
  seal();
  if (fd_ < 0) return writeAll();
  QUARNEL_RETURN_IF_ERROR(writeNow());
  if (backlog_ >= kBacklog) return writeAll();
  return base::OkStatus();
}

int Relay::Waiting() const { return fd_ >= 0 && backlog_ > 0 ? fd_ : -1; }

base::Status Relay::Finish() {
  seal();
  return writeAll();
}

void Relay::seal() {
  if (gathering_.empty()) return;
  Piece piece;
  if (gathering_.size() < kSmallPiece) {
    piece = std::make_shared<const std::string>(gathering_);
    gathering_.clear();
  } else {
    piece = Buffers::Shared().Share(std::move(gathering_));
    gathering_ = Buffers::Shared().Take();
  }
  if (copy_ != nullptr && !copy_->Add(piece)) copy_ = nullptr;
  backlog_ += piece->size();
  unsent_.push_back(std::move(piece));
}

base::Status Relay::writeNow() {
  while (!unsent_.empty()) {
    const std::string_view rest = std::string_view(*unsent_.front()).substr(sent_);
    QUARNEL_ASSIGN_OR_RETURN(const std::size_t n, to_.WriteSome(rest));
    if (n == 0) break;
    sent_ += n;
    backlog_ -= n;
    if (n == rest.size()) {
      unsent_.pop_front();
      sent_ = 0;
    }
  }
  return base::OkStatus();
}

base::Status Relay::writeAll() {
  while (!unsent_.empty()) {
    QUARNEL_RETURN_IF_ERROR(to_.Write(std::string_view(*unsent_.front()).substr(sent_)));
    backlog_ -= unsent_.front()->size() - sent_;
    unsent_.pop_front();
    sent_ = 0;
  }
  return base::OkStatus();
}

}  // namespace quarnel::console
