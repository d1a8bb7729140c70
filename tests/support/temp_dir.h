// A fresh folder under the system's temporary folder for one test, removed with everything in
// it when the object goes. Not thread-safe; the paths it answers may be used from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/env_scope.h"

namespace quarnel::testing {

class TempDir {
 public:
  // `prefix` names the folder ("store-test-XXXXXX"), to tell leftovers apart.
  explicit TempDir(std::string_view prefix = "quarnel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A folder of the test's own that the process's TMPDIR names while this object lives, so that the
// test can tell what it, and the programs it starts, leave behind in their temporary folder. It
// sets the environment: make it before the test starts a thread, and end it after they ended.
class OwnTmpdir {
 public:
  OwnTmpdir();
  // The names of what is in the folder now.
  std::vector<std::string> Left() const;

 private:
  TempDir dir_{"quarnel-tmpdir"};
  EnvScope tmpdir_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace quarnel::testing
