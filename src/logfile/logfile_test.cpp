/*
 * Tests the size-rotated log file on real files in a temporary folder. Each test lays down files
 * of known size, opens the log with a small limit, writes, and then reads back the current file
 * and its numbered older ones. Covered are the exact limit, the shifting of older files, keeping
 * none, recovery when the new file cannot be begun, and writing after Close.
 */
#include "logfile/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace quarnel::logfile {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFile;
using quarnel::testing::TempDir;

class LogFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.File("bridge.log"); }
  std::unique_ptr<File> open(std::int64_t max, int keep = 3) {
    auto f = File::Open(path(), max, keep);
    EXPECT_TRUE(f.Ok()) << f.Err().Text();
    return std::move(f).Value();
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_.File(name)) << text;
  }
  std::string read(const std::string& name) const { return ReadFile(dir_.File(name)); }

  TempDir dir_{"logfile"};
};

TEST_F(LogFileTest, RotatesOnlyPastTheLimit) {
  struct Case {
    std::string name;
    std::size_t present;  // bytes in the file before
    std::size_t write;
    bool rotated;
  };
  // Rotation needs a non-empty file and a sum above the limit of 100: 20 + 80 = 100 stays, 20 + 81
  // = 101 rotates, and 0 + 250 is written whole because the file is empty.
  const Case cases[] = {
      {"ends exactly at the limit", 20, 80, false},
      {"one byte past it", 20, 81, true},
      {"an empty file takes more than the limit whole", 0, 250, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rotated case leaves bridge.log.1 behind, which would fail the check for its absence in the
    // next one.
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    put("bridge.log", std::string(c.present, 'o'));
    auto f = open(100);
    auto n = f->Write(std::string(c.write, 'n'));
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    EXPECT_EQ(*n, c.write);
    if (c.rotated) {
      EXPECT_EQ(read("bridge.log.1"), std::string(c.present, 'o'));
      EXPECT_EQ(read("bridge.log"), std::string(c.write, 'n'));
    } else {
      EXPECT_FALSE(fs::exists(dir_.Path() / "bridge.log.1"));
      EXPECT_EQ(read("bridge.log"), std::string(c.present, 'o') + std::string(c.write, 'n'));
    }
  }
  // After the large write, the next one rotates.
  auto f = open(100);
  // This relies on the 250-byte case being the last in the table. The new File takes its size from
  // the disk, so 250 + 1 is past 100 and the single byte rotates.
  ASSERT_TRUE(f->Write("x").Ok());
  EXPECT_EQ(read("bridge.log.1"), std::string(250, 'n'));
  EXPECT_EQ(read("bridge.log"), "x");
}

TEST_F(LogFileTest, ShiftsTheOlderFilesAndDropsTheOldest) {
  put("bridge.log.1", "one");
  put("bridge.log.2", "two");
  put("bridge.log.3", "three");
  put("bridge.log", "current");
  auto f = open(10);
  // 7 bytes present and 9 new make 16, past the limit of 10. File 3 is deleted first, then 2
  // becomes 3, 1 becomes 2 and the current file becomes 1.
  ASSERT_TRUE(f->Write("next line").Ok());
  EXPECT_EQ(read("bridge.log"), "next line");
  EXPECT_EQ(read("bridge.log.1"), "current");
  EXPECT_EQ(read("bridge.log.2"), "one");
  EXPECT_EQ(read("bridge.log.3"), "two");
  EXPECT_FALSE(fs::exists(dir_.Path() / "bridge.log.4"));
  // The mode is that of the file begun by the rotation, since the one written by put has moved to
  // bridge.log.1.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, KeepingNoneRemovesTheFullFile) {
  put("bridge.log", "current");
  auto f = open(10, 0);
  ASSERT_TRUE(f->Write("next line").Ok());
  EXPECT_EQ(read("bridge.log"), "next line");
  EXPECT_FALSE(fs::exists(dir_.Path() / "bridge.log.1"));
}

TEST_F(LogFileTest, OpensAgainAfterAFailedReopen) {
  const fs::path folder = dir_.Path() / "logs";
  fs::create_directories(folder);
  auto opened = File::Open((folder / "bridge.log").string(), 10, 3);
  ASSERT_TRUE(opened.Ok());
  std::unique_ptr<File> f = std::move(opened).Value();
  // These 10 bytes fill the file exactly, so the next write must rotate.
  ASSERT_TRUE(f->Write("first line").Ok());
  fs::remove_all(folder);  // the new file cannot be begun
  EXPECT_FALSE(f->Write("lost line").Ok());
  EXPECT_FALSE(f->Write("lost too").Ok());
  fs::create_directories(folder);  // the failure passes
  // The 11 bytes exceed the limit of 10, but the reopened file is new and empty, so they are
  // written without a rotation.
  auto n = f->Write("back again\n");
  ASSERT_TRUE(n.Ok()) << n.Err().Text();
  EXPECT_EQ(ReadFile(folder / "bridge.log"), "back again\n");
}

TEST_F(LogFileTest, CloseEndsWriting) {
  auto f = open(100);
  ASSERT_TRUE(f->Write("a\n").Ok());
  EXPECT_TRUE(f->Close().Ok());
  EXPECT_TRUE(f->Close().Ok());
  // The closed state is checked before any attempt to reopen, so a closed log does not come back
  // to life as one after a failed rotation does.
  auto n = f->Write("b\n");
  ASSERT_FALSE(n.Ok());
  EXPECT_EQ(n.Err().Text(), "the log file is closed");
  EXPECT_EQ(read("bridge.log"), "a\n");
}

}  // namespace
}  // namespace quarnel::logfile
