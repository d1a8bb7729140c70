#include <gtest/gtest.h>

#include "discover/internal/kinds.h"

namespace quarnel::discover {
namespace {

// Sets only the texts the rules read; a test that needs an offline queue sets `status` or
// `attributes` on the result itself.
winspool::Printer printer(std::string name, std::string port, std::string driver = "") {
  winspool::Printer p;
  p.name = std::move(name);
  p.port = std::move(port);
  p.driver = std::move(driver);
  return p;
}

TEST(Queues, TellsPrintersFromTheQueuesThatOnlyLookLikeThem) {
  struct Case {
    winspool::Printer queue;
    bool printer;
  };
  // Ports are judged one by one after splitting at commas, and one good port is enough.
  // "nul:,FILE:" fails on both parts, the first by the table and the second because no path
  // follows "file:"; "USB001,FILE:" passes on its first. A blank port counts as a printer,
  // provided the name and driver rules let it through.
  const Case cases[] = {
      {printer("Microsoft Print to PDF", "PORTPROMPT:"), false},
      {printer("Office", "USB001", "Microsoft Print To PDF"), false},
      {printer("Fax", "USB001"), false},
      {printer("  FAX ", "USB001"), false},
      {printer("Fax Printer", "USB001"), true},  // the name rule for fax is an equality
      {printer("Receipts", "FILE:"), false},
      {printer("Receipts", "nul:,FILE:"), false},
      {printer("Receipts", "USB001,FILE:"), true},
      {printer("Receipts", ""), true},
      {printer("Receipts", "   "), true},
      {printer("Notes", "nul:", "Send to OneNote 2016"), false},
      {printer("Bar", "socket://192.168.1.50:9100", "Local Raw Printer"), true},
      // CUPS queues, whose port is the device URI.
      {printer("Receipts", "file:///dev/null", "Local Raw Printer"), false},
      {printer("Receipts", "file:/dev/null"), false},
      {printer("Log", "FILE:/tmp/tickets.prn"), false},
      {printer("Log", "file:///var/spool/tickets.prn"), false},
      {printer("Log", "file:/dev/"), false},
      // A USB receipt printer that CUPS drives as a file device.
      {printer("Counter", "file:/dev/usb/lp0", "Local Raw Printer"), true},
      {printer("Counter", "file:///dev/usb/lp0"), true},
      {printer("Counter", "file://localhost/dev/usb/lp1"), true},
      {printer("Counter", " FILE:/dev/ttyUSB0 "), true},
      {printer("PDF", "cups-pdf:/", "Generic CUPS-PDF Printer (no options)"), false},
      {printer("Front", "usb://EPSON/TM-T20II?serial=X4NF012345", "Local Raw Printer"), true},
      {printer("Kitchen", "ipp://10.0.0.7/ipp/print"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue.name + " on " + c.queue.port + " with " + c.queue.driver);
    EXPECT_EQ(isPrinter(c.queue), c.printer);
  }
}

TEST(Queues, DescribeEachPrinterByPortDriverAndOfflineState) {
  // Offline is known from two separate places, a bit in `status` and a bit in `attributes`; one
  // queue sets each, and both must give the same words.
  winspool::Printer offline = printer("Bar", "", "raw");
  offline.status = winspool::kPrinterOffline;
  winspool::Printer work_offline = printer("Kitchen", "USB001");
  work_offline.attributes = winspool::kAttributeWorkOffline;
  const std::vector<Found> found =
      queueEntries({printer("", "USB002"), printer("Fax", "USB003"),
                    printer("Front", "socket://10.0.0.9:9100", "Generic"), offline, work_offline,
                    printer("Plain", "")});
  // Six go in and four come out: the queue without a name and the one called "Fax" are dropped,
  // the others keep their order.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], (Found{.transport = "queue",
                             .address = "Front",
                             .name = "Front",
                             .detail = "port socket://10.0.0.9:9100, driver Generic"}));
  EXPECT_EQ(found[1].detail, "driver raw, shown as offline");
  EXPECT_EQ(found[2].detail, "port USB001, shown as offline");
  // Without port, driver or offline bit there are no parts to join, so no stray separator or label
  // may appear.
  EXPECT_EQ(found[3].detail, "");
}

TEST(Queues, AHangingSpoolerIsLeftAtTheEndOfTheContext) {
  // Shared with the listing task, which is abandoned and may still read the flag after this test
  // has returned; a plain local would be gone by then.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The listing ends only when `release` is set, which happens after queues() returns, so only
  // this timeout can bring the call back.
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(50));
  Answer a = queues(ctx, [release]() -> base::Result<std::vector<winspool::Printer>> {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<winspool::Printer>{};
  });
  *release = true;
  EXPECT_TRUE(a.found.empty());
  EXPECT_TRUE(base::Is(a.err.Err(), base::ErrDeadlineExceeded)) << a.err.Text();

  // An error from the listing itself must come through with its text unchanged.
  Answer failed =
      queues(base::Context::Background(), []() -> base::Result<std::vector<winspool::Printer>> {
        return base::Error("the spooler is not running");
      });
  EXPECT_EQ(failed.err.Text(), "the spooler is not running");
}

}  // namespace
}  // namespace quarnel::discover
