// Reading and writing update.json and installed-version in the data directory, and the path of a
// downloaded version's program file.
#include "update/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/sys_error.h"
#include "update/internal/installed.h"

namespace quarnel::update {
namespace {

namespace json = boost::json;

// File names inside the data directory; update.json is read and written by LoadState and
// SaveState, installed-version by installedSeen and recordInstalled.
constexpr char kStateFile[] = "update.json";
constexpr char kInstalledFile[] = "installed-version";

std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// The file's bytes into `out`; false with errno set when it cannot be read.
bool readWhole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, and LoadState builds its error from it, so the value left by read
      // is put back afterwards. A result of 0 is the end of the file and counts as success.
      const int err = errno;
      ::close(fd);
      errno = err;
      return n == 0;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A state that does not read as one counts as none.
State parseState(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.Ok() || !doc->is_object()) return {};
  const json::object& o = doc->get_object();
  State s;
  // A missing or null key passes and leaves its field empty; a value of another type fails.
  const auto text_of = [&](std::string_view key, std::string& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
  };
  if (!text_of("current", s.current) || !text_of("previous", s.previous) ||
      !text_of("pending", s.pending)) {
    // A fresh State is returned rather than `s`, which may already be partly filled:
    // {"current":"0.5.2","pending":7} gives no current version either.
    return {};
  }
  if (const json::value* f = o.if_contains("failed"); f != nullptr && !f->is_null()) {
    if (!f->is_array()) return {};
    for (const json::value& v : f->get_array()) {
      if (!v.is_string()) return {};
      s.failed.emplace_back(v.get_string());
    }
  }
  return s;
}

}  // namespace

bool State::HasFailed(std::string_view version) const {
  return std::find(failed.begin(), failed.end(), version) != failed.end();
}

base::Result<State> LoadState(const std::string& data_dir) {
  const std::string path = join(data_dir, kStateFile);
  std::string text;
  if (!readWhole(path, text)) {
    const int err = errno;
    if (err == ENOENT) return State{};
    return base::SysError("open " + path, err);
  }
  return parseState(text);
}

std::string StateJson(const State& state) {
  base::JsonWriter w({.escape_html = true, .indent = true});
  w.BeginObject();
  // Written even when empty, so the empty state still gives an object with one key. parseState
  // reads the keys left out below as empty, so they load back unchanged.
  w.Key("current").String(state.current);
  if (!state.previous.empty()) w.Key("previous").String(state.previous);
  if (!state.pending.empty()) w.Key("pending").String(state.pending);
  if (!state.failed.empty()) {
    w.Key("failed").BeginArray();
    for (const std::string& v : state.failed) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::Status SaveState(const std::string& data_dir, const State& state) {
  return base::WriteFileAtomic(join(data_dir, kStateFile), StateJson(state), 0600);
}

std::string Executable(const std::string& data_dir, std::string_view version) {
  return (std::filesystem::path(data_dir) / "versions" / version / kProgramFile).string();
}

// Any failure to read gives the empty text, so unlike with LoadState a caller cannot tell a
// missing file from an unreadable one.
std::string installedSeen(const std::string& data_dir) {
  std::string text;
  if (!readWhole(join(data_dir, kInstalledFile), text)) return {};
  return text;
}

// The text is written without a line end, since installedSeen returns the bytes as they stand and
// does not trim them.
base::Status recordInstalled(const std::string& data_dir, std::string_view version) {
  return base::WriteFileAtomic(join(data_dir, kInstalledFile), version, 0600);
}

}  // namespace quarnel::update
