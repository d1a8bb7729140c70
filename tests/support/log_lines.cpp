/*
 * Keeps log lines in one vector behind a mutex and searches them by plain substring. A write wakes
 * the waiting threads, which then count again over all the lines kept so far. The time parser at
 * the end works on a single line and shares no state with the rest.
 */
#include "support/log_lines.h"

#include "base/time_text.h"

namespace quarnel::testing {

void LogLines::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  cv_.notify_all();
}

int LogLines::countLocked(std::initializer_list<std::string_view> parts) const {
  int n = 0;
  for (const std::string& line : lines_) {
    bool all = true;
    // An empty `parts` leaves `all` true, so each line counts.
    for (std::string_view part : parts) all = all && line.find(part) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

int LogLines::Count(std::initializer_list<std::string_view> parts) const {
  std::lock_guard lock(mu_);
  return countLocked(parts);
}

std::vector<std::string> LogLines::With(std::string_view part) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& line : lines_) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string LogLines::All() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const std::string& line : lines_) all += line;
  return all;
}

bool LogLines::WaitFor(std::string_view part, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Lines written before the call count too, so a wait for one already there returns at once.
  return cv_.wait_for(lock, timeout, [&] { return countLocked({part}) >= n; });
}

std::optional<base::WallTime> LoggedTime(std::string_view line) {
  constexpr std::string_view kKey = "time=";
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  // Without a space `find` gives npos, and the whole rest of the line is parsed as the time.
  base::Result<base::Rfc3339Time> at = base::ParseRfc3339(line.substr(0, line.find(' ')));
  if (!at.Ok()) return std::nullopt;
  return at->at;
}

}  // namespace quarnel::testing
