// The transport of a printer that is a queue of the system's print spooler (transport "queue";
// the address is the queue's name). A job goes to the queue as one RAW document and is then
// followed in the queue until the spooler reports it printed, it leaves the queue, or the
// bridge stops waiting; a job given up on is taken back out of the queue as far as that can be
// done, and the result says whether anything can have reached the paper.
//
// `Spooler` reaches the spooler only through `spooler` and `spoolQueue`, so its logic runs
// against any implementation of the two; `windowsSpooler` is the system's (winspool). A
// Spooler keeps no state between calls: set its public fields before first use; then `Send`
// and `Status` may run on several threads at once, each on a handle of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "printers/transport.h"
#include "winspool/winspool.h"

namespace quarnel::printers {

// One open queue of a spooler.
class spoolQueue {
 public:
  virtual ~spoolQueue() = default;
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
class spooler {
 public:
  virtual ~spooler() = default;
  virtual base::Result<std::vector<std::string>> Names() = 0;
  virtual base::Result<std::unique_ptr<spoolQueue>> Open(std::string_view name) = 0;
};

// The system's spooler (winspool).
class windowsSpooler : public spooler {
 public:
  base::Result<std::vector<std::string>> Names() override;
  base::Result<std::unique_ptr<spoolQueue>> Open(std::string_view name) override;
};

class Spooler : public Transport, public Unhurried {
 public:
  Spooler(std::string queue, std::shared_ptr<spooler> spool);

  // The queue's name as configured.
  const std::string& Queue() const { return queue_; }

  // No error: printed. An error with 0 written: nothing reached the printer. An error with more:
  // what reached the paper cannot be told (or the job is left paused in the queue).
  SendResult Send(const SendContext& ctx, const Bytes& bytes) override;

  // Paper "out" and cover "open" where the queue reports them, else "unknown". An error says
  // the queue cannot print now; when the queue could be asked, the error carries the paper and
  // cover as its payload (`base::As<printers::Status>`). The spooler's calls run on a task of
  // their own and are given up after `StatusLimit` (or when `ctx` ends), so that a spooler that
  // hangs cannot hold the caller.
  base::Result<printers::Status> Status(const base::Context& ctx) override;

  // PrintingFor + ConfirmFor + 15 s.
  base::Duration SendTimeout() const override;

  base::Duration Wait = std::chrono::seconds(20);             // longest time without progress
  base::Duration PrintingFor = std::chrono::seconds(120);     // longest time a job is followed
  base::Duration PollEvery = std::chrono::milliseconds(250);  // between looks at the job
  base::Duration ConfirmFor = std::chrono::seconds(2);        // how long a deletion is confirmed
  std::function<void(const std::string& line)> Trace;         // a line whenever the job changed
  base::Duration StatusLimit = std::chrono::seconds(10);      // longest wait for a status answer

 private:
  struct jobWatch;
  struct sendRun;

  std::string queue_;
  std::shared_ptr<spooler> spool_;
};

// The texts of a queue's state that keep it from printing, joined with ", "; empty when none.
std::string stopped(const winspool::Printer& p);
// Why a queue holds its jobs: `stopped`, else paper or door trouble, else empty.
std::string holding(const winspool::Printer& p);
// A job's status bits, text and pages in words ("waiting; 0 of 0 pages").
std::string words(const winspool::Job& job);

}  // namespace quarnel::printers
