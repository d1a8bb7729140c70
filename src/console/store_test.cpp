/*
 * Runs the store on a real temporary folder and checks what it leaves there: file bytes, names,
 * inodes and sizes, next to what the store itself reports. Most copies go through `begin`, `write`
 * and `commit` on the test's own thread, so a file can be examined as soon as `commit` returns;
 * one test uses `copy`, whose disk work happens on the writer thread and has to be waited for. The
 * tests share a fixture with the folder, the captured log lines and a clock moved by hand, on
 * which stored times and the order of eviction depend. A store must have ended its scan before
 * anything can be kept, so each test waits for that first.
 */
#include "console/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/time_text.h"
#include "console/internal/rules.h"
#include "console/testing/held_disk.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace quarnel::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The damaged-file test searches a kept file for the `app.js` in this key and alters it, so the
// text must stay part of the key.
constexpr const char* kKey = "https://shop.example /app.js";

// A store on a fresh folder whose clock the test moves.
class StoreTest : public ::testing::Test {
 protected:
  // Every call uses the same folder, so calling it again after the first store is destroyed acts
  // as a restart over the files left there. The clock lambda holds `this`: a store must be gone
  // before the fixture is.
  std::shared_ptr<Store> Open(Limits limits = {}) {
    auto store =
        OpenStore(dir_.File("console"), limits, testing::LoggerTo(lines_), [this] { return now_; });
    // EXPECT and not ASSERT, because the fatal macros return without a value and this function has
    // one to return.
    EXPECT_TRUE(store.Ok()) << store.Err().Text();
    (*store)->WaitReady();
    // The scan is over here, so `begin` no longer answers none for want of an index.
    return *store;
  }
  // Keeps `body` under `key` (and `encoding`), declaring its length.
  static void Keep(Store& store, std::string key, std::string_view body,
                   std::string encoding = "") {
    // The size and stored time stay unset: the store fills them in itself.
    Heading h;
    h.key = std::move(key);
    h.content_encoding = std::move(encoding);
    std::unique_ptr<Writing> w = store.begin(h);
    // A fatal failure here leaves only `Keep`; the calling test goes on.
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->write(body));
    w->commit(static_cast<std::int64_t>(body.size()));
  }
  std::string Path(std::string_view key, std::string_view encoding = "") const {
    return dir_.File("console/" + FileName(key, encoding));
  }
  // Lists whatever is in the folder, temporary files included, so that a leftover shows up in the
  // count. Sorted because a directory iterator gives no fixed order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.File("console"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_{"console-store-test"};
  std::shared_ptr<testing::LogLines> lines_ = std::make_shared<testing::LogLines>();
  // Read afresh at each call of the store's clock, so assigning to it moves time for an open
  // store. It is a whole second, which lets it equal a `stored_at` exactly.
  base::WallTime now_ = *base::ParseHttpDate("Tue, 15 Dec 2026 10:00:00 GMT");
};

TEST_F(StoreTest, AKeptFileIsAPaddedHeadingThenTheBody) {
  auto store = Open();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("console").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The size of 0 and the empty time are placeholders; below, the heading read back has 8 and
  // `now_` in their place.
  Heading h{kKey,
            "text/javascript",
            "gzip",
            "W/\"v1\"",
            "Sun, 06 Nov 1994 08:49:37 GMT",
            "public, max-age=60",
            0,
            {}};
  std::unique_ptr<Writing> w = store->begin(h);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->write("GZ"));
  ASSERT_TRUE(w->write("-BYTES"));
  w->commit(8);

  const std::string file = testing::ReadFile(Path(kKey, "gzip"));
  // The heading's text with size 0 fixes the room of the line: this length plus 24. The size can
  // grow from one digit to 19 at most, which the 24 spare bytes take in, so the body's offset can
  // be set before its length is known.
  const std::string zero =
      R"({"key":"https://shop.example /app.js","contentType":"text/javascript",)"
      R"("contentEncoding":"gzip","etag":"W/\"v1\"","lastModified":"Sun, 06 Nov 1994 08:49:37 GMT",)"
      R"("cacheControl":"public, max-age=60","size":0,"storedAt":"2026-12-15T10:00:00Z"})";
  std::string line = zero;
  line.replace(line.find("\"size\":0"), 8, "\"size\":8");
  // Here 0 becomes 8, still one digit, so all 24 bytes remain as spaces. The line end follows
  // them, which puts the body at `zero.size() + 25`.
  EXPECT_EQ(file, line + std::string(zero.size() + 24 - line.size(), ' ') + "\nGZ-BYTES");

  std::unique_ptr<KeptFile> kept = store->open(kKey, "gzip");
  ASSERT_NE(kept, nullptr);
  h.size = 8;
  h.stored_at = now_;
  EXPECT_EQ(kept->Head(), h);
  EXPECT_EQ(kept->BodyOffset(), static_cast<std::int64_t>(zero.size() + 25));
  EXPECT_EQ(store->etag(kKey).value_or("none"), "\"v1\"");
  // The encoding is part of a copy's identity: a gzip copy is not given to a request for the plain
  // body.
  EXPECT_EQ(store->open(kKey, ""), nullptr);
  EXPECT_EQ(store->Usage(), std::make_pair(std::size_t{1}, static_cast<std::int64_t>(file.size())));
}

TEST_F(StoreTest, OnlyAWholeBodyOfTheDeclaredLengthIsKept) {
  auto store = Open({.entry = 10});
  // With an entry limit of 10, ten bytes still fit and the eleventh stops the copy. An empty body
  // with a declared length of 0 is a whole body and is kept; 8 bytes against a declared 10 or 4
  // are not.
  const struct {
    const char* what;
    std::vector<std::string> writes;
    std::int64_t expected;
    bool kept;
  } cases[] = {
      {"declared and whole", {"0123456789"}, 10, true},
      {"unknown length", {"01234"}, -1, true},
      {"empty", {}, 0, true},
      {"shorter than declared", {"01234567"}, 10, false},
      {"longer than declared", {"0123", "4567"}, 4, false},
      {"past the entry limit", {"0123456789", "x"}, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("https://shop.example /") + c.what;
    std::unique_ptr<Writing> w = store->begin(Heading{.key = key});
    ASSERT_NE(w, nullptr);
    // The result is not checked, since the last case's second write returns false. `commit` is
    // then called on a stopped copy and must keep nothing.
    for (const std::string& piece : c.writes) w->write(piece);
    w->commit(c.expected);
    EXPECT_EQ(store->open(key, "") != nullptr, c.kept);
  }
  // A copy dropped before its end leaves nothing behind either.
  store->begin(Heading{.key = "https://shop.example /abandoned"})->write("abc");
  for (const std::string& name : Names()) EXPECT_THAT(name, ::testing::EndsWith(".kept"));
  // The first three cases, and neither a refused nor an abandoned copy.
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(StoreTest, ACopyTheDiskCannotKeepUpWithIsDroppedWholeAndNeverHoldsTheCaller) {
  // The disk stays held until every piece is handed over: a caller that waited for the disk
  // would never get there.
  testing::HeldDisk disk;
  // `disk` is declared before the store, so it is destroyed after it: the store's writer may use
  // the hooks until it has stopped.
  disk.Hold();
  auto opened = OpenStore(
      dir_.File("console"), {}, testing::LoggerTo(lines_), [this] { return now_; }, disk.Hooks());
  ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
  std::shared_ptr<Store> store = *opened;
  store->WaitReady();
  const struct {
    const char* what;
    std::size_t bytes;
    bool kept;
  } cases[] = {
      {"as much as the queue holds", kCopyQueued, true},
      {"one byte more", kCopyQueued + 1, false},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.bytes, '\0');
    // The pattern repeats every 23 bytes, and 65536 leaves 9 over, so the first piece starts with
    // `a` and the second with `j`. A piece lost or written in the wrong place therefore changes
    // the body.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    std::unique_ptr<Copy> copy = store->copy(Heading{.key = std::string(kKey) + c.what});
    ASSERT_NE(copy, nullptr);
    bool taken = true;
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      // `taken` ends up with the answer to the last piece, the one that brings the body to its
      // full length. Each piece is a string of its own, so `body` can be moved away afterwards.
      taken = copy->Add(std::make_shared<const std::string>(body.substr(at, 65536)));
      // True after the fourth piece, 4 * 65536 bytes.
      if (at + 65536 == 256 * 1024) disk.WaitForWriter();  // it has a whole piece to write
    }
    EXPECT_EQ(taken, c.kept);
    EXPECT_FALSE(fs::exists(Path(std::string(kKey) + c.what)));
    // Called for the dropped copy too, which must not bring it back.
    copy->End(static_cast<std::int64_t>(body.size()));
    bodies.push_back(std::move(body));
  }
  disk.Release();
  // The files appear on the writer thread, so looking before this returns would race with it.
  store->WaitWritten();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::unique_ptr<KeptFile> file = store->open(std::string(kKey) + cases[i].what, "");
    ASSERT_EQ(file != nullptr, cases[i].kept);
    if (file == nullptr) continue;
    std::string got(bodies[i].size(), '\0');
    ASSERT_EQ(::pread(file->Fd(), got.data(), got.size(), file->BodyOffset()),
              static_cast<ssize_t>(got.size()));
    // Not EXPECT_EQ, which would print both long bodies on a failure.
    EXPECT_TRUE(got == bodies[i]);
  }
  // A single name also shows that the dropped copy left no temporary file.
  EXPECT_EQ(Names(), std::vector<std::string>{FileName(std::string(kKey) + cases[0].what, "")});
}

// The kept body of `key` as the store reads it back, or "none".
std::string keptBody(Store& store, std::string_view key) {
  // Takes length and offset from the kept heading, so a heading that does not fit its body shows
  // as well: a short read gives "unreadable".
  std::unique_ptr<KeptFile> file = store.open(key, "");
  if (file == nullptr) return "none";
  std::string got(static_cast<std::size_t>(file->Head().size), '\0');
  if (::pread(file->Fd(), got.data(), got.size(), file->BodyOffset()) !=
      static_cast<ssize_t>(got.size())) {
    return "unreadable";
  }
  return got;
}

// Tells a heading written over in place from a replaced file. A temporary file exists beside the
// kept one until it is moved over it, so the two have different inodes; 0 means there is no such
// file.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(StoreTest, AnAnswerThatComesAgainIsKeptAsItCameWhateverWasKeptBefore) {
  auto store = Open();
  const base::WallTime first = now_;
  const base::WallTime again = now_ + std::chrono::hours(1);
  // The first copy is always `0123456789` under tag "a". With `0123` then `4X6789`, the first
  // piece matches and the second does not, so the four matched bytes come from the kept file and
  // the rest from the answer. `01234` matches throughout but ends at 5 of 10 bytes, so it too
  // needs a new file. Another tag means another heading, and nothing is compared. Ten matching
  // bytes with 12 declared are no whole answer: the old copy keeps its old time.
  const struct {
    const char* what;
    std::string etag;
    std::vector<std::string> writes;  // none: the copy is dropped before its end
    std::int64_t expected;
    std::string body;  // what is kept afterwards
    base::WallTime stored;
    bool in_place;  // the same file, only its heading written over
  } cases[] = {
      {"the same body", "\"a\"", {"0123456789"}, 10, "0123456789", again, true},
      {"the same body in other pieces", "\"a\"", {"012", "3456789"}, -1, "0123456789", again,
       true},
      {"a byte other in the middle", "\"a\"", {"0123", "4X6789"}, 10, "01234X6789", again, false},
      {"a byte other at the end", "\"a\"", {"01234", "5678Y"}, 10, "012345678Y", again, false},
      {"longer", "\"a\"", {"0123456789", "AB"}, 12, "0123456789AB", again, false},
      {"shorter", "\"a\"", {"01234"}, 5, "01234", again, false},
      {"the same body under another tag", "\"b\"", {"0123456789"}, 10, "0123456789", again,
       false},
      {"the same body, short of its declared length", "\"a\"", {"0123456789"}, 12, "0123456789",
       first, true},
      {"dropped while the same", "\"a\"", {}, 10, "0123456789", first, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A key for each case, so that no case starts from another's result and the folder ends with
    // one file per case.
    const std::string key = std::string("https://shop.example /") + c.what;
    now_ = first;
    {
      std::unique_ptr<Writing> w = store->begin(Heading{.key = key, .etag = "\"a\""});
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(w->write("0123456789"));
      w->commit(10);
    }
    // Taken before the second copy begins, which may replace the file.
    const ino_t before = inodeOf(Path(key));
    now_ = again;
    {
      std::unique_ptr<Writing> w = store->begin(Heading{.key = key, .etag = c.etag});
      ASSERT_NE(w, nullptr);
      if (c.writes.empty()) {
        w->write("01234");  // then destroyed, before its end
      } else {
        for (const std::string& piece : c.writes) ASSERT_TRUE(w->write(piece));
        w->commit(c.expected);
      }
    }
    EXPECT_EQ(keptBody(*store, key), c.body);
    std::unique_ptr<KeptFile> kept = store->open(key, "");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->Head().stored_at, c.stored);
    // When the second answer was not kept, the tag must still be the first one's, like the time.
    EXPECT_EQ(kept->Head().etag, c.stored == again ? c.etag : "\"a\"");
    EXPECT_EQ(inodeOf(Path(key)) == before, c.in_place);
  }
  // No temporary file is left, and the index counts each file once at its size.
  std::int64_t bytes = 0;
  for (const std::string& name : Names()) {
    EXPECT_THAT(name, ::testing::EndsWith(".kept"));
    bytes += static_cast<std::int64_t>(fs::file_size(dir_.File("console/" + name)));
  }
  EXPECT_EQ(Names().size(), std::size(cases));
  // A replaced file's old size must have left the total, or the sum would exceed the bytes on
  // disk.
  EXPECT_EQ(store->Usage(), std::make_pair(std::size(cases), bytes));
}

TEST_F(StoreTest, ACopyComparedWithAFileReplacedSinceKeepsItsOwnBody) {
  // Two answers for one key are copied at once, both begun while the same body was kept: the
  // first to end keeps another body; the second, the same as the old one, must not write its
  // heading over the newer file.
  auto store = Open();
  Keep(*store, kKey, "0123456789");
  now_ += std::chrono::minutes(1);
  // Both begin while the old file is in place, so both compare with it. An open descriptor still
  // reads that file after another has been moved over its name.
  std::unique_ptr<Writing> same = store->begin(Heading{.key = kKey});
  std::unique_ptr<Writing> other = store->begin(Heading{.key = kKey});
  ASSERT_NE(same, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(same->write("01234"));
  // Differs at the first byte, so this copy gets a temporary file of its own at once.
  ASSERT_TRUE(other->write("abcdefghijklmnop"));
  other->commit(16);
  EXPECT_EQ(keptBody(*store, kKey), "abcdefghijklmnop");
  ASSERT_TRUE(same->write("56789"));
  // All ten bytes matched, but the name now belongs to the 16-byte file. `restamp` refuses to
  // write there, and the body has to become a new file instead.
  same->commit(10);
  EXPECT_EQ(keptBody(*store, kKey), "0123456789");
  EXPECT_EQ(store->Usage(), std::make_pair(std::size_t{1},
                                           static_cast<std::int64_t>(fs::file_size(Path(kKey)))));
}

TEST_F(StoreTest, AHeadingWrittenOverIsReadWholeByAServeMeanwhile) {
  auto store = Open();
  Keep(*store, kKey, "0123456789");
  const base::WallTime first = now_;
  constexpr int kTimes = 200;
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::atomic<int> torn{0};
  // Opens the file over and over while the main thread restamps it. Failures are only counted here
  // and checked after the join.
  std::thread serve([&] {
    while (!done.load()) {
      std::unique_ptr<KeptFile> kept = store->open(kKey, "");
      // A heading that cannot be parsed ends up here, since `open` then gives nothing.
      if (kept == nullptr) {
        missing.fetch_add(1);
        continue;
      }
      // A heading that parses must still carry a time this test could have stored: a whole second
      // from `first` to 200 s after it.
      const base::Duration since = kept->Head().stored_at - first;
      if (since < base::Duration::zero() || since > std::chrono::seconds(kTimes) ||
          since % std::chrono::seconds(1) != base::Duration::zero()) {
        torn.fetch_add(1);
      }
    }
  });
  base::WallTime at = first;
  for (int i = 1; i <= kTimes; ++i) {
    // Every second digit of the time changes now and then: 09 to 10, 59 to 00.
    at += std::chrono::seconds(1);
    {
      now_ = at;  // read by the store on this thread only: `open` does not ask the clock
      std::unique_ptr<Writing> w = store->begin(Heading{.key = kKey});
      ASSERT_NE(w, nullptr);
      // The same body under the same heading each time, so that `commit` writes only the heading
      // over, which is the step under test.
      ASSERT_TRUE(w->write("0123456789"));
      w->commit(10);
    }
  }
  done.store(true);
  serve.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::unique_ptr<KeptFile> kept = store->open(kKey, "");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Head().stored_at, at);
}

TEST_F(StoreTest, AHeadingWithoutRoomKeepsNothing) {
  auto store = Open();
  // The room is the heading's JSON with a zero size and 24 bytes more, 8192 at the most.
  const std::string base = HeadingJson(Heading{.key = "", .stored_at = now_});
  // The letter `k` needs no escape in JSON, so each one adds exactly one byte: `fits` of them make
  // the room 8192, and one more makes it 8193.
  const std::size_t fits = 8192 - 24 - base.size();
  EXPECT_NE(store->begin(Heading{.key = std::string(fits, 'k')}), nullptr);
  EXPECT_EQ(store->begin(Heading{.key = std::string(fits + 1, 'k')}), nullptr);
  // A heading that is too large is refused without a log line.
  EXPECT_EQ(lines_->All(), "");
}

TEST_F(StoreTest, AFileThatDoesNotReadAsItsNamePromisesIsDeleted) {
  auto store = Open();
  Keep(*store, kKey, "0123456789");
  const std::string path = Path(kKey);
  const std::string good = testing::ReadFile(path);
  // `app.jx` is as long as `app.js`, so the heading, its padding and the body still agree; only
  // the key no longer belongs to the file's name.
  const std::string other_key =
      good.substr(0, good.find("app.js")) + "app.jx" + good.substr(good.find("app.js") + 6);
  // The good file declares 10 body bytes, so one byte less or more contradicts its heading. The
  // 9000 spaces are longer than the largest room, 8192, and hold no line end to find.
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"longer", good + "x"},
      {"another key", other_key},
      {"no line end", std::string(9000, ' ')},
      {"not json", "nonsense\n0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(path, std::ios::binary) << c.content; }
    // The file was changed without the store's knowledge, so `open` has to find the damage from
    // the file itself.
    EXPECT_EQ(store->open(kKey, ""), nullptr);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(store->Usage().first, 0u);
}

TEST_F(StoreTest, TheScanIndexesKeptFilesAndDeletesLeftovers) {
  {
    auto store = Open();
    Keep(*store, "https://shop.example /a", "aaaa");
    Keep(*store, "https://shop.example /b", "bb");
  }
  { std::ofstream(dir_.File("console/x.tmp")) << "half"; }
  { std::ofstream(dir_.File("console/notes.txt")) << "mine"; }
  // A directory with the ending of a kept file must not be counted: the index below holds a and b
  // only.
  fs::create_directory(dir_.File("console/sub.kept"));
  auto store = Open();
  EXPECT_EQ(store->Usage().first, 2u);
  EXPECT_FALSE(fs::exists(dir_.File("console/x.tmp")));
  // Only the store's own leftovers are deleted; a file with another ending stays.
  EXPECT_TRUE(fs::exists(dir_.File("console/notes.txt")));
  EXPECT_NE(store->open("https://shop.example /a", ""), nullptr);
}

// Whether a copy is held is told by the index, by key and encoding, as kept, as found by the
// scan, and no more once a file that does not read back has been dropped.
TEST_F(StoreTest, WhatIsHeldIsToldByKeyAndEncoding) {
  const std::string a = "https://shop.example /a";
  const std::string b = "https://shop.example /b";
  // The answers in order: a plain, a gzip, b plain, b gzip, and c, which was never kept.
  const auto held = [&](Store& store) {
    return std::vector<bool>{store.holds(a, ""), store.holds(a, "gzip"), store.holds(b, ""),
                             store.holds(b, "gzip"), store.holds("https://shop.example /c", "")};
  };
  const std::vector<bool> kept = {true, false, false, true, false};
  {
    auto store = Open();
    Keep(*store, a, "aaaa");
    Keep(*store, b, "bb", "gzip");
    EXPECT_EQ(held(*store), kept);
  }
  auto store = Open();
  EXPECT_EQ(held(*store), kept) << "after the scan";
  { std::ofstream(Path(a), std::ios::binary) << "nonsense\naaaa"; }
  // This must come before `holds`: the index learns that the file is damaged only when it is
  // opened.
  EXPECT_EQ(store->open(a, ""), nullptr);
  EXPECT_FALSE(store->holds(a, ""));
}

TEST_F(StoreTest, AFolderThatCannotBeUsedIsLoggedAndKeepsNothing) {
  fs::create_directories(dir_.File("console"));
  // Giving a folder to another account takes root's rights on Linux; without them the test fails
  // here.
  ASSERT_EQ(::chown(dir_.File("console").c_str(), 12345, 12345), 0);  // another account's
  auto store = OpenStore(dir_.File("console"), {}, testing::LoggerTo(lines_));
  // The folder exists, so opening succeeds. The trouble is found by the background scan, hence the
  // wait before the log is read.
  ASSERT_TRUE(store.Ok());
  (*store)->WaitReady();
  EXPECT_EQ(lines_->Count({"level=ERROR",
                           "the console's files cannot be closed to other accounts; none are kept "
                           "or served",
                           "directory="}),
            1);
  EXPECT_EQ((*store)->begin(Heading{.key = kKey}), nullptr);

  { std::ofstream(dir_.File("blocker")) << "a file"; }
  // The parent is a regular file, so the folder cannot be created and `OpenStore` itself fails.
  auto refused = OpenStore(dir_.File("blocker/console"), {}, testing::LoggerTo(lines_));
  ASSERT_FALSE(refused.Ok());
  EXPECT_THAT(refused.Err().Text(), ::testing::StartsWith("the console's files cannot be kept in " +
                                                          dir_.File("blocker/console") + ": "));
}

TEST_F(StoreTest, TheLeastRecentlyUsedGoFirstTiesByName) {
  auto store = Open({.files = 3});
  Keep(*store, "https://shop.example /b", "1");  // b and a at the same instant
  Keep(*store, "https://shop.example /a", "1");
  now_ += std::chrono::seconds(1);
  Keep(*store, "https://shop.example /c", "1");
  now_ += std::chrono::seconds(1);
  // The fourth file passes the limit of 3 and pushes out one of the two oldest.
  Keep(*store, "https://shop.example /d", "1");
  const std::string a = FileName("https://shop.example /a", "");
  const std::string b = FileName("https://shop.example /b", "");
  // Of a and b, the one whose name sorts first went.
  const std::string gone = std::min(a, b);
  EXPECT_FALSE(fs::exists(dir_.File("console/" + gone)));
  EXPECT_TRUE(fs::exists(dir_.File("console/" + std::max(a, b))));

  // A use within 600 s of the last one changes nothing: c still goes before d and e.
  now_ += std::chrono::seconds(300);
  // Counting from the start, c was kept at 1 s and it is now 302 s, so this use is ignored. Had it
  // counted, d, kept at 2 s, would be the one to go when f arrives.
  store->used(FileName("https://shop.example /c", ""));
  Keep(*store, "https://shop.example /e", "1");
  EXPECT_FALSE(fs::exists(dir_.File("console/" + std::max(a, b))));
  now_ += std::chrono::seconds(1);
  Keep(*store, "https://shop.example /f", "1");
  EXPECT_FALSE(fs::exists(Path("https://shop.example /c")));
  // A later use makes d the newest, so e goes before it.
  now_ += std::chrono::seconds(700);
  // Now at 1003 s, d was last used at 2 s, more than 600 s ago, so the use counts. That leaves e,
  // from 302 s, as the oldest when g arrives.
  store->used(FileName("https://shop.example /d", ""));
  Keep(*store, "https://shop.example /g", "1");
  EXPECT_TRUE(fs::exists(Path("https://shop.example /d")));
  EXPECT_FALSE(fs::exists(Path("https://shop.example /e")));
}

TEST_F(StoreTest, StaysWithinItsLimitsAfterFiveThousandFiles) {
  const std::string body(1000, 'x');
  // The byte limit is the one that binds: each file is over 1000 bytes with its heading, so fewer
  // than 2000 fit, well under the default of 4000 files.
  auto store = Open({.total = 2'000'000});
  for (int i = 0; i < 5000; ++i) {
    // Gives each copy an instant of its own, so age and not name decides which goes: f0 first,
    // f4999 last.
    now_ += std::chrono::milliseconds(1);
    Keep(*store, "https://shop.example /f" + std::to_string(i), body);
  }
  const auto [count, bytes] = store->Usage();
  EXPECT_LE(count, 4000u);
  EXPECT_LE(bytes, 2'000'000);
  EXPECT_EQ(Names().size(), count);
  std::int64_t on_disk = 0;
  for (const std::string& name : Names()) on_disk += fs::file_size(dir_.File("console/" + name));
  // Index and folder must agree to the byte after thousands of evictions, as the limits are
  // enforced by the index's total.
  EXPECT_EQ(on_disk, bytes);
  EXPECT_NE(store->open("https://shop.example /f4999", ""), nullptr);
  EXPECT_EQ(store->open("https://shop.example /f0", ""), nullptr);
}

}  // namespace
}  // namespace quarnel::console
