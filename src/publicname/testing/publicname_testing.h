// Helpers for the keeper's tests: the server's challenge calls as a fake that remembers them,
// hands the record to a TXT table and fails as told, and a keeper's running task.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "publicname/keeper.h"

namespace quarnel::publicname::testing {

class FakeChallenges final : public Challenges {
 public:
  struct Record {
    std::string label;
    std::string value;
  };
  // `on_set` publishes a record; `on_clear` removes it (both may be empty).
  FakeChallenges(std::function<void(const std::string& label, const std::string& value)> on_set,
                 std::function<void()> on_clear)
      : on_set_(std::move(on_set)), on_clear_(std::move(on_clear)) {}

  base::Status Set(const base::Context&, const std::string& label,
                   const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    sets_.push_back({label, value});
    if (set_error_) return *set_error_;
    if (on_set_) on_set_(label, value);
    return base::OkStatus();
  }
  base::Status Clear(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++clears_;
    if (!clear_errors_.empty()) {
      base::Error err = clear_errors_.front();
      clear_errors_.pop_front();
      return err;
    }
    if (on_clear_) on_clear_();
    return base::OkStatus();
  }

  // Every later `Set` fails with `err` (none: succeeds again).
  void FailSets(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    set_error_ = std::move(err);
  }
  // The next `Clear` calls fail with these, in order.
  void FailClears(std::vector<base::Error> errs) {
    std::lock_guard<std::mutex> lock(mu_);
    clear_errors_.assign(errs.begin(), errs.end());
  }
  std::vector<Record> Sets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
  }
  int Clears() const {
    std::lock_guard<std::mutex> lock(mu_);
    return clears_;
  }

 private:
  const std::function<void(const std::string&, const std::string&)> on_set_;
  const std::function<void()> on_clear_;
  mutable std::mutex mu_;
  std::vector<Record> sets_;
  int clears_ = 0;
  std::optional<base::Error> set_error_;
  std::deque<base::Error> clear_errors_;
};

// The server's refusal of a challenge call, as the bridge's adapter makes it.
inline base::Error ServerRefused(int status, base::Duration after = base::Duration(0)) {
  return RefusedError(status, after,
                      base::Error("the API answered " + std::to_string(status)));
}

// `Run` of a keeper on a task of its own until the object goes.
class Running {
 public:
  explicit Running(Keeper& keeper)
      : ctx_(base::Context::Background().WithCancel()),
        task_([&keeper, ctx = ctx_] { keeper.Run(ctx); }) {}
  ~Running() {
    ctx_.Cancel();
    task_.join();
  }

 private:
  base::Context ctx_;
  std::thread task_;
};

}  // namespace quarnel::publicname::testing
