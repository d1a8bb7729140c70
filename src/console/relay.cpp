#include "console/internal/relay.h"

#include <functional>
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

Relay::Relay(http::ChunkWriter& to, Copy* copy, Readers* readers)
    : to_(to), copy_(copy), readers_(readers), gathering_(Buffers::Shared().Take()) {}

Relay::~Relay() { Buffers::Shared().Give(std::move(gathering_)); }

base::Status Relay::Run(Answer& body) {
  const std::function<base::Status(std::string_view)> sink = [this](std::string_view piece) {
    return take(piece);
  };
  if (readers_ == nullptr) {
    base::Status read = body.Stream(sink);
    return read.Ok() ? seal() : read;
  }
  readers_->Run([this, &body, &sink] {
    base::Status read = body.Stream(sink);
    if (read.Ok()) read = seal();
    base::MutexLock lock(mu_);
    read_ = std::move(read);
    // Told under the lock: the relay may be gone as soon as it is let go of.
    cv_.notify_all();
  });
  return writeOut(body);
}

base::Status Relay::take(std::string_view piece) {
  if (!piece.empty()) {
    gathering_.append(piece);
    return gathering_.size() < kGathered ? base::OkStatus() : seal();
  }
  if (readers_ != nullptr) {
    base::MutexLock lock(mu_);
    if (write_failed_) return *write_failed_;
    if (writing_ || !unsent_.empty()) {
      // The browser's side is busy: gathering goes on, and it wakes the reading once it is not.
      held_ = !gathering_.empty();
      return base::OkStatus();
    }
  }
  return seal();
}

base::Status Relay::seal() {
  if (gathering_.empty()) return base::OkStatus();
  Piece piece;
  if (gathering_.size() < kSmallPiece) {
    piece = std::make_shared<const std::string>(gathering_);
    gathering_.clear();
  } else {
    piece = Buffers::Shared().Share(std::move(gathering_));
    gathering_ = Buffers::Shared().Take();
  }
  if (copy_ != nullptr && !copy_->Add(piece)) copy_ = nullptr;
  if (readers_ == nullptr) return to_.Write(*piece);
  base::MutexLock lock(mu_);
  held_ = false;
  cv_.wait(lock, [&]() REQUIRES(mu_) {
    return write_failed_ || backlog_ == 0 || backlog_ + piece->size() <= kBacklog;
  });
  if (write_failed_) return *write_failed_;
  backlog_ += piece->size();
  unsent_.push_back(std::move(piece));
  cv_.notify_all();
  return base::OkStatus();
}

base::Status Relay::writeOut(Answer& body) {
  base::MutexLock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this]() REQUIRES(mu_) { return !unsent_.empty() || read_.has_value(); });
    if (unsent_.empty()) return *read_;  // every piece before the reading's end is out
    Piece piece = std::move(unsent_.front());
    unsent_.pop_front();
    const std::size_t size = piece->size();
    writing_ = true;
    lock.unlock();
    base::Status wrote = to_.Write(*piece);
    piece.reset();  // its buffer goes back outside the lock
    lock.lock();
    writing_ = false;
    backlog_ -= size;
    cv_.notify_all();
    if (!wrote.Ok()) {
      write_failed_ = wrote.Err();
      lock.unlock();
      body.Wake();
      lock.lock();
      cv_.wait(lock, [this]() REQUIRES(mu_) { return read_.has_value(); });
      return wrote;
    }
    if (unsent_.empty() && held_ && !read_) {
      held_ = false;
      lock.unlock();
      body.Wake();
      lock.lock();
    }
  }
}

}  // namespace quarnel::console
