// The update state shared by the bridge and its launcher, on disk in the data directory:
//
//   update.json        which downloaded version is current, previous, pending its trial, and
//                      which versions failed
//   installed-version  the installed program's version once the launcher has dealt with it
//   versions/V/quarnel the program file of downloaded version V
//
// Both files are replaced whole through a temporary file and a move, so that the other
// process sees the old file or the new one, never a part. The functions keep no state and may
// be called from any thread; two writers in one process must not race on one directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::update {

// The program file's name in a version's folder ("quarnel.exe" on Windows).
inline constexpr char kProgramFile[] = "quarnel";

struct State {
  std::string current;              // the downloaded version in use; empty: the installed program
  std::string previous;             // the version current before `current`
  std::string pending;              // downloaded, waiting for its trial
  std::vector<std::string> failed;  // never staged or tried again

  bool HasFailed(std::string_view version) const;
  bool operator==(const State&) const = default;
};

// The state in update.json: empty when the file is missing or is not a readable state; the
// error of any other failure to read it.
base::Result<State> LoadState(const std::string& data_dir);
// Writes update.json (mode 0600): keys in the order current, previous, pending, failed, the
// empty ones but current left out, indented by two blanks, no line end at the end.
base::Status SaveState(const std::string& data_dir, const State& state);
// The bytes SaveState writes.
std::string StateJson(const State& state);

// The path of `version`'s program file: <data_dir>/versions/<version>/quarnel.
std::string Executable(const std::string& data_dir, std::string_view version);

}  // namespace quarnel::update
