// Copies of the console's answers written on a thread of their own, so that a request thread
// relaying an answer to a browser never waits for the disk.
//
// The relaying thread hands each piece of a body to the answer's `Copy`, the same bytes it
// sends to the browser (a `Piece` is shared, not copied); the pieces queue, at most
// `kCopyQueued` bytes per copy, for the store's one writer thread, which writes them out and
// keeps the copy once the whole body has come with its declared length. A copy whose queue is
// full (the disk cannot keep up with the browser) is dropped: its temporary file is deleted and
// nothing of it is kept.
//
// `Copy` is used by one relaying thread; `CopyWriter` is thread-safe and owned by the `Store`,
// whose destruction stops it (copies still streaming are then dropped).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace quarnel::console {

struct Heading;
class Store;
class Writing;

// Body bytes a copy may have handed over and not yet written out.
inline constexpr std::size_t kCopyQueued = 1024 * 1024;

// Bytes of a body, shared by whoever still needs them: the relay until the browser has them,
// the copy until they are on disk.
using Piece = std::shared_ptr<const std::string>;

struct StoreHooks {
  // Called on the writer thread before each write of body bytes to disk; tests stand in a slow
  // disk with it.
  std::function<void()> before_write;
};

class CopyWriter;

class Copy {
 public:
  ~Copy();  // drops a copy whose body has not ended
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  // Hands over body bytes without waiting for the disk; false once the copy is dropped (more
  // queued than `kCopyQueued`, longer than one entry may be, or a failed write).
  bool Add(Piece piece);
  // The body ended: the copy is kept when `expected` (-1: unknown) matches what came.
  void End(std::int64_t expected);
  // Drops the copy.
  void Abandon();

 private:
  friend class CopyWriter;
  struct Spool;
  Copy(std::shared_ptr<CopyWriter> writer, std::shared_ptr<Spool> spool)
      : writer_(std::move(writer)), spool_(std::move(spool)) {}

  std::shared_ptr<CopyWriter> writer_;
  std::shared_ptr<Spool> spool_;
  bool ended_ = false;
};

class CopyWriter : public std::enable_shared_from_this<CopyWriter> {
 public:
  CopyWriter(Store& store, StoreHooks hooks);
  ~CopyWriter();  // stops
  CopyWriter(const CopyWriter&) = delete;
  CopyWriter& operator=(const CopyWriter&) = delete;

  void Start();
  // A copy of an answer with this heading; its file is begun on the writer thread.
  std::unique_ptr<Copy> Begin(Heading heading);
  // Waits until every copy handed over so far has been written, kept or dropped.
  void WaitWritten() EXCLUDES(mu_);
  // Drops what is queued and ends the thread; later copies are dropped at once.
  void Stop() EXCLUDES(mu_);

 private:
  friend class Copy;
  void schedule(const std::shared_ptr<Copy::Spool>& spool) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);
  void serve(Copy::Spool& spool) EXCLUDES(mu_);

  Store& store_;
  const StoreHooks hooks_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Copy::Spool>> ready_ GUARDED_BY(mu_);  // copies with work
  bool busy_ GUARDED_BY(mu_) = false;  // a copy is being served
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quarnel::console
