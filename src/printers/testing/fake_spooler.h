// A spooler of a test's own for the queue transport's state machine: its queues answer from a
// script. Each look at the job takes the next step of the job's timeline (the last step
// repeats); pausing or deleting the job switches it to another timeline; writes take bytes up
// to a limit and then fail; any call can be made to fail. It records every call. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "printers/print_spooler.h"

namespace quarnel::printers::fake {

// One answer to a look at the job.
struct Step {
  winspool::Job job;  // its document is the one started unless `document` says otherwise
  std::optional<std::string> document;
  bool gone = false;               // the queue no longer lists the job
  std::optional<base::Error> err;  // the look fails so
};

inline Step Waiting(std::uint32_t position = 1) {
  Step s;
  s.job.position = position;
  return s;
}
inline Step WithStatus(std::uint32_t status, std::string text = "") {
  Step s;
  s.job.status = status;
  s.job.text = std::move(text);
  s.job.position = 1;
  return s;
}
inline Step Printing() { return WithStatus(winspool::kJobPrinting); }
inline Step Printed() { return WithStatus(winspool::kJobPrinted | winspool::kJobComplete); }
inline Step Gone() {
  Step s;
  s.gone = true;
  return s;
}
inline Step Failing(std::string why) {
  Step s;
  s.err = base::Error(std::move(why));
  return s;
}
inline Step OtherDocument(std::string name) {
  Step s = Waiting();
  s.document = std::move(name);
  return s;
}

struct Queue {
  std::string name;
  winspool::Printer printer;                   // what Printer answers (its name is `name`)
  std::optional<base::Error> printer_err;      // Printer fails so
  std::chrono::milliseconds printer_delay{0};  // Printer takes this long: a hanging spooler

  std::uint32_t job_id = 7;
  std::vector<Step> looks = {Printed()};      // one step per look; the last repeats
  std::vector<Step> after_pause;              // the timeline once PauseJob succeeded; empty: keep
  std::vector<Step> after_delete = {Gone()};  // the timeline once DeleteJob succeeded
  std::vector<Step> after_failed_delete;      // the timeline once DeleteJob failed; empty: keep

  std::optional<base::Error> start_err, pause_err, delete_err, end_err;
  std::optional<std::size_t> take_limit;  // bytes taken in all before writes fail
  std::string write_err = "the spooler's port is gone";
};

class PrintSpooler : public printers::PrintSpooler {
 public:
  explicit PrintSpooler(std::vector<Queue> queues, std::optional<base::Error> names_err = {})
      : queues_(std::move(queues)), names_err_(std::move(names_err)) {}

  base::Result<std::vector<std::string>> Names() override {
    base::MutexLock lock(mu_);
    calls_.push_back("names");
    if (names_err_) return *names_err_;
    std::vector<std::string> names;
    for (const Queue& q : queues_) names.push_back(q.name);
    return names;
  }

  base::Result<std::unique_ptr<SpoolerQueue>> Open(std::string_view name) override {
    base::MutexLock lock(mu_);
    calls_.push_back(fmt::format("open {}", name));
    for (const Queue& q : queues_) {
      if (q.name == name) return std::unique_ptr<SpoolerQueue>(new OpenQueue(*this, q));
    }
    return base::Error("no queue of that name");
  }

  std::vector<std::string> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  bool Called(const std::string& call) const {
    base::MutexLock lock(mu_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  }
  base::Bytes Written() const {
    base::MutexLock lock(mu_);
    return written_;
  }

 private:
  class OpenQueue : public SpoolerQueue {
   public:
    OpenQueue(PrintSpooler& s, const Queue& q) : s_(s), q_(q) {}

    base::Status Close() override { return note("close"); }

    base::Status DeleteJob(std::uint32_t job) override {
      base::MutexLock lock(s_.mu_);
      s_.calls_.push_back(fmt::format("delete {}", job));
      if (q_.delete_err) {
        if (!q_.after_failed_delete.empty()) switchTo(q_.after_failed_delete);
        return *q_.delete_err;
      }
      switchTo(q_.after_delete);
      return base::OkStatus();
    }

    base::Status End() override {
      base::MutexLock lock(s_.mu_);
      s_.calls_.push_back("end");
      if (q_.end_err) return *q_.end_err;
      return base::OkStatus();
    }

    base::Result<winspool::Job> Job(std::uint32_t job) override {
      base::MutexLock lock(s_.mu_);
      s_.calls_.push_back(fmt::format("job {}", job));
      if (job != q_.job_id || timeline_.empty()) return winspool::ErrJobNotListed;
      const Step step = timeline_[std::min(next_, timeline_.size() - 1)];
      ++next_;
      if (step.err) return *step.err;
      if (step.gone) return winspool::ErrJobNotListed;
      winspool::Job out = step.job;
      out.document = step.document.value_or(document_);
      return out;
    }

    base::Status PauseJob(std::uint32_t job) override {
      base::MutexLock lock(s_.mu_);
      s_.calls_.push_back(fmt::format("pause {}", job));
      if (q_.pause_err) return *q_.pause_err;
      if (!q_.after_pause.empty()) switchTo(q_.after_pause);
      return base::OkStatus();
    }

    base::Result<winspool::Printer> Printer() override {
      std::chrono::milliseconds delay;
      {
        base::MutexLock lock(s_.mu_);
        s_.calls_.push_back("printer");
        delay = q_.printer_delay;
      }
      std::this_thread::sleep_for(delay);
      base::MutexLock lock(s_.mu_);
      if (q_.printer_err) return *q_.printer_err;
      winspool::Printer p = q_.printer;
      p.name = q_.name;
      return p;
    }

    base::Result<std::uint32_t> StartRaw(std::string_view doc_name) override {
      base::MutexLock lock(s_.mu_);
      s_.calls_.push_back(fmt::format("start {}", doc_name));
      if (q_.start_err) return *q_.start_err;
      document_ = std::string(doc_name);
      timeline_ = q_.looks;
      next_ = 0;
      return q_.job_id;
    }

    base::Status Write(const std::uint8_t* data, std::size_t size, std::size_t& taken) override {
      base::MutexLock lock(s_.mu_);
      s_.calls_.push_back(fmt::format("write {}", size));
      taken = size;
      if (q_.take_limit) taken = std::min(size, *q_.take_limit - std::min(*q_.take_limit, taken_));
      s_.written_.insert(s_.written_.end(), data, data + taken);
      taken_ += taken;
      if (taken < size) return base::Error(q_.write_err);
      return base::OkStatus();
    }

   private:
    base::Status note(std::string call) {
      base::MutexLock lock(s_.mu_);
      s_.calls_.push_back(std::move(call));
      return base::OkStatus();
    }
    void switchTo(const std::vector<Step>& timeline) REQUIRES(s_.mu_) {
      timeline_ = timeline;
      next_ = 0;
    }

    PrintSpooler& s_;
    const Queue& q_;
    std::string document_ GUARDED_BY(s_.mu_);
    std::vector<Step> timeline_ GUARDED_BY(s_.mu_);
    std::size_t next_ GUARDED_BY(s_.mu_) = 0;
    std::size_t taken_ GUARDED_BY(s_.mu_) = 0;
  };

  const std::vector<Queue> queues_;
  const std::optional<base::Error> names_err_;
  mutable base::Mutex mu_;  // also guards the open queues' state
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  base::Bytes written_ GUARDED_BY(mu_);
};

}  // namespace quarnel::printers::fake
