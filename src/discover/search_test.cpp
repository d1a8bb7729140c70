/*
 * Runs Search end to end and checks what it returns, then checks Whoami on the account running the
 * tests. The SearchTest cases replace the queue and network sources with lambdas and point the
 * serial listing at a temporary folder, while the cupsd case keeps the default queue source and
 * runs a real private spooler. The environment can switch the network kind off, so each test that
 * asks for a sweep first pins QUARNEL_NETWORK_SEARCH through a NetworkSearch object, which has to
 * outlive the call to Search.
 */
#include "discover/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fakes/cupsd/private_cupsd.h"
#include "fakes/escpos/fake_printer.h"
#include "support/temp_dir.h"

namespace quarnel::discover {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The network search variable set for one test, and put back after it.
class NetworkSearch {
 public:
  // Copies the old value before the overwrite, since setenv may invalidate the pointer that getenv
  // returned.
  explicit NetworkSearch(const char* value) {
    if (const char* old = ::getenv(kName)) old_ = old;
    ::setenv(kName, value, 1);
  }
  ~NetworkSearch() {
    // An empty optional means the variable was not set at all, which is not the same as set to an
    // empty string, so it is removed again.
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr char kName[] = "QUARNEL_NETWORK_SEARCH";
  std::optional<std::string> old_;
};

winspool::Printer queue(std::string name, std::string port) {
  winspool::Printer p;
  p.name = std::move(name);
  p.port = std::move(port);
  return p;
}

// A spooler with a receipt printer and a PDF writer, a serial folder with one port, and a
// network that answers with one printer (a fake: nothing is swept).
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.Path() / "serial");
    // The link's target is an ordinary file, so no serial device is needed; the tests expect the
    // link's name, COM3, as the address.
    std::ofstream(tmp_.Path() / "ttyV0").put('\n');
    fs::create_symlink(tmp_.Path() / "ttyV0", tmp_.Path() / "serial" / "COM3");
    sources_.queues = [] {
      // The second queue is there to be dropped: the tests expect only Receipts from this source.
      return base::Result<std::vector<winspool::Printer>>(std::vector<winspool::Printer>{
          queue("Receipts", "USB001"), queue("Microsoft Print to PDF", "PORTPROMPT:")});
    };
    // The sys folder is never created, but its path must be given: an empty field would make the
    // listing read the machine's own /sys.
    sources_.serial = {(tmp_.Path() / "serial").string(), (tmp_.Path() / "sys").string()};
    // Runs on the kind's detached thread and writes the fixture through this. Reading driven_
    // after Search is in order only because Search took this kind's answer under the slot's mutex,
    // so a test whose network kind is late must replace this lambda.
    sources_.network = [this](const base::Context&, const std::vector<std::string>& driven) {
      driven_ = driven;
      return Answer{{{.transport = "tcp",
                      .address = "192.168.1.7:9100",
                      .name = "192.168.1.7",
                      .detail = "answers on port 9100"}},
                    base::OkStatus()};
    };
  }
  // Joins transport and address in result order, as in "serial:COM3", so that one matcher checks
  // kind, address and order together.
  static std::vector<std::string> addresses(const Result& r) {
    std::vector<std::string> out;
    for (const Found& f : r.printers) out.push_back(f.transport + ":" + f.address);
    return out;
  }

  testing::TempDir tmp_{"discover-search-XXXXXX"};
  Sources sources_;
  std::vector<std::string> driven_;
};

TEST_F(SearchTest, FindsQueuesSerialPortsAndTheNetworkInKindOrder) {
  NetworkSearch on("on");
  Result r = Search(base::Context::Background(), true, {"192.168.1.50:9100"}, sources_);
  // Answers are collected in the order the kinds were added, not the order in which their threads
  // finish.
  EXPECT_THAT(addresses(r), ElementsAre("queue:Receipts", "serial:COM3", "tcp:192.168.1.7:9100"));
  EXPECT_TRUE(r.problems.empty());
  EXPECT_FALSE(base::IsZero(r.at));
  EXPECT_EQ(r.swept_at, r.at);
  EXPECT_EQ(driven_, std::vector<std::string>{"192.168.1.50:9100"});

  // Without a sweep the network kind is not even added, so swept_at stays zero although the
  // variable is "on".
  Result unswept = Search(base::Context::Background(), false, {}, sources_);
  EXPECT_THAT(addresses(unswept), ElementsAre("queue:Receipts", "serial:COM3"));
  EXPECT_TRUE(base::IsZero(unswept.swept_at));
}

TEST_F(SearchTest, OnlyExactlyOffKeepsTheNetworkOut) {
  struct Case {
    const char* value;
    bool swept;
  };
  // "Off" and "off " with a trailing space still sweep and give three printers; "off" alone leaves
  // the queue and the serial port.
  for (const Case& c : {Case{"off", false}, Case{"Off", true}, Case{"off ", true}}) {
    SCOPED_TRACE(c.value);
    NetworkSearch env(c.value);
    Result r = Search(base::Context::Background(), true, {}, sources_);
    EXPECT_EQ(r.printers.size(), c.swept ? 3u : 2u);
    EXPECT_EQ(base::IsZero(r.swept_at), !c.swept);
  }
}

TEST_F(SearchTest, AFailedOrLateKindIsAProblemAndTheOthersStay) {
  NetworkSearch on("on");
  sources_.queues = [] {
    return base::Result<std::vector<winspool::Printer>>(base::Error("the spooler is not running"));
  };
  // Shared with the lambda, because the late kind's thread may still read the flag after the test
  // body has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  sources_.network = [release](const base::Context&, const std::vector<std::string>&) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reached only after Search has given up on this kind, so "late:9100" must not show up among
    // the printers.
    return Answer{{{.transport = "tcp", .address = "late:9100"}}, base::OkStatus()};
  };
  // Short enough to keep the test quick, yet the queue and serial kinds have to answer within it.
  sources_.limit = std::chrono::milliseconds(100);
  Result r = Search(base::Context::Background(), true, {}, sources_);
  *release = true;
  EXPECT_THAT(addresses(r), ElementsAre("serial:COM3"));
  EXPECT_THAT(r.problems,
              ElementsAre("the search for print queues failed: the spooler is not running",
                          "the search for printers on the network did not finish in time"));
}

TEST(SearchCups, FindsTheRawQueuesOfTheSpoolerAndItsDevicesButNotItsFiles) {
  auto cupsd = fakes::PrivateCupsd::Start();
  ASSERT_TRUE(cupsd.Ok()) << cupsd.Err().Text();
  fakes::FakePrinter bar, kitchen;
  ASSERT_TRUE((*cupsd)->AddRawQueue("Bar", "socket://" + bar.Addr()).Ok());
  // Of the four queues this one must be left out, as it prints to a plain file; Counter also has a
  // file: address, but a device under /dev/usb, and stays.
  const base::Status to_file = (*cupsd)->AddRawQueue("Copies", "file:///dev/null");
  ASSERT_TRUE(to_file.Ok()) << to_file.Text();
  const base::Status to_usb = (*cupsd)->AddRawQueue("Counter", "file:/dev/usb/lp0");
  ASSERT_TRUE(to_usb.Ok()) << to_usb.Text();
  ASSERT_TRUE((*cupsd)->AddRawQueue("Kitchen", "socket://" + kitchen.Addr()).Ok());
  testing::TempDir tmp("discover-cups-XXXXXX");
  Sources sources;
  // This folder is never created: a missing one has to count as no ports, or the check for no
  // problems would fail.
  sources.serial = {(tmp.Path() / "none").string(), ""};
  Result r = Search(base::Context::Background(), false, {}, sources);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  // Fatal on a mismatch, since the checks below index three entries.
  ASSERT_EQ(r.printers.size(), 3u);
  EXPECT_EQ(r.printers[0].address, "Bar");
  EXPECT_EQ(r.printers[0].name, "Bar");
  EXPECT_THAT(r.printers[0].detail, ::testing::StartsWith("port socket://" + bar.Addr()));
  EXPECT_EQ(r.printers[1].address, "Counter");
  EXPECT_THAT(r.printers[1].detail, ::testing::StartsWith("port file:/dev/usb/lp0"));
  EXPECT_EQ(r.printers[2].address, "Kitchen");
  EXPECT_EQ(r.printers[2].transport, "queue");
}

TEST(Whoami, NamesTheAccountAndHowItRuns) {
  Self s = Whoami();
  EXPECT_FALSE(s.user.empty());
  // Compares with the effective user id, so the test holds both as root and as an ordinary user.
  EXPECT_EQ(s.elevated, ::geteuid() == 0);
  EXPECT_FALSE(s.session.has_value());
  const char* invocation = ::getenv("INVOCATION_ID");
  ::setenv("INVOCATION_ID", "5c0b3e1f", 1);
  EXPECT_TRUE(Whoami().service);
  ::unsetenv("INVOCATION_ID");
  EXPECT_FALSE(Whoami().service);
  if (invocation != nullptr) ::setenv("INVOCATION_ID", invocation, 1);
}

}  // namespace
}  // namespace quarnel::discover
