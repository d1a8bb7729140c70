/*
 * Runs the file writers on real files in temporary folders, then reads back content, permission
 * bits and error texts. The replacing writer is tested for what it leaves behind after success and
 * after failure, the creating one for refusing a name that is taken. Some tests change the umask,
 * which belongs to the whole process, and put it back after the write.
 */
#include "base/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "support/temp_dir.h"

namespace quarnel::base {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; after a
    // failed stat the zeroed struct yields mode 0.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Must stay declared before `dir_`, whose initializer reads it.
  const quarnel::testing::TempDir tmp_{"quarnel-base"};
  const fs::path dir_ = tmp_.Path();
};

TEST_F(WriteFileAtomicTest, ReplacesWholeWithTheGivenMode) {
  const fs::path path = dir_ / "update.json";
  // This umask would cut 0644 down to 0600, so finding 0644 shows that the mode was set apart from
  // it.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, std::string_view("first"), 0644).Ok());
  ::umask(old_umask);
  EXPECT_EQ(read(path), "first");
  EXPECT_EQ(modeOf(path), 0644u);

  // A stale ".tmp" left by a crash is overwritten, and nothing stays beside the file.
  std::ofstream(dir_ / "update.json.tmp") << "stale and much longer than the new content";
  const Bytes bytes = {'s', 0, 'c'};
  ASSERT_TRUE(WriteFileAtomic(path, bytes, 0600).Ok());
  // The length is given because the literal would otherwise end at its zero byte.
  EXPECT_EQ(read(path), std::string("s\0c", 3));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "update.json.tmp"));
}

TEST_F(WriteFileAtomicTest, FailureLeavesTheOldFile) {
  const fs::path path = dir_ / "state";
  ASSERT_TRUE(WriteFileAtomic(path, std::string_view("old"), 0600).Ok());
  // The rename cannot go over a folder.
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  // The temporary file can be written beside the folder, so the failure comes at the rename, after
  // there is something to remove.
  Status status = WriteFileAtomic(folder, std::string_view("new"), 0600);
  ASSERT_FALSE(status.Ok());
  EXPECT_THAT(status.Text(), ::testing::StartsWith("rename " + folder.string() + ".tmp: "));
  EXPECT_FALSE(fs::exists(dir_ / "folder.tmp"));
  EXPECT_TRUE(fs::is_directory(folder));

  // The writer makes no parent folders, so opening the temporary file already fails.
  Status missing = WriteFileAtomic(dir_ / "no" / "such", std::string_view("x"), 0600);
  EXPECT_EQ(missing.Text(),
            "open " + (dir_ / "no" / "such.tmp").string() + ": no such file or directory");
  EXPECT_EQ(read(path), "old");
}

}  // namespace
}  // namespace quarnel::base

namespace quarnel::base {
namespace {

TEST(WriteNewFileTest, CreatesOnlyANewFile) {
  const quarnel::testing::TempDir dir("quarnel-base");
  const std::string path = dir.File("export.json");
  // With no umask in force, the 0600 found below can only come from the mode passed in.
  const mode_t old_mask = ::umask(0);
  Status first = WriteNewFile(path, "{}\n", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(first.Ok()) << first.Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing file is never overwritten.
  Status again = WriteNewFile(path, "other", 0600);
  EXPECT_EQ(again.Text(), "open " + path + ": file exists");
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{}\n");

  EXPECT_EQ(WriteNewFile(dir.File("missing/x.json"), "{}", 0600).Text(),
            "open " + dir.File("missing/x.json") + ": no such file or directory");
}

}  // namespace
}  // namespace quarnel::base
