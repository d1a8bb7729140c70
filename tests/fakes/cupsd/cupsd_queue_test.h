// A GoogleTest fixture base for tests that print through CUPS: one private cupsd for the whole
// suite (started before its first test, stopped after its last), and for each test a raw queue
// of its own, named after the test, whose device is a fake network printer on loopback. The
// queue is removed after the test. A test program that uses it links quarnel_fake_cupsd and
// quarnel_fake_escpos.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "fakes/cupsd/private_cupsd.h"
#include "fakes/escpos/fake_printer.h"

namespace quarnel::fakes {

class CupsdQueueTest : public ::testing::Test {
 protected:
  // Each test's queue is `queue_prefix` and the test's name.
  explicit CupsdQueueTest(std::string queue_prefix = "") : queue_prefix_(std::move(queue_prefix)) {}

  static void SetUpTestSuite() {
    auto started = PrivateCupsd::Start();
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    cupsd_ = std::move(started).Value();
  }
  static void TearDownTestSuite() { cupsd_.reset(); }

  void SetUp() override {
    ASSERT_NE(cupsd_, nullptr) << "cupsd did not start";
    queue_ = queue_prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto added = cupsd_->AddRawQueue(queue_, "socket://" + printer_.Addr());
    ASSERT_TRUE(added.Ok()) << added.Text();
  }
  void TearDown() override {
    if (cupsd_) (void)cupsd_->Run({"lpadmin", "-x", queue_});
  }

  static inline std::unique_ptr<PrivateCupsd> cupsd_;
  FakePrinter printer_;
  std::string queue_;

 private:
  const std::string queue_prefix_;
};

}  // namespace quarnel::fakes
