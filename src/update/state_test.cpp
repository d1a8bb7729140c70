/*
 * Checks the update state against real files in a temporary directory made anew for each test. It
 * compares the exact bytes SaveState leaves, what LoadState makes of them, of damaged text and of
 * an unreadable path, and then the installed-version record and the program path. States are
 * compared with State's own equality.
 */
#include "update/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "update/internal/installed.h"
#include "update/testing/update.h"

namespace quarnel::update {
namespace {

using quarnel::testing::ReadFile;
using quarnel::testing::TempDir;

TEST(StateTest, WritesKeysInOrderIndentedWithoutALineEnd) {
  struct Case {
    State state;
    std::string json;
  };
  // Each state is saved and loaded back, so a case covers both directions; the third shows that
  // `failed` keeps its given order, 0.5.9 before 0.5.8.
  const Case cases[] = {
      {{}, "{\n  \"current\": \"\"\n}"},
      {{"0.5.2", "", "", {}}, "{\n  \"current\": \"0.5.2\"\n}"},
      {{"0.5.2", "0.5.1", "0.6.0", {"0.5.9", "0.5.8"}},
       "{\n  \"current\": \"0.5.2\",\n  \"previous\": \"0.5.1\",\n  \"pending\": \"0.6.0\",\n"
       "  \"failed\": [\n    \"0.5.9\",\n    \"0.5.8\"\n  ]\n}"},
      {{"", "", "0.6.0", {}}, "{\n  \"current\": \"\",\n  \"pending\": \"0.6.0\"\n}"},
  };
  TempDir dir("update-state");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(SaveState(dir.Path().string(), c.state).Ok());
    EXPECT_EQ(ReadFile(dir.Path() / "update.json"), c.json);
    auto back = LoadState(dir.Path().string());
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(*back, c.state);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "update.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "update.json.tmp"));
}

TEST(StateTest, ReadsAMissingOrDamagedFileAsEmpty) {
  TempDir dir("update-state");
  auto missing = LoadState(dir.Path().string());
  ASSERT_TRUE(missing.Ok());
  EXPECT_EQ(*missing, State{});
  for (const char* text :
       {"not json", "[1]", R"({"current":5})", R"({"failed":"0.5.0"})", R"({"failed":[1]})"}) {
    SCOPED_TRACE(text);
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before LoadState reads it.
    std::ofstream(dir.Path() / "update.json") << text;
    auto damaged = LoadState(dir.Path().string());
    ASSERT_TRUE(damaged.Ok());
    EXPECT_EQ(*damaged, State{});
  }
  // Another failure to read it is an error.
  std::filesystem::remove(dir.Path() / "update.json");
  // A directory can be opened for reading but not read, so this fails with something other than
  // ENOENT, the one error LoadState takes for an empty state.
  std::filesystem::create_directory(dir.Path() / "update.json");
  EXPECT_FALSE(LoadState(dir.Path().string()).Ok());
}

TEST(StateTest, InstalledVersionAndExecutable) {
  TempDir dir("update-state");
  const std::string d = dir.Path().string();
  EXPECT_EQ(installedSeen(d), "");
  ASSERT_TRUE(recordInstalled(d, "0.5.1").Ok());
  EXPECT_EQ(ReadFile(dir.Path() / "installed-version"), "0.5.1");
  EXPECT_EQ(installedSeen(d), "0.5.1");
  EXPECT_EQ(Executable("/data", "0.6.0"), "/data/versions/0.6.0/quarnel");
}

}  // namespace
}  // namespace quarnel::update
