// Helpers for the control package's tests only: a bridge that records what reached it, and a
// fixture that serves the channel for it on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "control/control.h"
#include "support/log_lines.h"

namespace quarnel::control::test {

// What it answers is set through its setters, under its lock: the server's threads read it, and
// a request that reaches them through a curl process gives ThreadSanitizer no order between a
// field set before it and the read.
class FakeBridge : public Bridge {
 public:
  std::atomic<int> calls{0};
  std::atomic<int> restarts{0};
  std::atomic<bool> enabled{true};
  std::atomic<bool> found_nothing{false};

  void SetSwitchError(base::Error e) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    switch_error_ = std::move(e);
  }
  // Called inside SetEnabled.
  void OnSwitch(std::function<void()> fn) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    on_switch_ = std::move(fn);
  }
  void SetName(std::string name) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    name_ = std::move(name);
  }

  JsonValue Found() override {
    ++calls;
    if (found_nothing) return nullptr;
    return [](base::JsonWriter& w) {
      w.BeginObject().Key("printers").BeginArray().EndArray().EndObject();
    };
  }
  void Restart() override {
    ++calls;
    ++restarts;
  }
  base::Status SetEnabled(const base::Context&, bool on) EXCLUDES(mu_) override {
    ++calls;
    std::function<void()> on_switch;
    std::optional<base::Error> switch_error;
    {
      base::MutexLock lock(mu_);
      on_switch = on_switch_;
      switch_error = switch_error_;
    }
    if (on_switch) on_switch();
    if (switch_error) return *switch_error;
    enabled = on;
    return base::OkStatus();
  }
  JsonValue Status() EXCLUDES(mu_) override {
    ++calls;
    base::MutexLock lock(mu_);
    return
        [phase = std::string(enabled ? "running" : "disabled"), name = name_](base::JsonWriter& w) {
          w.BeginObject().Key("phase").String(phase).Key("name").String(name).EndObject();
        };
  }

 private:
  base::Mutex mu_;
  std::optional<base::Error> switch_error_ GUARDED_BY(mu_);
  std::function<void()> on_switch_ GUARDED_BY(mu_);
  std::string name_ GUARDED_BY(mu_) = "<Shop & Co>";  // the status document's name
};

// The channel served for `bridge_` on loopback, its log lines in `lines_`; TearDown closes it.
class ServedTest : public ::testing::Test {
 protected:
  void Start(const std::string& address = "127.0.0.1:0", std::string token = "") {
    auto served =
        ServeWithToken(address, bridge_, quarnel::testing::LoggerTo(lines_), std::move(token));
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(served).Value();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close().Ok());
    }
  }

  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::unique_ptr<Server> server_;
};

}  // namespace quarnel::control::test
