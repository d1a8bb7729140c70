// The transport of a printer that is a queue of the system's print spooler (transport "queue";
// the address is the queue's name). A job goes to the queue as one RAW document and is then
// followed in the queue until the spooler reports it printed, it leaves the queue, or the
// bridge stops waiting; a job given up on is taken back out of the queue as far as that can be
// done, and the result says whether anything can have reached the paper.
//
// `Spooler` reaches the spooler only through a `PrintSpooler` (print_spooler.h). It keeps no
// state between calls: `Send` and `Status` may run on several threads at once, each on a queue
// handle of its own. The hooks are called on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "printers/print_spooler.h"
#include "printers/transport.h"

namespace quarnel::printers {

struct SpoolerOptions {
  base::Duration wait = std::chrono::seconds(20);              // longest time without progress
  base::Duration printing_for = std::chrono::seconds(120);     // longest time a job is followed
  base::Duration poll_every = std::chrono::milliseconds(250);  // between looks at the job
  base::Duration confirm_for = std::chrono::seconds(2);        // how long a deletion is confirmed
  base::Duration status_limit = std::chrono::seconds(10);      // longest wait for a status answer
};

struct SpoolerHooks {
  std::function<void(const std::string& line)> trace{};  // a line whenever the job changed
};

class Spooler : public Transport {
 public:
  Spooler(std::string queue, std::shared_ptr<PrintSpooler> spool, SpoolerOptions options = {},
          SpoolerHooks hooks = {});

  // The queue's name as configured.
  const std::string& Queue() const { return queue_; }
  const SpoolerOptions& Settings() const { return options_; }

  // No error: printed. An error with 0 written: nothing reached the printer. An error with more:
  // what reached the paper cannot be told (or the job is left paused in the queue).
  SendResult Send(const SendContext& ctx, const Bytes& bytes) override;

  // Paper "out" and cover "open" where the queue reports them, else "unknown". An error says
  // the queue cannot print now; when the queue could be asked, the error carries the paper and
  // cover as its payload (`base::As<printers::Status>`). The spooler's calls run on a task of
  // their own and are given up after `status_limit` (or when `ctx` ends), so that a spooler
  // that hangs cannot hold the caller.
  base::Result<printers::Status> Status(const base::Context& ctx) override;

  // printing_for + confirm_for + 15 s: a job is followed longer than the queue's default.
  std::optional<base::Duration> SendTimeout() const override;

 private:
  struct JobWatch;
  struct SendRun;

  const std::string queue_;
  const std::shared_ptr<PrintSpooler> spool_;
  const SpoolerOptions options_;
  const SpoolerHooks hooks_;
};

}  // namespace quarnel::printers
