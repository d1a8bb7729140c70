/*
 * Keeps a clock offset as one 64-bit count of nanoseconds in a file mapped shared, so that a step
 * made here is seen by other processes that map the same file. The constructor makes the cell, and
 * the methods then work on it atomically, without a lock.
 */
#include "fakes/wall_clock/wall_clock_step.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "support/log_lines.h"

namespace quarnel::fakes {

SteppedWallClock::SteppedWallClock() : path_(dir_.File("offset")) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Growing the new file fills it with zero bytes, hence offset 0; touching a mapping of an empty
  // file would raise SIGBUS.
  if (fd < 0 || ::ftruncate(fd, sizeof(std::int64_t)) != 0) std::abort();
  void* mapped = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) std::abort();
  cell_ = static_cast<std::int64_t*>(mapped);
}

SteppedWallClock::~SteppedWallClock() { ::munmap(cell_, sizeof(std::int64_t)); }

std::map<std::string, std::string> SteppedWallClock::Environment() const {
  return {{"LD_PRELOAD", QUARNEL_SHIFTED_WALL_CLOCK}, {"QUARNEL_TEST_WALL_OFFSET_FILE", path_}};
}

void SteppedWallClock::Step(std::chrono::nanoseconds by) {
  // One store of the whole cell, which the programs read the same way.
  __atomic_fetch_add(cell_, by.count(), __ATOMIC_RELAXED);
}

std::chrono::nanoseconds SteppedWallClock::Offset() const {
  return std::chrono::nanoseconds(__atomic_load_n(cell_, __ATOMIC_RELAXED));
}

std::chrono::system_clock::time_point SteppedWallClock::Now() const {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(Offset());
}

bool SteppedWallClock::LoggedSince(std::string_view line,
                                   std::chrono::system_clock::time_point since) const {
  // With `since` at 12:00:00 and this clock now at 12:00:05, times from 11:59:30 to 12:00:35 pass;
  // a line without a readable time gives false.
  constexpr auto kSlack = std::chrono::seconds(30);
  const std::optional<std::chrono::system_clock::time_point> at = testing::LoggedTime(line);
  return at && *at >= since - kSlack && *at <= Now() + kSlack;
}

}  // namespace quarnel::fakes
