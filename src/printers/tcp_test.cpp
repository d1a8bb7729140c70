#include "printers/tcp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/sys_error.h"
#include "fakes/escpos/fake_printer.h"
#include "printers/internal/escpos.h"

namespace quarnel::printers {
namespace {

using fakes::FakePrinter;
using namespace std::chrono_literals;

TEST(TCPAddressTest, Normalisation) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"192.168.1.50", "192.168.1.50:9100"},
      {"printer.local:9101", "printer.local:9101"},
      {"fe80::1", "[fe80::1]:9100"},
      {"[fe80::1]:9100", "[fe80::1]:9100"},
      {"[fe80::1]", "[fe80::1]:9100"},  // bracketed, only the port missing
      {"printer.local", "printer.local:9100"},
      {"::1", "[::1]:9100"},
      // Bracketed with a colon in its port: kept as written, the dial refuses it.
      {"[::1]:91:00", "[::1]:91:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(TCP(c.in).Addr(), c.out) << c.in;
  auto refused = TCP("[::1]:91:00").Send(base::Context::Background(), {'x'});
  EXPECT_EQ(refused.err.Text(),
            "printer [::1]:91:00 unreachable: address [::1]:91:00: too many colons in address");
}

TEST(RealTimeStatusTest, BitsToPaperAndCover) {
  struct Case {
    std::optional<std::uint8_t> q2, q4;
    Paper paper;
    Cover cover;
  };
  const Case cases[] = {
      {0x12, 0x12, kPaperOK, kCoverClosed},          {0x16, 0x12, kPaperOK, kCoverOpen},
      {0x12, 0x1E, kPaperLow, kCoverClosed},         {0x12, 0x72, kPaperOut, kCoverClosed},
      {0x12, 0x7E, kPaperOut, kCoverClosed},  // out wins over low
      {0x32, std::nullopt, kPaperOut, kCoverClosed}, {0x12, std::nullopt, kUnknown, kCoverClosed},
      {std::nullopt, 0x12, kUnknown, kUnknown},
  };
  for (const Case& c : cases) {
    std::vector<int> asked;
    Status st = realTimeStatus([&](std::uint8_t n) {
      asked.push_back(n);
      return n == kAskOfflineCause ? c.q2 : c.q4;
    });
    EXPECT_EQ(st, (Status{c.paper, c.cover}));
    EXPECT_EQ(asked.size(), c.q2 ? 2u : 1u) << "question 4 only after an answer to 2";
  }
  EXPECT_TRUE(validAnswer(0x12));
  EXPECT_FALSE(validAnswer(0x13));
  EXPECT_FALSE(validAnswer(0x92));
}

class TCPTest : public ::testing::Test {
 protected:
  // The transport to the fake printer, with a short answer time and `options` otherwise.
  std::shared_ptr<TCP> tcp(TCPOptions options = {}) {
    options.answer_timeout = 200ms;
    return std::make_shared<TCP>(printer_.Addr(), options);
  }
  FakePrinter printer_;
};

TEST_F(TCPTest, SendsTheJobOnItsOwnConnection) {
  Bytes job = {'h', 'e', 'l', 'l', 'o', 0x1B, 0x40};
  auto t = tcp();
  SendResult r = t->Send(base::Context::Background(), job);
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(r.written, job.size());
  r = t->Send(base::Context::Background(), {});
  EXPECT_TRUE(r.err.Ok());
  EXPECT_EQ(r.written, 0u);
  ASSERT_TRUE(printer_.WaitEnded(2, 2s));
  EXPECT_EQ(printer_.Received(0), job);
  EXPECT_TRUE(printer_.Received(1).empty());
}

TEST_F(TCPTest, UnreachableSendsNothing) {
  std::string addr = printer_.Addr();
  printer_.Close();
  SendResult r = TCP(addr).Send(base::Context::Background(), {1, 2, 3});
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.err.Text(),
            "printer " + addr + " unreachable: connect " + addr + ": connection refused");
  EXPECT_EQ(Classify(r), Result::kNothingSent);
  auto st = TCP(addr).Status(base::Context::Background());
  EXPECT_FALSE(st.Ok());
}

// A status question inside the job makes the printer answer while the job is still arriving;
// the answer left unread must not cost the job its end.
TEST_F(TCPTest, PrinterTalkingBackGetsTheWholeJob) {
  for (std::size_t size : {std::size_t{256} << 10, std::size_t{1} << 20}) {
    Bytes job(size, 'x');
    for (std::size_t at : {std::size_t{0}, size / 2}) {
      job[at] = kDLE;
      job[at + 1] = kEOT;
      job[at + 2] = kAskOfflineCause;
    }
    std::size_t conn = printer_.Connections();
    SendResult r = tcp()->Send(base::Context::Background(), job);
    ASSERT_TRUE(r.err.Ok()) << r.err.Text();
    EXPECT_EQ(r.written, size);
    ASSERT_TRUE(printer_.WaitEnded(conn + 1, 5s));
    ASSERT_EQ(printer_.Received(conn).size(), size);
    EXPECT_TRUE(printer_.Received(conn) == job);
  }
}

// A printer that takes the connection and never reads: the kernels take the job, the printer
// does not; the send ends at its deadline with only what the printer's kernel acknowledged.
TEST_F(TCPTest, PrinterThatNeverReadsIsPartlySent) {
  printer_.StopReading(true);
  auto t = tcp({.send_timeout = 300ms});
  Bytes job(256 << 10, 'x');
  SendResult r = t->Send(base::Context::Background(), job);
  ASSERT_FALSE(r.err.Ok());
  EXPECT_TRUE(base::Is(r.err.Err(), base::ErrIOTimeout)) << r.err.Text();
  EXPECT_EQ(Classify(r), Result::kPartlySent);
  EXPECT_GT(r.written, 0u);  // the printer's receive buffer
  EXPECT_LT(r.written, job.size());
  EXPECT_TRUE(printer_.Received(0).empty());
}

// A reset part-way: a job larger than the kernels' buffers breaks its write; a smaller one is
// all written and breaks while its end is still unacknowledged. Either way only what the
// printer acknowledged counts, at least what it read and never the whole job.
TEST_F(TCPTest, ResetPartWayIsPartlySent) {
  for (std::size_t size : {std::size_t{8} << 20, std::size_t{256} << 10}) {
    printer_.ResetAfter(1000);
    Bytes job(size, 'x');
    std::size_t conn = printer_.Connections();
    SendResult r = tcp()->Send(base::Context::Background(), job);
    ASSERT_TRUE(printer_.WaitEnded(conn + 1, 5s));
    ASSERT_FALSE(r.err.Ok()) << size;
    EXPECT_EQ(Classify(r), Result::kPartlySent) << size;
    EXPECT_GE(r.written, printer_.Received(conn).size()) << size;
    EXPECT_LT(r.written, job.size()) << size;
    EXPECT_NE(r.err.Text().find(fmt::format(" of {} bytes", size)), std::string::npos)
        << r.err.Text();
    EXPECT_NE(r.err.Text().find("connection reset by peer"), std::string::npos) << r.err.Text();
  }
}

TEST_F(TCPTest, CancellationCutsABlockedSendAtOnce) {
  struct Case {
    std::size_t size;
    bool read_first;  // the printer reads a little before it stops
    std::string stopped;
  };
  const Case cases[] = {
      // Larger than the buffers: the write blocks until the signal ends.
      {std::size_t{64} << 20, true, "write stopped after"},
      // Within the buffers: the write is done, the wait for the printer's acknowledgement is not.
      {std::size_t{64} << 10, false, " of 65536 bytes acknowledged"},
  };
  for (const Case& c : cases) {
    printer_.StopReading(!c.read_first);
    Bytes job(c.size, 'x');
    base::Context ctx = base::Context::Background().WithCancel();
    base::SteadyTime cancelled_at;
    std::jthread canceller([&] {
      if (c.read_first && printer_.WaitReceived(1, 5s)) printer_.StopReading(true);
      std::this_thread::sleep_for(100ms);
      cancelled_at = base::SteadyClock::now();
      ctx.Cancel();
    });
    SendResult r = tcp()->Send(ctx, job);
    EXPECT_LT(base::SteadyClock::now() - cancelled_at, 500ms);
    ASSERT_FALSE(r.err.Ok());
    EXPECT_GT(r.written, 0u) << r.err.Text();
    EXPECT_LT(r.written, job.size());
    EXPECT_TRUE(base::Is(r.err.Err(), base::ErrCanceled)) << r.err.Text();
    EXPECT_NE(r.err.Text().find(c.stopped), std::string::npos) << r.err.Text();
  }
}

TEST_F(TCPTest, CallerDeadlineLimitsTheJob) {
  printer_.StopReading(true);
  Bytes job(64 << 20, 'x');
  base::Context ctx = base::Context::Background().WithTimeout(300ms);
  auto start = base::SteadyClock::now();
  SendResult r = tcp({.send_timeout = 10s})->Send(ctx, job);
  EXPECT_LT(base::SteadyClock::now() - start, 3s);
  EXPECT_EQ(Classify(r), Result::kPartlySent);
  // Without a deadline of the caller's, send_timeout limits it.
  start = base::SteadyClock::now();
  r = tcp({.send_timeout = 300ms})->Send(base::Context::Background(), job);
  EXPECT_LT(base::SteadyClock::now() - start, 3s);
  EXPECT_TRUE(base::Is(r.err.Err(), base::ErrIOTimeout)) << r.err.Text();
}

TEST_F(TCPTest, StatusReadsTheAnswers) {
  struct Case {
    Bytes q2, q4;
    Status want;
  };
  const Case cases[] = {
      {{0x12}, {0x12}, {kPaperOK, kCoverClosed}},
      {{0x16}, {0x1E}, {kPaperLow, kCoverOpen}},
      {{0x32}, {}, {kPaperOut, kCoverClosed}},
      {{}, {0x12}, {kUnknown, kUnknown}},      // silent: question 4 is not asked
      {{0x13}, {0x12}, {kUnknown, kUnknown}},  // invalid
      {{0x92}, {0x12}, {kUnknown, kUnknown}},
  };
  for (const Case& c : cases) {
    printer_.Answer(2, c.q2);
    printer_.Answer(4, c.q4);
    auto st = tcp()->Status(base::Context::Background());
    ASSERT_TRUE(st.Ok()) << st.Err().Text();
    EXPECT_EQ(*st, c.want) << int(c.q2.empty() ? -1 : c.q2[0]);
  }
  ASSERT_TRUE(printer_.WaitEnded(std::size(cases), 2s));
  EXPECT_EQ(printer_.Received(0), (Bytes{0x10, 0x04, 2, 0x10, 0x04, 4}));
  EXPECT_EQ(printer_.Received(3), (Bytes{0x10, 0x04, 2}));
}

TEST_F(TCPTest, NoStatusQueryOnlyConnects) {
  auto st = tcp({.no_status_query = true})->Status(base::Context::Background());
  ASSERT_TRUE(st.Ok());
  EXPECT_EQ(*st, (Status{kUnknown, kUnknown}));
  ASSERT_TRUE(printer_.WaitEnded(1, 2s));
  EXPECT_TRUE(printer_.Received(0).empty());
}

}  // namespace
}  // namespace quarnel::printers
