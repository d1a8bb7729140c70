// road-demo: the whole road of print jobs on this PC, to watch. A fake shop server and a fake
// network printer listen on loopback; a bridge with a data directory of its own is paired with
// the shop and run (the real `quarnel` program, as processes); the shop offers a few print jobs;
// the demo shows what the printer received and what the shop was told, then stops everything.
#include <signal.h>

#include <cstdio>
#include <string>

#include "e2e/road.h"
#include "fakes/escpos/fake_printer.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;

// ESC @ (initialise), the text, three line feeds, GS V 66 0 (feed and cut).
base::Bytes ticket(const std::string& text) {
  std::string bytes = "\x1b@" + text + "\n\n\n\x1dV\x42";
  bytes.push_back('\0');
  return base::Bytes(bytes.begin(), bytes.end());
}

// The text of a ticket as the printer received it, without its commands and empty lines.
std::string shown(const base::Bytes& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    if (b == 0x1b) {
      i += 1;  // ESC @
    } else if (b == 0x1d) {
      i += 3;  // GS V 66 0
    } else if (b == '\n') {
      if (!out.empty() && out.back() != '\n') out += "\n";
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
    }
  }
  return out;
}

void step(const std::string& text) { std::printf("\n== %s\n", text.c_str()); }

void indent(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::printf("   %s\n", text.substr(start, end - start).c_str());
    start = end + 1;
  }
}

}  // namespace

int main() {
  e2e::Shop shop;
  fakes::FakePrinter printer;
  e2e::Bridge bridge;
  step("a fake shop server at " + shop.Origin() + ", a fake printer \"bar\" at " + printer.Addr());
  shop.SetPrinters({{"bar", printer.Addr()}}, 5);

  step("quarnel pair --url " + shop.Origin() + " --code ABCD-EFGH-JKLM");
  const e2e::Ran paired = bridge.Pair(shop.Origin());
  indent(paired.out + paired.err);
  if (paired.code != 0) return 1;

  const std::vector<std::string> orders = {"Order 101: 2 x espresso", "Order 102: 1 x toast",
                                           "Order 103: 3 x orange juice"};
  step("the shop offers " + std::to_string(orders.size()) + " print jobs");
  std::vector<e2e::ShopJob> jobs;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    jobs.push_back({"job-" + n, "bar", static_cast<std::int64_t>(i + 1), ticket(orders[i]), ""});
    std::printf("   job-%s (seq %s): %s\n", n.c_str(), n.c_str(), orders[i].c_str());
  }
  shop.Offer(jobs);

  step("quarnel run --data-dir " + bridge.DataDir() + " --control " + bridge.Control());
  auto run = bridge.Run();
  const bool reported = shop.WaitReports(orders.size(), 30s);

  step("what the printer received");
  for (std::size_t i = 0; i < printer.Connections(); ++i) {
    const base::Bytes got = printer.Received(i);
    if (got.size() > 9) indent(shown(got));  // status questions are shorter than any job
  }
  step("what the shop was told");
  for (const e2e::Report& r : shop.Reports()) {
    std::printf("   %s %s %s\n", r.ack ? "ack " : "nack", r.job.c_str(), r.body.c_str());
  }
  step("quarnel status");
  indent(bridge.Tell("status").out);

  step("stopping the bridge (SIGTERM)");
  run->Signal(SIGTERM);
  const int code = run->Wait().value_or(-1);
  std::printf("   exit code %d\n", code);
  step("the bridge's log");
  indent(run->Err());
  if (!reported) {
    std::printf("\nthe jobs were not all reported within 30 seconds\n");
    return 1;
  }
  std::printf("\nall %zu jobs printed and acknowledged\n", orders.size());
  return code == 0 ? 0 : 1;
}
