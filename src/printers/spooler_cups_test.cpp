// The queue transport through the system's spooler: a cupsd of the test's own with raw queues
// whose device is a fake network printer on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/cupsd/cupsd_queue_test.h"
#include "printers/spooler.h"

namespace quarnel::printers {
namespace {

using namespace std::chrono_literals;

class SpoolerCupsTest : public fakes::CupsdQueueTest {
 protected:
  SpoolerCupsTest() : CupsdQueueTest("Receipts-") {}

  // The transport as the opener makes it, for the queue named in lower case.
  Spooler spooler(SpoolerOptions options = {}) {
    std::string configured = queue_;
    std::transform(configured.begin(), configured.end(), configured.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return Spooler(configured, std::make_shared<WindowsSpooler>(), options);
  }
};

TEST_F(SpoolerCupsTest, AJobArrivesByteForByte) {
  Bytes job;
  for (int i = 0; i < 70000; ++i) job.push_back(static_cast<std::uint8_t>(i * 7));
  Spooler s = spooler();
  SendResult r = s.Send(WithJobName(base::Context::Background(), "ticket 3 (j3)"), job);
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(r.written, job.size());
  ASSERT_TRUE(printer_.WaitReceived(job.size(), 10s));
  ASSERT_TRUE(printer_.WaitEnded(1, 10s));
  EXPECT_EQ(printer_.AllReceived(), job);

  auto st = s.Status(base::Context::Background());
  ASSERT_TRUE(st.Ok()) << st.Err().Text();
  EXPECT_EQ(*st, (printers::Status{kUnknown, kUnknown}));
}

TEST_F(SpoolerCupsTest, AStoppedQueueHoldsTheJobAndItIsTakenBack) {
  ASSERT_TRUE(cupsd_->Disable(queue_).Ok());
  Spooler s = spooler({.wait = 500ms});
  SendResult r = s.Send(WithJobName(base::Context::Background(), "ticket 4 (j4)"), {'h', 'i'});
  EXPECT_EQ(r.written, 0u);
  const std::string quoted = "\"" + s.Queue() + "\"";
  EXPECT_EQ(r.err.Text(),
            "print queue " + quoted +
                ": after 500ms the job was still in the queue (waiting; 0 of 0 pages); the spooler "
                "had not started sending it, and it was taken out: nothing was sent");

  auto st = s.Status(base::Context::Background());
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Text(), "print queue " + quoted +
                                 ": the queue is stopped in CUPS (cupsenable starts it again)");

  // Started again, the queue has nothing left to print.
  ASSERT_TRUE(cupsd_->Enable(queue_).Ok());
  // The scheduler starts a queue's waiting jobs as it enables it, and its backend connects at
  // once: half a second is many times what a job left in the queue needs to reach the printer.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(printer_.Connections(), 0u);
}

}  // namespace
}  // namespace quarnel::printers
