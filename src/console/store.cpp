// The folder of kept console copies: the heading line and body of each file, writing a copy and
// committing it in place of the older one, the index rebuilt by a scan, and trimming to the limits.
#include "console/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/sys_error.h"
#include "base/time_text.h"
#include "console/internal/rules.h"
#include "secret/secret.h"

namespace quarnel::console {

namespace {

// The three defaults work together: 256 MiB in total has room for sixteen bodies of 16 MiB,
// headings aside, while many small files reach the count of 4000 first.
constexpr std::int64_t kDefaultEntry = 16 * 1024 * 1024;
constexpr std::int64_t kDefaultTotal = 256 * 1024 * 1024;
constexpr std::int64_t kDefaultFiles = 4000;
// The heading's room: its JSON with a zero size and this much to spare for the real size.
constexpr std::size_t kRoomSpare = 24;
// Bounds the heading of a new copy in begin() and, with one byte more for the line end, the buffer
// in readLine().
constexpr std::size_t kMaxRoom = 8192;
// A kept file's last use is written down at most this often. It is measured on the wall clock,
// as the modification time it is compared with is: a clock set back only holds the stamp until
// the clock passes it again, and the file stays among the recently used meanwhile.
constexpr auto kUseGrain = std::chrono::seconds(600);
// A kept body is compared with the one arriving this much at a time, read while it is hot.
constexpr std::size_t kCompared = 64 * 1024;

// Zero and negative limits both mean the default, so there is no value that switches a limit off.
Limits withDefaults(Limits l) {
  if (l.entry <= 0) l.entry = kDefaultEntry;
  if (l.total <= 0) l.total = kDefaultTotal;
  if (l.files <= 0) l.files = kDefaultFiles;
  return l;
}

base::WallTime mtimeOf(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::Duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The padded first line: the JSON, spaces up to `room`, and a line end.
std::string padded(const std::string& json, std::size_t room) {
  // The JSON must not be longer than `room`: the subtraction is unsigned and would wrap. commit()
  // checks this before it calls.
  std::string line = json;
  line.append(room - json.size(), ' ');
  line += '\n';
  return line;
}

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// part of the bytes may already be in the file.
bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// `length` bytes of `from` at `from_at` to `to` at `to_at`, by the system where it can.
bool copyRange(int from, off_t from_at, int to, off_t to_at, std::int64_t length) {
  while (length > 0) {
    const ssize_t n = ::copy_file_range(from, &from_at, to, &to_at,
                                        static_cast<std::size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero or an error ends this loop without failing. The call has moved both offsets past what
    // it copied, so the loop below carries on from there.
    if (n <= 0) break;
    length -= n;
  }
  std::string piece;
  while (length > 0) {  // a system without the call, or a file that ends before
    piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(length, 256 * 1024)));
    const ssize_t n = ::pread(from, piece.data(), piece.size(), from_at);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero means the source ended before `length` bytes were copied, which counts as
    // failure.
    if (n <= 0 || !writeAllAt(to, std::string_view(piece.data(), static_cast<std::size_t>(n)),
                              to_at)) {
      return false;
    }
    from_at += n;
    to_at += n;
    length -= n;
  }
  return true;
}

std::string textOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// Empty fields are left out and ParseHeading reads a missing one back as empty, so a heading
// survives the round trip; openSame compares headings on that basis.
std::string HeadingJson(const Heading& h) {
  base::JsonWriter w;
  w.BeginObject().Key("key").String(h.key);
  if (!h.content_type.empty()) w.Key("contentType").String(h.content_type);
  if (!h.content_encoding.empty()) w.Key("contentEncoding").String(h.content_encoding);
  if (!h.etag.empty()) w.Key("etag").String(h.etag);
  if (!h.last_modified.empty()) w.Key("lastModified").String(h.last_modified);
  if (!h.cache_control.empty()) w.Key("cacheControl").String(h.cache_control);
  w.Key("size").Int(h.size);
  w.Key("storedAt").String(base::FormatRfc3339Utc(h.stored_at, base::Fraction::kNone));
  w.EndObject();
  return w.Take();
}

// Missing and unknown fields are accepted, but a known field of the wrong type or an unreadable
// time is an error. Whether the key is the wanted one is left to the caller.
base::Result<Heading> ParseHeading(std::string_view json) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, base::ParseJson(json));
  const base::Error wrong("the heading is not one of a kept file");
  if (!v.is_object()) return wrong;
  const boost::json::object& o = v.as_object();
  for (std::string_view key : {"key", "contentType", "contentEncoding", "etag", "lastModified",
                               "cacheControl", "storedAt"}) {
    const boost::json::value* field = o.if_contains(key);
    if (field != nullptr && !field->is_string()) return wrong;
  }
  Heading h;
  h.key = textOf(o, "key");
  h.content_type = textOf(o, "contentType");
  h.content_encoding = textOf(o, "contentEncoding");
  h.etag = textOf(o, "etag");
  h.last_modified = textOf(o, "lastModified");
  h.cache_control = textOf(o, "cacheControl");
  if (const boost::json::value* size = o.if_contains("size")) {
    if (!size->is_int64()) return wrong;
    h.size = size->as_int64();
  }
  if (o.contains("storedAt")) {
    QUARNEL_ASSIGN_OR_RETURN(const base::Rfc3339Time at, base::ParseRfc3339(textOf(o, "storedAt")));
    h.stored_at = at.at;
  }
  return h;
}

// The file owns the descriptor that Store::open handed to it.
KeptFile::~KeptFile() { ::close(fd_); }

// A copy that was not committed leaves nothing behind; after a commit there is no open descriptor
// and this does nothing.
Writing::~Writing() { abandon(); }

bool Writing::createTemp() {
  // mkstemps replaces the six X's in place, so temp_ then holds the real name. The 4 is the length
  // of ".tmp".
  temp_ = store_.path("XXXXXX.tmp");
  fd_ = ::mkstemps(temp_.data(), 4);
  if (fd_ < 0) {
    store_.log_.Warn("a file of the console could not be kept",
                     {{"error", base::SysError("create " + temp_, errno)}});
    return false;
  }
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  // This line holds the place of the heading. commit() writes it again with the final size, and
  // since both are padded to room_ the body never has to move.
  return writeAllAt(fd_, padded(HeadingJson(heading_), room_), 0);
}

// Tells whether the bytes about to be added equal the kept body at the same position. While they
// do, nothing is written to disk.
bool Writing::same(std::string_view bytes) {
  // With a kept body of 100 bytes and 90 matched, 20 more would reach 110, so the new body is
  // longer and cannot be the same.
  if (written_ + static_cast<std::int64_t>(bytes.size()) > kept_size_) return false;
  if (compared_ == nullptr) compared_ = std::make_unique<char[]>(kCompared);
  // The body starts after the heading and its line end: with a room of 200 and 50 bytes matched,
  // reading goes on at 200 + 1 + 50 = 251.
  off_t at = static_cast<off_t>(room_ + 1 + written_);
  while (!bytes.empty()) {
    const ssize_t n = ::pread(kept_fd_, compared_.get(), std::min(bytes.size(), kCompared), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (std::memcmp(bytes.data(), compared_.get(), got) != 0) return false;
    bytes.remove_prefix(got);
    at += n;
  }
  return true;
}

// Leaves the kept file and goes on in a temporary one. The written_ bytes matched so far were not
// stored anywhere new, so they are copied over from the kept body first. On false the caller has
// to call abandon(), as a temporary file may exist.
bool Writing::diverge() {
  const int kept = kept_fd_;
  kept_fd_ = -1;
  const bool copied = createTemp() && copyRange(kept, static_cast<off_t>(room_ + 1), fd_,
                                                static_cast<off_t>(room_ + 1), written_);
  ::close(kept);
  return copied;
}

// Takes the next piece of the body in one of two states: matching a kept file through kept_fd_, or
// writing a temporary one through fd_. It moves from the first to the second at the first
// difference and does not go back.
bool Writing::write(std::string_view bytes) {
  // With neither descriptor open the copy was given up or committed, so later pieces are refused.
  if (fd_ < 0 && kept_fd_ < 0) return false;
  // The check comes before the write, so a body of unknown length is stopped once it would pass
  // the limit. Reaching the limit exactly is allowed.
  if (written_ + static_cast<std::int64_t>(bytes.size()) > store_.limits_.entry) {
    abandon();
    return false;
  }
  if (kept_fd_ >= 0) {
    if (same(bytes)) {
      written_ += static_cast<std::int64_t>(bytes.size());
      return true;
    }
    if (!diverge()) {
      abandon();
      return false;
    }
  }
  if (!writeAllAt(fd_, bytes, static_cast<off_t>(room_ + 1 + written_))) {
    abandon();
    return false;
  }
  written_ += static_cast<std::int64_t>(bytes.size());
  return true;
}

// Can be called more than once: both descriptors are set to -1, which is also what makes write()
// and commit() refuse afterwards.
void Writing::abandon() {
  if (kept_fd_ >= 0) {
    ::close(kept_fd_);
    kept_fd_ = -1;
  }
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

// Ends the copy either by renewing the heading of the identical kept file or by moving the
// temporary file into place. Every failure on the way drops the new copy.
void Writing::commit(std::int64_t expected) {
  if (fd_ < 0 && kept_fd_ < 0) return;
  // A negative `expected` means the length was not announced. Otherwise a body cut short, say 900
  // bytes of 1000, is not kept.
  if (expected >= 0 && expected != written_) return abandon();
  heading_.size = written_;
  const std::string json = HeadingJson(heading_);
  if (json.size() > room_) return abandon();
  const std::string name = FileName(heading_.key, heading_.content_encoding);
  // The size counted against the total is that of the whole file: padded heading, line end and
  // body.
  const std::int64_t size = written_ + static_cast<std::int64_t>(room_) + 1;
  if (kept_fd_ >= 0) {
    if (written_ == kept_size_ && store_.restamp(kept_fd_, name, padded(json, room_), size)) {
      return abandon();  // closes the kept file; there is no temporary one
    }
    // Shorter than the kept body, or that file was replaced meanwhile: a file of its own.
    if (!diverge()) return abandon();
  }
  // The real size is known only now, so the heading at the front is overwritten. The padding keeps
  // its length equal to the first one.
  if (!writeAllAt(fd_, padded(json, room_), 0)) return abandon();
  const int fd = fd_;
  // Cleared before the close, so that the destructor neither closes the descriptor again nor
  // deletes temp_.
  fd_ = -1;
  // A file system may report a failed write only on close, so the file is not installed in that
  // case.
  if (::close(fd) != 0) {
    ::unlink(temp_.c_str());
    return;
  }
  store_.install(temp_, name, size);
}

Store::Store(std::string dir, Limits limits, base::Logger log, base::WallNowFn now)
    : dir_(std::move(dir)),
      limits_(withDefaults(limits)),
      log_(std::move(log)),
      now_(std::move(now)) {}

// The scan thread uses this object through a bare pointer and has to end before any member goes.
// The writer holds a reference to the store and is stopped next.
Store::~Store() {
  if (scan_.joinable()) scan_.join();
  writer_->Stop();
}

// Returns as soon as the folder exists and the writer and scan threads are started; an error comes
// only from making the folder or setting its mode. What goes wrong in the scan shows later, as a
// store that keeps and serves nothing.
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& folder, Limits limits,
                                               base::Logger log, base::WallNowFn now,
                                               StoreHooks hooks) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories leaves the mode of an existing folder alone, so it is set here in either
  // case.
  if (!ec && ::chmod(folder.c_str(), 0700) != 0)
    ec = std::error_code(errno, std::generic_category());
  if (ec) {
    return base::Wrap(base::SysError("mkdir " + folder, ec.value()),
                      "the console's files cannot be kept in " + folder);
  }
  std::shared_ptr<Store> store(
      new Store(folder, limits, std::move(log), now ? std::move(now) : base::WallNow()));
  store->writer_ = std::make_shared<CopyWriter>(*store, std::move(hooks));
  store->writer_->Start();
  // The thread gets a bare pointer. A shared one could make the thread the last owner, and the
  // destructor would then try to join the thread it runs on.
  store->scan_ = std::thread([s = store.get()] { s->prepare(); });
  return store;
}

void Store::WaitReady() const {
  std::unique_lock lock(ready_mu_);
  ready_cv_.wait(lock, [this] { return ready_.load(); });
}

std::pair<std::size_t, std::int64_t> Store::Usage() const {
  base::MutexLock lock(mu_);
  return {files_.size(), total_};
}

// ready_ is set after success and failure alike, so WaitReady returns in both cases. broken_ is
// set before it, and readers that see ready_ also see the final broken_.
void Store::prepare() {
  try {
    scan();
  } catch (const std::exception& e) {
    broken_ = true;
    log_.Error("the console's files could not be looked through; none are kept or served",
               {{"panic", e.what()}});
  }
  {
    // Setting the flag under the mutex keeps a waiter from testing it, missing the notification
    // and then sleeping for good.
    std::lock_guard lock(ready_mu_);
    ready_.store(true, std::memory_order_release);
  }
  ready_cv_.notify_all();
}

// Rebuilds the index from the folder, with the modification time standing in for the last use,
// then trims in case the limits have become smaller since.
void Store::scan() {
  if (base::Status closed = secret::RestrictDir(dir_); !closed.Ok()) {
    broken_ = true;
    log_.Error("the console's files cannot be closed to other accounts; none are kept or served",
               {{"directory", dir_}, {"error", closed.Err()}});
    return;
  }
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    broken_ = true;
    log_.Error("the console's files cannot be listed; none are kept or served",
               {{"directory", dir_}, {"error", base::SysError("open " + dir_, errno)}});
    return;
  }
  // The names are read in full first, so that files are not deleted while the folder is still
  // being listed.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) names.emplace_back(entry->d_name);
  ::closedir(d);
  base::MutexLock lock(mu_);
  for (const std::string& name : names) {
    // A name that is already indexed is skipped, as adding its size again would make total_ too
    // large.
    if (name.ends_with(".kept") && !files_.contains(name)) {
      struct stat st {};
      // A symbolic link is looked at as itself and so is no regular file, which keeps it out of
      // the index.
      if (::fstatat(AT_FDCWD, path(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        files_[name] = Kept{st.st_size, mtimeOf(st)};
        total_ += st.st_size;
      }
    } else if (name.ends_with(".tmp")) {
      ::unlink(path(name).c_str());
    }
  }
  trim();
}

// The caller holds mu_. The file is deleted even when the index does not know it, which matters
// for a damaged file found before the scan has reached it.
void Store::drop(const std::string& name) {
  if (auto it = files_.find(name); it != files_.end()) {
    total_ -= it->second.size;
    files_.erase(it);
  }
  ::unlink(path(name).c_str());
}

bool Store::withinLimits() const {
  return total_ <= limits_.total && static_cast<std::int64_t>(files_.size()) <= limits_.files;
}

// Drops the files used longest ago until both limits hold. The caller holds mu_.
void Store::trim() {
  if (withinLimits()) return;
  // The order is a copy of names and times, because drop() erases from files_ while the loop runs.
  // Equal times fall back to the name.
  std::vector<std::pair<base::WallTime, std::string>> order;
  order.reserve(files_.size());
  for (const auto& [name, kept] : files_) order.emplace_back(kept.at, name);
  std::sort(order.begin(), order.end());
  for (const auto& entry : order) {
    if (withinLimits()) break;
    drop(entry.second);
  }
}

// Notes a use in the index and on the file, so that the order of last use survives a restart. A
// file not yet indexed is stamped without the check on how recent the last stamp is.
void Store::used(const std::string& name) {
  {
    base::MutexLock lock(mu_);
    if (auto it = files_.find(name); it != files_.end()) {
      const base::WallTime now = now_();
      if (now - it->second.at < kUseGrain) return;
      it->second.at = now;
    }
  }
  ::utimensat(AT_FDCWD, path(name).c_str(), nullptr, 0);
}

// Marks the copies of a key in all encodings as used. The names are gathered under mu_ and the
// lock is released first, because used() takes it again.
void Store::refresh(std::string_view key) {
  std::vector<std::string> names;
  {
    base::MutexLock lock(mu_);
    for (std::string_view encoding : {"", "br", "zstd", "gzip", "deflate"}) {
      std::string name = FileName(key, encoding);
      if (files_.contains(name)) names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) used(name);
}

// Takes the tag of the first readable copy, the unencoded one before the others. No copy gives
// nullopt, while a copy without a tag gives an empty string.
std::optional<std::string> Store::etag(std::string_view key) {
  for (std::string_view encoding : {"", "br", "zstd", "gzip", "deflate"}) {
    if (std::unique_ptr<KeptFile> file = open(key, encoding)) {
      std::string tag = file->Head().etag;
      // W/"v1" becomes "v1", so a weak tag and a strong one with the same value compare equal.
      if (tag.starts_with("W/")) tag.erase(0, 2);
      return tag;
    }
  }
  return std::nullopt;
}

// Returns the first line with its line end, or an empty string if there is none within kMaxRoom +
// 1 bytes. line_mu_ keeps a reader from seeing a heading that restamp has half written.
std::string Store::readLine(int fd) {
  char line[kMaxRoom + 1];
  ssize_t got = 0;
  base::MutexLock lock(line_mu_);
  while (got < static_cast<ssize_t>(sizeof line)) {
    const ssize_t n = ::pread(fd, line + got, sizeof line - static_cast<std::size_t>(got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  const std::string_view read(line, static_cast<std::size_t>(got));
  const std::size_t end = read.find('\n');
  return end == std::string_view::npos ? std::string() : std::string(read.substr(0, end + 1));
}

// Opens a copy and checks it against its own heading before handing it out. It works during the
// scan too, since it goes to the file and not to the index.
std::unique_ptr<KeptFile> Store::open(std::string_view key, std::string_view encoding) {
  if (ready_.load(std::memory_order_acquire) && broken_) return nullptr;
  const std::string name = FileName(key, encoding);
  const int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // A file that fails a check is closed and deleted, so the next request does not stumble over it
  // again. drop() needs mu_, which is not held up to here.
  const auto bad = [&]() -> std::unique_ptr<KeptFile> {
    ::close(fd);
    base::MutexLock lock(mu_);
    drop(name);
    return nullptr;
  };
  const std::string line = readLine(fd);
  if (line.empty()) return bad();
  base::Result<Heading> heading = ParseHeading(std::string_view(line).substr(0, line.size() - 1));
  struct stat st {};
  // The name is only a hash, so key and encoding are compared in full. The size has to fit
  // exactly: a line of 201 bytes and a size of 1000 require a file of 1201, which catches one cut
  // short.
  if (!heading.Ok() || heading->key != key || heading->content_encoding != encoding ||
      heading->size < 0 || ::fstat(fd, &st) != 0 ||
      st.st_size != static_cast<off_t>(line.size()) + heading->size) {
    return bad();
  }
  return std::make_unique<KeptFile>(fd, static_cast<std::int64_t>(line.size()),
                                    std::move(heading).Value(), name);
}

// Before the scan is done the index is incomplete, so the file itself is opened and checked.
// Afterwards the index alone answers, without touching the disk.
bool Store::holds(std::string_view key, std::string_view encoding) {
  if (!ready_.load(std::memory_order_acquire)) return open(key, encoding) != nullptr;
  if (broken_) return false;
  const std::string name = FileName(key, encoding);
  base::MutexLock lock(mu_);
  return files_.contains(name);
}

std::unique_ptr<Copy> Store::copy(Heading heading) {
  if (!writable()) return nullptr;
  return writer_->Begin(std::move(heading));
}

// Starts a copy, either compared with a kept file whose heading agrees or written to a temporary
// one. Null means that nothing will be kept.
std::unique_ptr<Writing> Store::begin(Heading heading) {
  if (!writable()) return nullptr;
  heading.size = 0;
  // The heading stores whole seconds, so the fraction is cut here and the value equals the one
  // read back later.
  heading.stored_at = std::chrono::floor<std::chrono::seconds>(now_());
  // Measured with size "0", one digit. A 64-bit size has at most 19 digits, so it needs 18 more,
  // within the 24 spare.
  const std::size_t room = HeadingJson(heading).size() + kRoomSpare;
  if (room > kMaxRoom) return nullptr;
  const std::optional<std::pair<int, std::int64_t>> kept = openSame(heading, room);
  std::unique_ptr<Writing> w(new Writing(*this, std::move(heading), room));
  if (kept) {
    w->kept_fd_ = kept->first;
    w->kept_size_ = kept->second;
    return w;
  }
  if (!w->createTemp()) return nullptr;  // abandoned as it goes
  return w;
}

// Finds a kept file whose heading differs from the new one in size and time at most, and whose
// room is equal, so that its heading can be overwritten in place. The caller owns the returned
// descriptor, opened for writing because restamp() uses it.
std::optional<std::pair<int, std::int64_t>> Store::openSame(const Heading& h, std::size_t room) {
  const int fd = ::open(path(FileName(h.key, h.content_encoding)).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::string line = readLine(fd);
  base::Result<Heading> kept = line.size() == room + 1
                                   ? ParseHeading(std::string_view(line).substr(0, room))
                                   : base::Result<Heading>(base::Error("no room alike"));
  struct stat st {};
  if (kept.Ok() && kept->size >= 0 && ::fstat(fd, &st) == 0 &&
      st.st_size == static_cast<off_t>(room + 1) + kept->size) {
    // Size and time are taken from the kept heading before comparing, as the new size is not known
    // yet and the time is expected to differ.
    Heading alike = h;
    alike.size = kept->size;
    alike.stored_at = kept->stored_at;
    if (*kept == alike) return std::make_pair(fd, kept->size);
  }
  ::close(fd);
  return std::nullopt;
}

// Renews the heading of a kept file whose body turned out the same. False means the name now
// belongs to another file and the caller has to write its own; true means the matter is closed,
// even if the copy was lost.
bool Store::restamp(int fd, const std::string& name, const std::string& line,
                    std::int64_t size) {
  base::MutexLock lock(mu_);
  struct stat named {};
  struct stat held {};
  // Device and inode tell whether the descriptor still is the file under that name. After a
  // replacement the new heading would go into a deleted file.
  if (::stat(path(name).c_str(), &named) != 0 || ::fstat(fd, &held) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return false;
  }
  bool written = false;
  {
    // mu_ is already held, so the order is mu_ first and line_mu_ second. Code that takes both has
    // to keep to it, or two threads could block each other.
    base::MutexLock line_lock(line_mu_);
    written = writeAllAt(fd, line, 0);
  }
  if (!written) {
    drop(name);  // a heading written in part: the copy is lost, as after a failed move
    return true;
  }
  index(name, size);
  return true;
}

// Enters a new or replaced file as used just now. The old size is taken off first: a total of 1000
// with a file going from 300 to 350 becomes 1050. The caller holds mu_.
void Store::index(const std::string& name, std::int64_t size) {
  if (auto it = files_.find(name); it != files_.end()) total_ -= it->second.size;
  files_[name] = Kept{size, now_()};
  total_ += size;
  trim();
}

// Moves a finished temporary file to its final name and indexes it under one lock, so the index
// and the folder change together for others that take mu_. With no older file to trade places
// with, the exchange fails and the plain rename does the work.
void Store::install(const std::string& temp, const std::string& name, std::int64_t size) {
  base::MutexLock lock(mu_);
  const std::string final_path = path(name);
  // A copy that replaces an older one trades places with it, and the older one is deleted:
  // readers see one whole file or the other, as with a rename over it, without the flush that
  // some file systems start for a file renamed over another.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temp.c_str());
  } else if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    // Neither move worked, so an older copy keeps its place and its index entry still holds.
    return;
  }
  index(name, size);
}

}  // namespace quarnel::console
