// Copies of the console's answers queued by the relaying threads and written out by the store's one
// writer thread, dropped when their queue fills.
#include "console/copy.h"

#include <algorithm>

#include "console/store.h"

namespace quarnel::console {

namespace {

// Body bytes waiting before the writer is called: it is woken once for many small pieces.
constexpr std::size_t kWakeAfter = 256 * 1024;

}  // namespace

struct Copy::Spool {
  explicit Spool(Heading h) : heading(std::move(h)) {}

  // The writer thread's alone.
  Heading heading;
  std::unique_ptr<Writing> writing;
  bool begun = false;

  base::Mutex mu;
  std::deque<Piece> pieces GUARDED_BY(mu);  // handed over, not yet taken by the writer
  std::size_t waiting GUARDED_BY(mu) = 0;   // their bytes
  std::size_t queued GUARDED_BY(mu) = 0;    // bytes handed over and not yet written out
  bool scheduled GUARDED_BY(mu) = false;          // waits in the writer's queue
  bool ended GUARDED_BY(mu) = false;
  bool dropped GUARDED_BY(mu) = false;
  std::int64_t expected GUARDED_BY(mu) = -1;

  void drop() REQUIRES(mu) {
    dropped = true;
    pieces.clear();
    waiting = 0;
    queued = 0;
  }
};

Copy::~Copy() {
  if (!ended_) Abandon();
}

bool Copy::Add(Piece piece) {
  bool schedule = false;
  {
    base::MutexLock lock(spool_->mu);
    if (spool_->dropped) return false;
    if (spool_->queued + piece->size() > kCopyQueued) {
      spool_->drop();
      schedule = !spool_->scheduled;
      spool_->scheduled = true;
    } else {
      spool_->queued += piece->size();
      spool_->waiting += piece->size();
      spool_->pieces.push_back(std::move(piece));
      if (!spool_->scheduled && spool_->waiting >= kWakeAfter) {
        spool_->scheduled = schedule = true;
      }
    }
  }
  if (schedule) writer_->schedule(spool_);
  base::MutexLock lock(spool_->mu);
  return !spool_->dropped;
}

void Copy::End(std::int64_t expected) {
  ended_ = true;
  bool schedule = false;
  {
    base::MutexLock lock(spool_->mu);
    spool_->ended = true;
    spool_->expected = expected;
    schedule = !spool_->scheduled;
    spool_->scheduled = true;
  }
  if (schedule) writer_->schedule(spool_);
}

void Copy::Abandon() {
  ended_ = true;
  bool schedule = false;
  {
    base::MutexLock lock(spool_->mu);
    spool_->drop();
    schedule = !spool_->scheduled;
    spool_->scheduled = true;
  }
  if (schedule) writer_->schedule(spool_);
}

CopyWriter::CopyWriter(Store& store, StoreHooks hooks) : store_(store), hooks_(std::move(hooks)) {}

CopyWriter::~CopyWriter() { Stop(); }

void CopyWriter::Start() {
  thread_ = std::thread([this] { run(); });
}

std::unique_ptr<Copy> CopyWriter::Begin(Heading heading) {
  auto spool = std::make_shared<Copy::Spool>(std::move(heading));
  {
    // The file is begun at once, so that a copy whose first piece is still gathering holds it.
    base::MutexLock lock(spool->mu);
    spool->scheduled = true;
  }
  schedule(spool);
  return std::unique_ptr<Copy>(new Copy(shared_from_this(), std::move(spool)));
}

void CopyWriter::schedule(const std::shared_ptr<Copy::Spool>& spool) {
  bool queued = false;
  {
    base::MutexLock lock(mu_);
    if (!stopped_) {
      ready_.push_back(spool);
      queued = true;
    }
  }
  if (queued) {
    // Told after the lock is let go: the writer, woken, does not wait for it again while the
    // relaying thread pays a second wake-up.
    cv_.notify_all();
    return;
  }
  base::MutexLock lock(spool->mu);
  spool->drop();
}

void CopyWriter::WaitWritten() {
  base::MutexLock lock(mu_);
  cv_.wait(lock, [this]() REQUIRES(mu_) { return ready_.empty() && !busy_; });
}

void CopyWriter::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void CopyWriter::run() {
  for (;;) {
    std::shared_ptr<Copy::Spool> spool;
    bool stopping = false;
    {
      base::MutexLock lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, [this]() REQUIRES(mu_) { return stopped_ || !ready_.empty(); });
      if (ready_.empty()) return;
      spool = std::move(ready_.front());
      ready_.pop_front();
      busy_ = true;
      stopping = stopped_;
    }
    if (stopping) {
      base::MutexLock lock(spool->mu);
      spool->drop();
    }
    serve(*spool);
  }
}

void CopyWriter::serve(Copy::Spool& s) {
  // The file is closed and deleted outside the copy's lock, which the relaying thread takes.
  std::deque<Piece> taken;
  bool ended = false;
  bool dropped = false;
  std::int64_t expected = -1;
  {
    base::MutexLock lock(s.mu);
    s.scheduled = false;
    dropped = s.dropped;
    ended = s.ended;
    expected = s.expected;
    if (!dropped) {
      taken.swap(s.pieces);
      s.waiting = 0;
    }
  }
  if (dropped) {
    s.writing.reset();  // deletes its temporary file
    return;
  }
  if (!s.begun) {
    s.begun = true;
    s.writing = store_.begin(s.heading);
  }
  if (s.writing == nullptr) {
    base::MutexLock lock(s.mu);
    return s.drop();
  }
  for (const Piece& piece : taken) {
    if (hooks_.before_write) hooks_.before_write();
    bool kept_on = s.writing->write(*piece);
    {
      base::MutexLock lock(s.mu);
      kept_on = kept_on && !s.dropped;
      if (kept_on) {
        s.queued -= piece->size();
      } else {
        s.drop();
      }
    }
    if (!kept_on) {
      s.writing.reset();
      return;
    }
  }
  if (ended) {
    s.writing->commit(expected);
    s.writing.reset();
  }
}

}  // namespace quarnel::console
