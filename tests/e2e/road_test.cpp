// The road of print jobs through a running bridge: the fake shop offers jobs, fake network
// printers on loopback print them, and the bridge reports each outcome.
#include "e2e/road.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "fakes/escpos/fake_printer.h"
#include "support/eventually.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakePrinter;
using fakes::ShopAnswer;
using fakes::ShopRoute;
using quarnel::testing::Eventually;

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// One column of one row of the bridge's spool, read the way another process would.
std::string spoolColumn(const Bridge& bridge, const std::string& column, const std::string& job) {
  return bridge.Scalar("SELECT " + column + " FROM print_job WHERE job_id = ?", {job});
}

// Whether some connection to the printer received exactly these bytes.
bool printed(const FakePrinter& printer, const base::Bytes& bytes) {
  for (std::size_t i = 0; i < printer.Connections(); ++i) {
    if (printer.Received(i) == bytes) return true;
  }
  return false;
}

class RoadTest : public ::testing::Test {
 protected:
  // Pairs the bridge from a process of its own.
  void pair() {
    const Ran paired = bridge_.Pair(shop_.Origin());
    ASSERT_EQ(paired.code, 0) << paired.err;
    EXPECT_EQ(paired.out, "paired as \"Front desk\" with " + shop_.Origin() + "\n");
  }

  Shop shop_;
  Bridge bridge_;
};

TEST_F(RoadTest, APairingFromASecondProcessThenJobsPrintAndAreAcknowledged) {
  FakePrinter printer;
  shop_.SetPrinters({{"p1", printer.Addr()}});
  base::Bytes binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<std::uint8_t>(i));
  const base::Bytes text = B("\x1b@hello from the shop\n\x1dV\x42");
  shop_.Offer({{"j1", "p1", 7, text, ""}, {"j2", "p1", 8, binary, ""}});

  auto run = bridge_.Run();
  ASSERT_TRUE(run->WaitForErr("waiting for a pairing")) << run->Err();
  pair();
  ASSERT_TRUE(run->WaitForErr("the pairing was read", 1, 6s)) << run->Err();
  ASSERT_TRUE(shop_.WaitReports(2, 15s)) << run->Err();

  const std::vector<Report> reports = shop_.Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(reports[i].ack);
    EXPECT_EQ(reports[i].job, i == 0 ? "j1" : "j2");
    EXPECT_EQ(reports[i].body, i == 0 ? R"({"seq":7})" : R"({"seq":8})");
  }
  EXPECT_TRUE(printed(printer, text));
  EXPECT_TRUE(printed(printer, binary));

  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
}

TEST_F(RoadTest, AnUnreachablePrinterGivesARetryableRefusal) {
  shop_.SetPrinters({{"p1", "127.0.0.1:" + std::to_string(FreePort())}});
  shop_.Offer({{"j1", "p1", 1, B("ticket"), ""}});
  pair();
  auto run = bridge_.Run();
  ASSERT_TRUE(shop_.WaitReports(1, 15s)) << run->Err();
  const Report r = shop_.Reports().at(0);
  EXPECT_FALSE(r.ack);
  EXPECT_EQ(r.job, "j1");
  EXPECT_NE(r.body.find(R"("retryable":true,"uncertain":false)"), std::string::npos) << r.body;
}

TEST_F(RoadTest, APrinterThatClosesMidJobGivesUncertain) {
  FakePrinter printer;
  printer.ResetAfter(1000);  // status questions are shorter; the job is cut
  shop_.SetPrinters({{"p1", printer.Addr()}});
  shop_.Offer({{"j1", "p1", 1, base::Bytes(8 << 20, 'x'), ""}});
  pair();
  auto run = bridge_.Run();
  ASSERT_TRUE(shop_.WaitReports(1, 20s)) << run->Err();
  const Report r = shop_.Reports().at(0);
  EXPECT_FALSE(r.ack);
  EXPECT_NE(r.body.find(R"("retryable":false,"uncertain":true)"), std::string::npos) << r.body;
}

TEST_F(RoadTest, AReportAnswered410IsDroppedAndNotSentAgain) {
  FakePrinter printer;
  shop_.SetPrinters({{"p1", printer.Addr()}});
  shop_.Fake().FailNext(ShopRoute::kAck, 1, ShopAnswer::Error(410, "gone", "that job is gone"));
  shop_.Offer({{"j1", "p1", 1, B("first"), ""}});
  pair();
  {
    auto run = bridge_.Run();
    ASSERT_TRUE(shop_.WaitReports(1, 15s)) << run->Err();
    ASSERT_TRUE(run->WaitForErr("the server would not take a report; it is dropped")) << run->Err();
    // The report is marked done in the spool right after that line.
    EXPECT_TRUE(Eventually([&] { return spoolColumn(bridge_, "reported", "j1") == "1"; }))
        << spoolColumn(bridge_, "reported", "j1");
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
  }
  // A new run reports what is unreported, and j1 is not among it.
  shop_.Offer({{"j2", "p1", 2, B("second"), ""}});
  auto run = bridge_.Run();
  ASSERT_TRUE(shop_.WaitReports(2, 15s)) << run->Err();
  const std::vector<Report> reports = shop_.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].job, "j2");
  EXPECT_TRUE(reports[1].ack);
}

TEST_F(RoadTest, KilledDuringASendTheNextRunReportsTheJobUncertain) {
  FakePrinter printer;
  printer.StopReading(true);  // the job's bytes stall in the socket's buffers
  shop_.SetPrinters({{"p1", printer.Addr()}});
  shop_.Offer({{"j1", "p1", 5, base::Bytes(8 << 20, 'x'), ""}});
  pair();
  {
    auto run = bridge_.Run();
    ASSERT_TRUE(Eventually([&] { return spoolColumn(bridge_, "state", "j1") == "printing"; }, 15s))
        << run->Err();
    run->Signal(SIGKILL);
    EXPECT_EQ(run->Wait(), 128 + SIGKILL);
  }
  printer.StopReading(false);
  const std::size_t connections = printer.Connections();

  auto run = bridge_.Run();
  ASSERT_TRUE(shop_.WaitReports(1, 15s)) << run->Err();
  const Report r = shop_.Reports().at(0);
  EXPECT_FALSE(r.ack);
  EXPECT_EQ(r.job, "j1");
  EXPECT_NE(r.body.find(R"("retryable":false,"uncertain":true)"), std::string::npos) << r.body;
  // Nothing of the job went to the printer again: later connections only asked its status.
  for (std::size_t i = connections; i < printer.Connections(); ++i) {
    EXPECT_LE(printer.Received(i).size(), 9u);
  }
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
  // Logged at the start, before the report; counted once all it wrote has been read.
  EXPECT_EQ(run->CountErr("level=ERROR msg=\"a job was being sent when the bridge last stopped; "
                          "it is reported as uncertain\" printer=p1 job=j1 seq=5"),
            1)
      << run->Err();
}

}  // namespace
}  // namespace quarnel::e2e
