/*
 * Gives tests uniquely named scratch folders that go away with their owner, and reads files back
 * whole.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quarnel::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + " failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Taking an error_code keeps a filesystem error from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// `dir_` is declared before `tmpdir_`, so the folder is made under the earlier TMPDIR before the
// variable names it.
OwnTmpdir::OwnTmpdir() : tmpdir_("TMPDIR", dir_.Path().c_str()) {}

std::vector<std::string> OwnTmpdir::Left() const {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    left.push_back(entry.path().filename().string());
  }
  return left;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quarnel::testing
