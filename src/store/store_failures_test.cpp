// When the file or its disk fails: a disk that fills up, the log's size after checkpoints, an
// empty file taken as a new store, and failures of the file named with the operation.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "base/sys_error.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"
#include "support/log_lines.h"

namespace quarnel::store {
namespace {

using base::Context;
using namespace testing;  // the store's test support
using quarnel::testing::LogLines;
using quarnel::testing::TempDir;

constexpr std::string_view kErrorLevel = " level=ERROR ";

class FailuresTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open(const std::string& path) {
    auto opened = Open(ctx_, path, {.log = base::Logger(lines_), .now = clock_.Fn()});
    EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
    return opened.Ok() ? std::move(opened).Value() : nullptr;
  }

  // Runs `body` on a thread of its own that has a mount namespace of its own, in which a
  // tmpfs of `bytes` is mounted over `dir`: a small disk that nothing else sees, gone with
  // the thread. Answers why not when this machine does not allow it.
  static std::string onSmallDisk(const std::filesystem::path& dir, std::size_t bytes,
                                 const std::function<void()>& body) {
    std::string refused;
    std::thread disk([&] {
      if (::unshare(CLONE_NEWNS) != 0) {
        refused = "unshare: " + base::SysReason(errno);
        return;
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", dir.c_str(), "tmpfs", 0, fmt::format("size={}", bytes).c_str()) != 0) {
        refused = "mount: " + base::SysReason(errno);
        return;
      }
      body();
      ::umount2(dir.c_str(), MNT_DETACH);
    });
    disk.join();
    return refused;
  }

  // A value of n bytes that differs from the one before.
  Bytes value(std::size_t n) {
    ++written_;
    return Bytes(n, static_cast<std::uint8_t>(written_));
  }

  TempDir dir_;
  FakeClock clock_;
  Context ctx_ = Context::Background();
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  int written_ = 0;
};

// The log grows with every write until SQLite empties it at about 4 MiB; on a smaller disk it
// fills the disk first, and then only emptying it makes room again.
TEST_F(FailuresTest, LogThatFillsASmallDiskIsEmptiedAndTheWriteTriedAgain) {
  const std::filesystem::path disk = dir_.Path() / "disk";
  std::filesystem::create_directory(disk);
  const std::string file = (disk / "bridge.db").string();
  int written = 0;
  std::string refused = onSmallDisk(disk, 512 * 1024, [&] {
    // A store that has held the setting before: the file has its pages, and the log holds
    // new versions of them.
    {
      auto store = open(file);
      ASSERT_NE(store, nullptr);
      ASSERT_TRUE(store->Settings().SetSettings(ctx_, {{"peers.heard", value(16 * 1024)}}).Ok());
      ASSERT_TRUE(store->Close().Ok());
    }
    auto store = open(file);
    ASSERT_NE(store, nullptr);
    for (; written < 100; ++written) {
      base::Status set = store->Settings().SetSettings(ctx_, {{"peers.heard", value(16 * 1024)}});
      ASSERT_TRUE(set.Ok()) << "write " << written << ": " << set.Text();
    }
    auto held = store->Settings().Setting(ctx_, "peers.heard");
    ASSERT_TRUE(held.Ok() && held->has_value());
    EXPECT_EQ(**held, Bytes(16 * 1024, static_cast<std::uint8_t>(written_)));
    EXPECT_TRUE(store->Close().Ok());
  });
  if (!refused.empty()) GTEST_SKIP() << "no small disk to be had: " << refused;
  EXPECT_EQ(written, 100);
  // Told each time the disk was found full, with the folder and the room left.
  const std::vector<std::string> errors = lines_->With(kErrorLevel);
  ASSERT_FALSE(errors.empty());
  for (const std::string& line : errors) {
    EXPECT_NE(line.find("msg=\"the disk of the data folder is full: the store emptied its log of "
                        "writes and tries once more\" folder=" +
                        disk.string() + " free_bytes="),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("error=\"database or disk is full\""), std::string::npos) << line;
  }
}

// A disk that other files fill: the write fails, named, and is told of once; once there is room
// again, writing works again.
TEST_F(FailuresTest, FullDiskIsToldOnceAndWritingWorksOnceThereIsRoom) {
  const std::filesystem::path disk = dir_.Path() / "disk";
  std::filesystem::create_directory(disk);
  const std::string file = (disk / "bridge.db").string();
  std::string refused = onSmallDisk(disk, 512 * 1024, [&] {
    auto store = open(file);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->Settings().SetSettings(ctx_, {{"bridge.enabled", {'1'}}}).Ok());
    {
      std::FILE* filler = std::fopen((disk / "filler").c_str(), "wb");
      ASSERT_NE(filler, nullptr);
      const std::vector<char> block(4096, 'f');
      while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
             std::fflush(filler) == 0) {
      }
      std::fclose(filler);
    }
    for (int i = 0; i < 3; ++i) {
      base::Status set = store->Settings().SetSettings(ctx_, {{"peers.heard", value(64 * 1024)}});
      ASSERT_FALSE(set.Ok());
      EXPECT_EQ(set.Text(), "SetSettings in store " + file + ": database or disk is full");
    }
    EXPECT_EQ(lines_->With(kErrorLevel).size(), 1u);
    std::filesystem::remove(disk / "filler");
    base::Status set = store->Settings().SetSettings(ctx_, {{"peers.heard", value(64 * 1024)}});
    EXPECT_TRUE(set.Ok()) << set.Text();
    EXPECT_TRUE(store->Close().Ok());
  });
  if (!refused.empty()) GTEST_SKIP() << "no small disk to be had: " << refused;
  EXPECT_EQ(lines_->With(kErrorLevel).size(), 1u);
}

// A long transaction grows the log far past the size at which it is emptied; once emptied, the
// log's file is cut back instead of keeping that size for good.
TEST_F(FailuresTest, LogIsCutBackAfterALongTransaction) {
  const std::string file = dir_.File("bridge.db");
  auto store = open(file);
  ASSERT_NE(store, nullptr);
  SettingMap many;
  for (int i = 0; i < 40; ++i) many.emplace(fmt::format("peers.x{}", i), value(256 * 1024));
  ASSERT_TRUE(store->Settings().SetSettings(ctx_, many).Ok());
  const std::string log = file + "-wal";
  ASSERT_GT(std::filesystem::file_size(log), 10u << 20);
  ASSERT_TRUE(store->Settings().SetSettings(ctx_, {{"bridge.enabled", {'1'}}}).Ok());
  EXPECT_LE(std::filesystem::file_size(log), 4u << 20);
}

TEST_F(FailuresTest, EmptyFileIsStartedAnewAndTold) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> make;
    bool told;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, false},
      {"empty", [](const std::string& file) { std::ofstream(file).close(); }, true},
      {"a store",
       [this](const std::string& file) {
         auto store = open(file);
         ASSERT_NE(store, nullptr);
         ASSERT_TRUE(store->Settings().SetSettings(ctx_, {{"bridge.id", {'b'}}}).Ok());
         ASSERT_TRUE(store->Close().Ok());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.File("bridge.db");
    c.make(file);
    lines_ = std::make_shared<LogLines>();
    auto store = open(file);
    ASSERT_NE(store, nullptr);
    const std::vector<std::string> errors = lines_->With(kErrorLevel);
    if (!c.told) {
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("msg=\"an empty store file was found and started anew: the print "
                             "spool and the pairing it held are gone\" file=" +
                             file),
              std::string::npos)
        << errors[0];
    ASSERT_TRUE(store->Close().Ok());
    auto conn = RawConnection(file);
    EXPECT_EQ(QueryInt(*conn, "PRAGMA user_version"), kSchemaVersion);
  }
}

// The root page of print_job overwritten with bytes that are no page.
bool damageSpool(const std::string& file) {
  std::int64_t root = 0;
  {
    auto conn = RawConnection(file);
    root = QueryInt(*conn, "SELECT rootpage FROM sqlite_schema WHERE name = 'print_job'");
    EXPECT_TRUE(conn->Close().Ok());
  }
  EXPECT_GT(root, 1);
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp((root - 1) * 4096);
  const std::string junk(4096, '\x5a');
  out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  return root > 1 && out.good();
}

// The file made one that not even root may write (chattr +i), or writable again.
bool setImmutable(const std::string& file, bool immutable) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (set) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return set;
}

// While set, writing a file fails as a disk that fails writes does.
class NoWrites {
 public:
  NoWrites() {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = before_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoWrites() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit before_{};
  void (*old_signal_)(int) = nullptr;
};

TEST_F(FailuresTest, FailuresOfTheFileNameItAndTheOperation) {
  struct Case {
    std::string name;
    // Damages the closed file before the store opens it; false when this file system cannot.
    std::function<bool(const std::string& file)> before_open;
    // Runs the operation, once the file is damaged meanwhile, and answers its failure.
    std::function<base::Status(Store& store, const std::string& file)> fail;
    std::string want;  // "<operation> in store <file>: ..."
    std::function<void(const std::string& file)> after = nullptr;
  };
  const std::vector<Case> cases = {
      {"damaged", damageSpool,
       [&](Store& store, const std::string&) {
         return store.Spool().Accept(ctx_, {"k", "p1", "j1", 1, {1}}).AsStatus();
       },
       "Accept in store {}: database disk image is malformed"},
      {"read-only", [](const std::string& file) { return setImmutable(file, true); },
       [&](Store& store, const std::string&) { return store.Printing().Begin(ctx_, "k"); },
       "Begin in store {}: attempt to write a readonly database",
       [](const std::string& file) { setImmutable(file, false); }},
      {"failing writes", nullptr,
       [&](Store& store, const std::string&) {
         NoWrites no_writes;
         return store.Printing().Failed(ctx_, "k", "out of paper", true);
       },
       "Failed in store {}: disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.File("bridge.db");
    {
      auto store = open(file);
      ASSERT_NE(store, nullptr);
      ASSERT_TRUE(store->Spool().Accept(ctx_, {"k", "p1", "j1", 1, {1}}).Ok());
      ASSERT_TRUE(store->Close().Ok());
    }
    if (c.before_open && !c.before_open(file)) {
      std::fprintf(stderr, "case %s left out: this file system cannot have it\n", c.name.c_str());
      continue;
    }
    auto store = open(file);
    if (store != nullptr) {
      base::Status failed = c.fail(*store, file);
      EXPECT_FALSE(failed.Ok());
      EXPECT_EQ(failed.Text(), fmt::format(fmt::runtime(c.want), file));
      (void)store->Close();
    }
    if (c.after) c.after(file);
  }
  // Failures of the operations themselves stay as they were.
  auto store = open(dir_.File("bridge.db"));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Printing().Begin(ctx_, "unknown").Text(),
            "spool: job is not in the expected state: unknown");
}

}  // namespace
}  // namespace quarnel::store
