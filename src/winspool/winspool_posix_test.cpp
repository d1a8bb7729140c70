// The spooler over a real cupsd of the test's own, with raw queues whose device is a fake
// network printer on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fakes/cupsd/cupsd_queue_test.h"
#include "winspool/winspool.h"

namespace quarnel::winspool {
namespace {

using namespace std::chrono_literals;

class WinspoolCupsTest : public fakes::CupsdQueueTest {
 protected:
  Handle open() {
    auto handle = Open(queue_);
    EXPECT_TRUE(handle.Ok()) << handle.Err().Text();
    return std::move(handle).Value();
  }

  // The test's queue as the spooler lists it; none when it is not listed.
  std::optional<Printer> listed() {
    auto printers = Printers();
    EXPECT_TRUE(printers.Ok()) << printers.Err().Text();
    if (!printers.Ok()) return std::nullopt;
    for (const Printer& p : *printers) {
      if (p.name == queue_) return p;
    }
    return std::nullopt;
  }

  // Hands one whole RAW document to the queue; its job id.
  std::uint32_t print(Handle& h, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto job = h.StartRaw(name);
    EXPECT_TRUE(job.Ok()) << job.Err().Text();
    std::size_t taken = 0;
    auto wrote = h.Write(bytes.data(), bytes.size(), taken);
    EXPECT_TRUE(wrote.Ok()) << wrote.Text();
    EXPECT_EQ(taken, bytes.size());
    auto ended = h.End();
    EXPECT_TRUE(ended.Ok()) << ended.Text();
    return job.Ok() ? *job : 0;
  }

  // Looks at the job until `done` holds for it, for at most 10 s; the last look.
  template <typename Pred>
  base::Result<Job> lookUntil(Handle& h, std::uint32_t id, Pred done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      base::Result<Job> job = h.Job(id);
      if (done(job) || std::chrono::steady_clock::now() > until) return job;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(WinspoolCupsTest, ListsAndDescribesTheQueue) {
  auto names = Names();
  ASSERT_TRUE(names.Ok()) << names.Err().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), queue_), names->end());

  auto it = listed();
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(it->port, "socket://" + printer_.Addr());
  EXPECT_FALSE(it->driver.empty());
  EXPECT_EQ(it->status, 0u);
  EXPECT_EQ(it->attributes, 0u);

  Handle h = open();
  ASSERT_TRUE(cupsd_->Disable(queue_).Ok());
  auto stopped = h.Printer();
  ASSERT_TRUE(stopped.Ok()) << stopped.Err().Text();
  EXPECT_EQ(stopped->name, queue_);
  EXPECT_EQ(stopped->status & kPrinterPaused, kPrinterPaused);
}

TEST_F(WinspoolCupsTest, APortShowsNoPassword) {
  ASSERT_TRUE(cupsd_
                  ->Run({"lpadmin", "-p", queue_, "-v",
                         "socket://user:secret@127.0.0.1:" + std::to_string(printer_.Port())})
                  .Ok());
  auto it = listed();
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(it->port, "socket://" + printer_.Addr());
}

TEST_F(WinspoolCupsTest, OpensOnlyAQueueItHas) {
  auto missing = Open("no-such-queue");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Text().rfind("CUPS has no print queue of that name: ", 0), 0u)
      << missing.Err().Text();
}

TEST_F(WinspoolCupsTest, ARawDocumentArrivesByteForByteAndEndsPrinted) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  Handle h = open();
  const std::uint32_t id = print(h, "Quarnel ticket 7 (j7)", bytes);
  ASSERT_NE(id, 0u);

  auto printed = lookUntil(
      h, id, [](const base::Result<Job>& j) { return !j.Ok() || (j->status & kJobComplete) != 0; });
  ASSERT_TRUE(printed.Ok()) << printed.Err().Text();
  EXPECT_EQ(printed->status, kJobPrinted | kJobComplete);
  EXPECT_EQ(printed->document, "Quarnel ticket 7 (j7)");
  EXPECT_EQ(printed->position, 0u);
  // An ended job is shown once, then no longer listed.
  auto gone = h.Job(id);
  ASSERT_FALSE(gone.Ok());
  EXPECT_TRUE(base::Is(gone.Err(), ErrJobNotListed));

  ASSERT_TRUE(printer_.WaitEnded(1, 10s));
  EXPECT_EQ(printer_.AllReceived(), bytes);
}

TEST_F(WinspoolCupsTest, AStoppedQueueHoldsJobsThatCanBeTakenBack) {
  ASSERT_TRUE(cupsd_->Disable(queue_).Ok());
  Handle h = open();
  const std::uint32_t first = print(h, "first", {'a'});
  const std::uint32_t second = print(h, "second", {'b'});

  auto waiting = lookUntil(h, second, [](const base::Result<Job>& j) {
    return !j.Ok() || (j->status & kJobSpooling) == 0;
  });
  ASSERT_TRUE(waiting.Ok()) << waiting.Err().Text();
  EXPECT_EQ(waiting->status, 0u);
  EXPECT_EQ(waiting->position, 2u);
  EXPECT_EQ(waiting->pages_printed, 0u);

  ASSERT_TRUE(h.PauseJob(second).Ok());
  auto held = h.Job(second);
  ASSERT_TRUE(held.Ok()) << held.Err().Text();
  EXPECT_EQ(held->status, kJobPaused);

  for (std::uint32_t id : {first, second}) {
    auto deleted = h.DeleteJob(id);
    ASSERT_TRUE(deleted.Ok()) << deleted.Text();
    auto taken = h.Job(id);
    ASSERT_TRUE(taken.Ok()) << taken.Err().Text();
    EXPECT_EQ(taken->status, kJobDeleted);
    EXPECT_TRUE(base::Is(h.Job(id).Err(), ErrJobNotListed));
  }

  ASSERT_TRUE(cupsd_->Enable(queue_).Ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(printer_.Connections(), 0u) << "a job taken back reached the printer";
}

TEST_F(WinspoolCupsTest, AnotherQueuesJobIsNotListed) {
  const std::string other = queue_ + "-other";
  ASSERT_TRUE(cupsd_->AddRawQueue(other, "socket://" + printer_.Addr()).Ok());
  ASSERT_TRUE(cupsd_->Disable(other).Ok());
  auto theirs = Open(other);
  ASSERT_TRUE(theirs.Ok()) << theirs.Err().Text();
  const std::uint32_t id = print(*theirs, "theirs", {'x'});

  Handle mine = open();
  EXPECT_TRUE(base::Is(mine.Job(id).Err(), ErrJobNotListed));
  EXPECT_TRUE(theirs->Job(id).Ok());
  (void)cupsd_->Run({"lpadmin", "-x", other});
}

}  // namespace
}  // namespace quarnel::winspool
