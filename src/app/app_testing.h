// Helpers for the bridge program's tests: log lines kept in memory, a machine key of the test
// program's own, a data directory in a temporary folder and the fake shop server to pair with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/pairing.h"
#include "base/logger.h"
#include "fakes/shop/fake_shop.h"
#include "support/temp_dir.h"
#include "uplink/uplink_testing.h"

namespace quarnel::app::testing {

// Keeps every log line; a test can wait for one.
class Lines final : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // How many lines hold `text`.
  int Count(const std::string& text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits until `n` lines hold `text`.
  bool WaitFor(const std::string& text, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int found = 0;
      for (const auto& l : lines_) found += l.find(text) != std::string::npos ? 1 : 0;
      return found >= n;
    });
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uplink::testing::UseTestMachineKey();
    auto shop = fakes::FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(shop).Value();
  }

  std::string DataDir() const { return dir_.File("data"); }
  // Pairs the data directory with the fake shop, as the command `pair` does.
  void Pair() {
    PairResult paired = PairWith(ctx_, DataDir(), shop_->Origin(), "ABCD-EFGH-JKLM", false);
    ASSERT_TRUE(paired.identity.Ok()) << paired.identity.Err().Text();
  }
  base::Logger Log() const { return base::Logger(lines_); }

  base::Context ctx_ = base::Context::Background();
  quarnel::testing::TempDir dir_;
  std::unique_ptr<fakes::FakeShop> shop_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace quarnel::app::testing
