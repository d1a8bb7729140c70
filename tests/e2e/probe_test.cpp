// `quarnel probe` as a process: test tickets to a fake network printer and through a
// pseudo-terminal behind a COM link, a status question, and the format errors and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/road.h"
#include "fakes/escpos/fake_printer.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quarnel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The probe of this build, its zone fixed, the network search off, serial ports in `serial`.
Ran probe(const std::vector<std::string>& args, const std::string& serial = "/nonexistent") {
  // Arguments go straight to the program without a shell, so a printer name with spaces or quotes
  // needs no escaping.
  std::vector<std::string> argv = {QuarnelBin(), "probe"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(
      argv,
      {{"TZ", "Asia/Tokyo"}, {"QUARNEL_NETWORK_SEARCH", "off"}, {"QUARNEL_SERIAL_DIR", serial}});
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The ticket with its time line cut out (the 19 bytes after the header line), and that line.
std::pair<Bytes, std::string> withoutTime(const Bytes& ticket) {
  // The offset is 2 for the bytes \x1b@ plus 26 for the header with its newline, so 28. Bytes 28
  // to 46 hold the time, and the newline after it stays in the rest.
  const std::size_t at = 2 + std::string("Quarnel 0.5.1 test ticket\n").size();
  // A ticket shorter than 47 bytes comes back whole with an empty time, which keeps the iterators
  // below inside it and lets the caller's comparison fail with the bytes it got.
  if (ticket.size() < at + 19) return {ticket, ""};
  Bytes rest(ticket.begin(), ticket.begin() + at);
  rest.insert(rest.end(), ticket.begin() + at + 19, ticket.end());
  return {rest, std::string(ticket.begin() + at, ticket.begin() + at + 19)};
}

// Tokyo's local time (UTC+9, no summer time) of `t`, as the ticket writes it.
std::string tokyo(time_t t) {
  // Shifting the seconds and then formatting as UTC keeps the result free of the zone the test
  // itself runs in: 0 becomes "1970-01-01 09:00:00".
  t += 9 * 3600;
  tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// The empty line after the header is what remains of the time line once withoutTime has cut its 19
// bytes. `line` must bring its own newline; it is empty for a network printer and holds the line
// settings for a serial one.
Bytes expectedWithoutTime(const std::string& transport, const std::string& address,
                          const std::string& line = "") {
  std::string text = "\x1b@Quarnel 0.5.1 test ticket\n\nsent through: " + transport +
                     "\nto: " + address + "\n" + line +
                     "If you can read this, the bridge reaches\nthis printer.\n\n\n\n";
  Bytes out = bytesOf(text);
  // Added byte by byte because the last one is zero, and a string built from a literal would stop
  // there.
  for (std::uint8_t b : {0x1D, 0x56, 0x42, 0x00}) out.push_back(b);
  return out;
}

TEST(ProbeTest, SendsTheTestTicketToANetworkPrinter) {
  fakes::FakePrinter printer;
  // The probe takes its time somewhere between these two readings, so they bound what the ticket
  // may say.
  const time_t before = ::time(nullptr);
  const Ran ran = probe({"--send", "tcp:" + printer.Addr()});
  const time_t after = ::time(nullptr);
  ASSERT_EQ(ran.code, 0) << ran.err << ran.out;
  // Bytes can still be on their way when the probe has exited, so what the printer received is
  // looked at after this wait.
  ASSERT_TRUE(printer.WaitEnded(1, 5000ms));
  const Bytes got = printer.AllReceived();
  auto [rest, when] = withoutTime(got);
  EXPECT_EQ(rest, expectedWithoutTime("tcp", printer.Addr()));
  bool in_window = false;
  // Tries every second of the window, both ends included: with before at 100 and after at 102,
  // three texts are accepted. A single comparison would fail whenever the second changes during
  // the run.
  for (time_t t = before; t <= after; ++t) in_window = in_window || when == tokyo(t);
  EXPECT_TRUE(in_window) << when;

  // The size of the whole ticket, time line included, must appear both as the bytes written and as
  // the bytes to write.
  const std::string size = std::to_string(got.size());
  EXPECT_TRUE(Has(ran.out, "{\n  \"as\": {\n    \"user\": ")) << ran.out;
  // Compared as text, so key order and indentation count too. The piece stops at the opening quote
  // of "took" because the duration differs from run to run.
  EXPECT_TRUE(Has(ran.out, "\"send\": {\n    \"transport\": \"tcp\",\n    \"address\": \"" +
                               printer.Addr() + "\",\n    \"written\": " + size +
                               ",\n    \"bytes\": " + size +
                               ",\n    \"result\": \"sent\",\n    \"took\": \""))
      << ran.out;
  EXPECT_FALSE(Has(ran.out, "\"found\"")) << ran.out;
  EXPECT_FALSE(Has(ran.out, "\"error\"")) << ran.out;
}

TEST(ProbeTest, AsksANetworkPrinterBeforeSending) {
  fakes::FakePrinter printer;
  const Ran ran = probe({"--status", "tcp:" + printer.Addr()});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(Has(ran.out, "\"status\": {\n    \"transport\": \"tcp\",\n    \"address\": \"" +
                               printer.Addr() +
                               "\",\n    \"reach\": \"reachable\",\n    \"paper\": \"ok\",\n"
                               "    \"cover\": \"closed\",\n    \"took\": \""))
      << ran.out;
  // A status question alone must leave no trace of a ticket in the report.
  EXPECT_FALSE(Has(ran.out, "\"send\"")) << ran.out;
}

TEST(ProbeTest, AFailedTicketIsReportedWithExitCodeOneAlsoIntoAFile) {
  // Nothing in this test listens on the port, so the status question and the ticket both fail to
  // reach a printer.
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  quarnel::testing::TempDir dir("e2e-probe-XXXXXX");
  const std::string out = dir.File("report.json");
  const Ran ran = probe({"--status", "tcp:" + closed, "--send", "tcp:" + closed, "--out", out});
  EXPECT_EQ(ran.code, 1) << ran.err;
  // With --out the report goes to the file alone, even when the ticket fails.
  EXPECT_EQ(ran.out, "");
  const std::string report = quarnel::testing::ReadFile(out);
  EXPECT_TRUE(Has(report, "\"result\": \"nothing sent\",\n    \"error\": \"")) << report;
  EXPECT_TRUE(Has(report,
                  "\"reach\": \"unreachable\",\n    \"paper\": \"unknown\",\n    "
                  "\"cover\": \"unknown\",\n    \"error\": \""))
      << report;
  EXPECT_EQ(report.back(), '\n');
  // The report must be readable and writable by its owner and by nobody else. The mask drops the
  // set-id and sticky bits, so just the nine access bits are compared.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ProbeTest, FormatErrorsAndTheirExitCodes) {
  quarnel::testing::TempDir dir("e2e-probe-XXXXXX");
  // `err` is looked for within stderr, so an entry that ends in ": " leaves the reason after it
  // open.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Starts with the space that follows the quoted printer, so a case adds just its own beginning,
  // such as probe: "tcp".
  const std::string format =
      " is not <transport>:<address>, such as tcp:192.168.1.50, serial:COM3 or "
      "\"queue:EPSON TM-T20III Receipt\"\n";
  const Case cases[] = {
      {{"foo", "bar"}, 2, "probe does not know what to do with [foo bar]\n"},
      {{"--send", "tcp"}, 2, "probe: \"tcp\"" + format},
      {{"--send", ":127.0.0.1"}, 2, "probe: \":127.0.0.1\"" + format},
      {{"--status", "tcp:"}, 2, "probe: \"tcp:\"" + format},
      {{"--send", "tcp:127.0.0.1:9", "--baud", "9600"},
       2,
       "probe: --baud, --parity and --flow are for a serial printer\n"},
      {{"--send", "ble:AA:BB"},
       2,
       "probe: printer \"ble:AA:BB\" uses transport \"ble\", which this bridge cannot drive\n"},
      {{"--send", "serial:COM0"}, 2, "probe: printer \"serial:COM0\" cannot be driven: "},
      {{"--send", "serial:COM3", "--parity", "mark"},
       2,
       "probe: printer \"serial:COM3\" cannot be driven: "},
      {{"--wait", "soon"}, 2, "invalid value \"soon\" for flag -wait"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output; the size check lets a case have a single
    // argument.
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Ran ran = probe(c.args);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_TRUE(Has(ran.err, c.err)) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  // A probe that fails writes its error into --out too.
  const std::string out = dir.File("failed.txt");
  // Here the whole file is compared, so nothing may stand before or after the message.
  EXPECT_EQ(probe({"--send", "tcp", "--out", out}).code, 2);
  EXPECT_EQ(quarnel::testing::ReadFile(out), "probe: \"tcp\"" + format);
}

TEST(ProbeTest, WithoutAPrinterItSearchesTheSerialFolder) {
  quarnel::testing::TempDir dir("e2e-probe-XXXXXX");
  // A link with a port's name is enough to be found; no real serial device is needed.
  fs::create_symlink("/dev/null", dir.Path() / "COM3");
  const Ran ran = probe({}, dir.Path().string());
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(Has(ran.out, "\"found\": {\n    \"at\": ")) << ran.out;
  EXPECT_TRUE(Has(ran.out, "\"transport\": \"serial\",\n        \"address\": \"COM3\"")) << ran.out;
  // The network search is switched off in the probe's environment, so the report must not speak of
  // a sweep.
  EXPECT_FALSE(Has(ran.out, "\"sweptAt\"")) << ran.out;
}

// socat's pseudo-terminal pair: the probe's end linked as COM3 in a serial folder, the far end
// read by the test.
TEST(ProbeTest, SendsTheTestTicketThroughASerialLine) {
  quarnel::testing::TempDir dir("e2e-probe-XXXXXX");
  // Raw mode without echo keeps the terminal from changing newlines or sending the ticket back to
  // its writer. The link gives the pseudo-terminal a fixed name, as its own number is not known
  // beforehand.
  const std::string near = "pty,raw,echo=0,link=" + dir.File("COM3");
  const std::string far_end = "pty,raw,echo=0,link=" + dir.File("far");
  const char* argv[] = {"socat", near.c_str(), far_end.c_str(), nullptr};
  pid_t socat = 0;
  ASSERT_EQ(::posix_spawnp(&socat, "socat", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  // socat makes the links some time after it starts; a probe run earlier would find no COM3.
  ASSERT_TRUE(quarnel::testing::Eventually(
      [&] { return fs::exists(dir.Path() / "COM3") && fs::exists(dir.Path() / "far"); }, 5s));
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int far = ::open(dir.File("far").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(far, 0);
  termios tio{};
  ::tcgetattr(far, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(far, TCSANOW, &tio);

  // Parity and flow are not given, so the line printed on the ticket also checks their defaults.
  const Ran ran = probe({"--send", "serial:COM3", "--baud", "19200"}, dir.Path().string());
  EXPECT_EQ(ran.code, 0) << ran.err << ran.out;
  Bytes got;
  const Bytes want =
      expectedWithoutTime("serial", "COM3", "line: 19200 baud, parity none, flow none\n");
  // The ticket may arrive in pieces, so `got` grows over the attempts until it holds the expected
  // bytes plus the 19 of the time. If that takes too long, the comparison below fails and shows
  // what came.
  quarnel::testing::Eventually(
      [&] {
        pollfd p{far, POLLIN, 0};
        // Reading after a successful poll keeps an attempt from blocking on a silent line, so the
        // five-second limit holds.
        if (::poll(&p, 1, 20) > 0) {
          std::uint8_t buf[512];
          const ssize_t n = ::read(far, buf, sizeof buf);
          if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return got.size() >= want.size() + 19;
      },
      5s);
  EXPECT_EQ(withoutTime(got).first, want);
  EXPECT_TRUE(Has(ran.out, "\"result\": \"sent\"")) << ran.out;
  ::close(far);
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
}

}  // namespace
}  // namespace quarnel::e2e
