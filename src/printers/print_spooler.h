// The system's print spooler as the queue transport (spooler.h) sees it: the names of its
// queues, and one open queue through which a RAW document is handed over and then followed as
// a job. `Spooler` reaches the spooler only through these two interfaces, so its logic runs
// against any implementation of them (a scripted one in tests); `WindowsSpooler` is the
// system's (winspool).
//
// A PrintSpooler may be used from several threads at once; each open queue is used by one
// thread at a time and closed by `Close` or when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "winspool/winspool.h"

namespace quarnel::printers {

// One open queue of a print spooler.
class SpoolerQueue {
 public:
  virtual ~SpoolerQueue() = default;
  virtual base::Status Close() = 0;
  virtual base::Status DeleteJob(std::uint32_t job) = 0;
  virtual base::Status End() = 0;
  virtual base::Result<winspool::Job> Job(std::uint32_t job) = 0;
  virtual base::Status PauseJob(std::uint32_t job) = 0;
  virtual base::Result<winspool::Printer> Printer() = 0;
  virtual base::Result<std::uint32_t> StartRaw(std::string_view doc_name) = 0;
  virtual base::Status Write(const std::uint8_t* data, std::size_t size, std::size_t& taken) = 0;
};

// A print spooler: the names of its queues, and opening one by its listed name.
class PrintSpooler {
 public:
  virtual ~PrintSpooler() = default;
  virtual base::Result<std::vector<std::string>> Names() = 0;
  virtual base::Result<std::unique_ptr<SpoolerQueue>> Open(std::string_view name) = 0;
};

// The system's spooler (winspool).
class WindowsSpooler : public PrintSpooler {
 public:
  base::Result<std::vector<std::string>> Names() override;
  base::Result<std::unique_ptr<SpoolerQueue>> Open(std::string_view name) override;
};

}  // namespace quarnel::printers
