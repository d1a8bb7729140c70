// The console's files kept on this PC: a bounded folder of copies of the console's answers,
// written while they stream to a browser and served when the console cannot be reached.
//
// Each copy is one file per console key and content encoding: a heading line of JSON padded
// to a fixed room, then the body as the console sent it. The folder holds at most
// `Limits::files` files and `Limits::total` bytes, the least recently used going first. An
// index of the files (name, size, last use) is rebuilt from the folder by a background scan at
// every `OpenStore`; until it ends, nothing new is kept while copies on disk are still served.
//
// A `Store` is shared (`std::shared_ptr`) by the pass-through's request threads: every member
// is thread-safe. Copies are written by the store's writer thread (`Copy`, console/copy.h), so
// that relaying an answer never waits for the disk. A `Writing` belongs to the one thread that
// writes a copy, and must not outlive its store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "console/copy.h"

namespace quarnel::console {

// A limit of zero or less takes its default.
struct Limits {
  std::int64_t entry = 0;  // bytes of one kept body; default 16 MiB
  std::int64_t total = 0;  // bytes of all kept files, headings included; default 256 MiB
  std::int64_t files = 0;  // number of kept files; default 4000
};

// The first line of a kept file.
struct Heading {
  std::string key{};
  std::string content_type{};
  std::string content_encoding{};  // empty: the body is not encoded
  std::string etag{};              // as the console sent it ("W/" kept)
  std::string last_modified{};     // the Last-Modified text as sent
  std::string cache_control{};     // all Cache-Control values joined with ", "
  std::int64_t size = 0;           // bytes of the body
  base::WallTime stored_at{};      // when the copy was begun, whole seconds

  bool operator==(const Heading&) const = default;
};

// The heading's JSON text, members in their fixed order, empty texts left out.
std::string HeadingJson(const Heading& heading);
base::Result<Heading> ParseHeading(std::string_view json);

// A kept file open for reading; closed when destroyed.
class KeptFile {
 public:
  KeptFile(int fd, std::int64_t body_offset, Heading heading, std::string name)
      : fd_(fd), body_offset_(body_offset), heading_(std::move(heading)), name_(std::move(name)) {}
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  int Fd() const { return fd_; }
  std::int64_t BodyOffset() const { return body_offset_; }
  const Heading& Head() const { return heading_; }
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::int64_t body_offset_;
  Heading heading_;
  std::string name_;
};

class Store;

// One copy being written into a temporary file of the folder. Destroyed before `commit`, it
// is abandoned: the temporary file is deleted and nothing is kept.
//
// When the folder already keeps a copy of the same key, encoding and heading, the body is
// first compared with that copy's instead of written: a body that turns out the same only
// gives the kept file its new heading (the time it was stored, in place), and one that
// differs gets a temporary file of its own, the part that matched copied over from the kept
// file by the system, and goes on as any other copy.
class Writing {
 public:
  ~Writing();
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

  // Writes body bytes out; false when the copy stopped (too long for one entry, or a failed
  // write), the temporary file deleted.
  bool write(std::string_view bytes);
  // The body ended: keeps the copy when `expected` (-1: unknown) matches what was written.
  void commit(std::int64_t expected);
  // Stops the copy and deletes its temporary file.
  void abandon();

 private:
  friend class Store;
  Writing(Store& store, Heading heading, std::size_t room)
      : store_(store), heading_(std::move(heading)), room_(room) {}
  // A temporary file with the heading's line; false (logged) when none can be made.
  bool createTemp();
  // Whether `bytes` are the kept body's next bytes.
  bool same(std::string_view bytes);
  // The comparison ends: the body so far goes from the kept file into a temporary one.
  bool diverge();

  Store& store_;
  int fd_ = -1;  // the temporary file; -1 while comparing, or once closed
  std::string temp_;
  Heading heading_;
  std::size_t room_;
  std::int64_t written_ = 0;  // body bytes written (or found the same)
  int kept_fd_ = -1;          // while comparing: the kept file, open to read and write
  std::int64_t kept_size_ = 0;
  std::unique_ptr<char[]> compared_;  // the kept file's bytes read for a comparison
};

class Store {
 public:
  ~Store();  // waits for the background scan; copies not yet written are dropped
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }
  const Limits& Limit() const { return limits_; }
  // Waits until the background scan has ended (for callers that must know the index).
  void WaitReady() const;
  // Waits until every copy handed to the writer so far has been kept or dropped.
  void WaitWritten() { writer_->WaitWritten(); }
  // The index's count and bytes, for a look at the limits.
  std::pair<std::size_t, std::int64_t> Usage() const EXCLUDES(mu_);

  // After a 304: the indexed copies of `key` count as used.
  void refresh(std::string_view key) EXCLUDES(mu_);
  // The tag (without "W/") of the first kept copy of `key` in the order of encodings; none
  // when there is no copy.
  std::optional<std::string> etag(std::string_view key) EXCLUDES(mu_);
  // The kept copy of `key` in `encoding`, checked against its name; a file that does not read
  // back as its name promises is deleted. None while the folder is unusable.
  std::unique_ptr<KeptFile> open(std::string_view key, std::string_view encoding) EXCLUDES(mu_);
  // Whether a copy of `key` in `encoding` is kept, by the index once the scan is over (a file
  // that would not read back is only found out by `open`), else by opening it.
  bool holds(std::string_view key, std::string_view encoding) EXCLUDES(mu_);
  // A copy of an answer with this heading, written on the writer thread; none while the store
  // is not writable. The writer drops it when its heading is too large or no temporary file
  // can be made.
  std::unique_ptr<Copy> copy(Heading heading);
  // A new copy of an answer with this heading, written by the caller, or none (not writable
  // yet, a heading too large, no temporary file).
  std::unique_ptr<Writing> begin(Heading heading);
  // Marks a kept file as just used (in the index at most once every 600 s, and on disk).
  void used(const std::string& name) EXCLUDES(mu_);

 private:
  friend class Writing;
  friend base::Result<std::shared_ptr<Store>> OpenStore(const std::string&, Limits, base::Logger,
                                                        base::WallNowFn, StoreHooks);
  struct Kept {
    std::int64_t size;   // the whole file, heading line included
    // Last use, on the wall clock: it is the file's modification time, which outlasts the run
    // and orders the files at the next scan as it does now.
    base::WallTime at;
  };
  Store(std::string dir, Limits limits, base::Logger log, base::WallNowFn now);

  void prepare() EXCLUDES(mu_);
  void scan() EXCLUDES(mu_);
  bool writable() const { return ready_.load(std::memory_order_acquire) && !broken_; }
  void drop(const std::string& name) REQUIRES(mu_);
  void trim() REQUIRES(mu_);
  bool withinLimits() const REQUIRES(mu_);
  // Moves a completed temporary file over its name and indexes it.
  void install(const std::string& temp, const std::string& name, std::int64_t size) EXCLUDES(mu_);
  // The kept file of `heading`'s key and encoding, open to read and write, when its heading
  // has the same fields but the time and size and the same room; its body's size.
  std::optional<std::pair<int, std::int64_t>> openSame(const Heading& heading, std::size_t room)
      EXCLUDES(mu_, line_mu_);
  // Writes `line` over the heading of the kept file `fd` and indexes it anew, unless another
  // copy has replaced that file under `name` since: then false, and nothing changed.
  bool restamp(int fd, const std::string& name, const std::string& line, std::int64_t size)
      EXCLUDES(mu_, line_mu_);
  // The first line of `fd`, read whole while no heading is being written over.
  std::string readLine(int fd) EXCLUDES(line_mu_);
  void index(const std::string& name, std::int64_t size) REQUIRES(mu_);
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  const std::string dir_;
  const Limits limits_;
  const base::Logger log_;
  const base::WallNowFn now_;
  bool broken_ = false;  // written by the scan before `ready_` is set, read after
  std::atomic<bool> ready_{false};
  mutable std::mutex ready_mu_;  // guards the wait for `ready_`
  mutable std::condition_variable ready_cv_;
  mutable base::Mutex mu_;
  std::map<std::string, Kept> files_ GUARDED_BY(mu_);  // file name to its entry
  std::int64_t total_ GUARDED_BY(mu_) = 0;             // sum of the indexed sizes
  // Held to read a kept file's heading, and to write one over in place: a reader sees the old
  // line or the new one, never a mix. Taken after `mu_` where both are held.
  base::Mutex line_mu_;
  std::thread scan_;
  std::shared_ptr<CopyWriter> writer_;
};

// Creates `folder` (mode 0700, with its parents) or fails with "the console's files cannot be
// kept in <folder>: <cause>", and starts the background scan and the writer of copies. `now` is
// the wall clock (absent: the system's) of the copies' stored time and of their last use, both
// written to disk.
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& folder, Limits limits,
                                               base::Logger log, base::WallNowFn now = {},
                                               StoreHooks hooks = {});

}  // namespace quarnel::console
