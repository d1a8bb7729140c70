/*
 * Checks the probe from its smallest piece outwards: first the exact bytes of the test ticket,
 * then a report and its JSON text, then a whole run that sends a ticket through a private CUPS
 * daemon to a fake printer. The first two need no printer. The last compares what the report says
 * with the lines the callback was given, then waits for the bytes at the printer's end.
 */
#include "app/probe.h"

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "fakes/cupsd/private_cupsd.h"
#include "fakes/escpos/fake_printer.h"
#include "support/zone_scope.h"

namespace quarnel::app {
namespace {

std::string textOf(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(TestTicket, HoldsTheLinesByteForByte) {
  // The ticket prints local time, so the zone has to be fixed before the ticket is built: Athens
  // is three hours ahead of UTC in May, which turns 06:30Z into 09:30.
  quarnel::testing::ZoneScope zone("Europe/Athens");
  const base::WallTime at = base::ParseRfc3339("2026-05-04T06:30:00Z")->at;
  printers::Config tcp;
  tcp.transport = "tcp";
  tcp.address = "192.168.1.50";
  const base::Bytes ticket = TestTicket(at, tcp);
  EXPECT_EQ(ticket.size(), 145u);
  // The ticket ends with a zero byte, so the literal is taken by its counted length of 144 and the
  // zero is appended as byte 145. A changed version or wording in the ticket changes both counts.
  EXPECT_EQ(textOf(ticket),
            std::string("\x1b@Quarnel 0.5.1 test ticket\n2026-05-04 09:30:00\nsent through: tcp\n"
                        "to: 192.168.1.50\nIf you can read this, the bridge reaches\n"
                        "this printer.\n\n\n\n\x1dV\x42",
                        144) +
                std::string(1, '\0'));

  printers::Config serial;
  serial.transport = "serial";
  serial.address = "COM3";
  serial.serial = printers::SerialSettings{}.WithDefaults();
  // Searching for the address, the line settings and the start of the next sentence as one piece
  // also proves that nothing stands between them.
  EXPECT_NE(textOf(TestTicket(at, serial))
                .find("to: COM3\nline: 9600 baud, parity none, flow none\nIf you can"),
            std::string::npos);
}

TEST(Probe, WithoutAPrinterTheReportHoldsOnlyTheAccountAndTheSearch) {
  Probe p{.search = true};
  auto report = p.Run(base::Context::Background());
  ASSERT_TRUE(report.Ok());
  EXPECT_TRUE(report->found.has_value());
  EXPECT_FALSE(report->send || report->status);

  base::JsonWriter w;
  // The report is filled by hand so that its durations are fixed: 830 ms has to come out as
  // "830ms" and 1250 ms as "1.25s". The unset search result and the empty status error must leave
  // no key behind.
  ProbeReport r;
  r.as = {.user = "quarnel"};
  r.send = ProbeSend{.transport = "queue",
                     .address = "Bar",
                     .written = 0,
                     .bytes = 145,
                     .result = "nothing sent",
                     .error = "no",
                     .took = std::chrono::milliseconds(830),
                     .trace = {"one"}};
  r.status = ProbeStatus{.transport = "tcp",
                         .address = "h",
                         .reach = "reachable",
                         .paper = "ok",
                         .cover = "closed",
                         .error = "",
                         .took = std::chrono::milliseconds(1250)};
  WriteProbeReport(w, r);
  EXPECT_EQ(w.Text(),
            R"({"as":{"user":"quarnel","elevated":false,"service":false},)"
            R"("send":{"transport":"queue","address":"Bar","written":0,"bytes":145,)"
            R"("result":"nothing sent","error":"no","took":"830ms","trace":["one"]},)"
            R"("status":{"transport":"tcp","address":"h","reach":"reachable","paper":"ok",)"
            R"("cover":"closed","took":"1.25s"}})");
}

TEST(Probe, APrintQueueTracesItsSendIntoTheReportAndTheCallback) {
  auto cupsd = fakes::PrivateCupsd::Start();
  ASSERT_TRUE(cupsd.Ok()) << cupsd.Err().Text();
  fakes::FakePrinter printer;
  ASSERT_TRUE((*cupsd)->AddRawQueue("Receipts", "socket://" + printer.Addr()).Ok());
  std::vector<std::string> told;
  // The callback appends to a local list by reference, so the list has to outlive the run.
  Probe p{.send = "queue:Receipts",
          .wait = std::chrono::seconds(5),
          .trace = [&](const std::string& line) { told.push_back(line); }};
  auto report = p.Run(base::Context::Background());
  ASSERT_TRUE(report.Ok()) << report.Err().Text();
  ASSERT_TRUE(report->send.has_value());
  EXPECT_EQ(report->send->result, "sent") << report->send->error;
  EXPECT_EQ(report->send->bytes, report->send->written);
  EXPECT_FALSE(report->send->trace.empty());
  EXPECT_EQ(report->send->trace, told);
  // Arrival is checked at the printer itself, with its own time limit, and not taken from the
  // report's word.
  ASSERT_TRUE(printer.WaitReceived(report->send->bytes, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quarnel::app
