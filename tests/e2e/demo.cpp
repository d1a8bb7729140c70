// road-demo: the whole road of print jobs on this PC, to watch, and then the offline road of a
// shop's page. A fake shop server and a fake network printer listen on loopback; a bridge with
// a data directory of its own is paired with the shop and run (the real `quarnel` program, as
// processes); the shop offers a few print jobs; the demo shows what the printer received and
// what the shop was told. Then the shop's server stops, a page on loopback records an order and
// prints its ticket through the bridge, the server starts again and the order reaches it; then
// everything stops.
#include <signal.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "base/json_writer.h"
#include "base/time_text.h"
#include "e2e/page.h"
#include "e2e/road.h"
#include "fakes/escpos/fake_printer.h"
#include "support/eventually.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;
using quarnel::testing::Eventually;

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

// The tickets the printer received from its connection `from` on (status questions are
// shorter than any ticket).
void showPrinted(const fakes::FakePrinter& printer, std::size_t from) {
  for (std::size_t i = from; i < printer.Connections(); ++i) {
    const base::Bytes got = printer.Received(i);
    if (got.size() > 9) indent(shown(got));
  }
}

// An answer as the demo shows it: its status and body, or why there was none.
std::string said(const base::Result<e2e::PageAnswer>& answer) {
  if (!answer.Ok()) return answer.Err().Text();
  return std::to_string(answer->status) + " " + answer->body;
}

// One order taken on the page while the server is away, printed at the bar as it is taken.
std::string offlineOrder(const std::string& key) {
  base::JsonWriter w;
  w.BeginArray().BeginObject();
  w.Key("idempotencyKey").String(key).Key("kind").String("order.place");
  w.Key("payload").Raw(R"({"table":4,"items":[{"sku":"espresso","quantity":2}]})");
  w.Key("deviceClock")
      .String(base::FormatRfc3339Utc(base::WallClock::now(), base::Fraction::kMillis));
  w.Key("offlinePrinted").BeginArray().String("bar").EndArray();
  w.EndObject().EndArray();
  return w.Take();
}

// The intent `key` as the page's feed shows it: "state outcome orderNumber"; "" when absent.
std::string inFeed(const e2e::Page& page, const std::string& key) {
  const base::Result<e2e::PageAnswer> feed = page.Intents();
  if (!feed.Ok() || feed->status != 200) return "";
  const boost::json::value v = feed->Json();
  const boost::json::value* list = v.is_object() ? v.as_object().if_contains("intents") : nullptr;
  if (list == nullptr || !list->is_array()) return "";
  for (const boost::json::value& i : list->as_array()) {
    if (!i.is_object()) continue;
    const auto text = [&](const char* k) {
      const boost::json::value* m = i.as_object().if_contains(k);
      return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
    };
    if (text("idempotencyKey") != key) continue;
    std::string out = text("state");
    for (const char* k : {"outcome", "orderNumber"}) {
      if (!text(k).empty()) out += " " + text(k);
    }
    return out;
  }
  return "";
}

// The offline road: the server goes away, a page records an order and prints its ticket, the
// server comes back and gets the order. Whether it all happened.
bool offlineRoad(e2e::Shop& shop, const fakes::FakePrinter& printer, const e2e::Bridge& bridge) {
  const base::Result<base::Bytes> pairing_key = shop.PairingKey();
  const bool ready = Eventually(
      [&] {
        return bridge.StatusAt({"lan", "ready"}) == boost::json::value(true);
      },
      30s, 200ms);
  const boost::json::value listening = bridge.StatusAt({"lan", "listening"});
  if (!ready || !listening.is_string() || !pairing_key.Ok()) {
    std::printf("\nthe pages' side did not get ready within 30 seconds\n");
    return false;
  }
  const std::string address(listening.as_string());
  const std::string base = "http://127.0.0.1" + address.substr(address.rfind(':'));

  step("the shop's server stops: the internet is out of reach");
  shop.Stop();
  const bool noticed = Eventually(
      [&] { return bridge.StatusAt({"link"}) == boost::json::value("offline"); }, 30s, 200ms);
  std::printf("   the bridge's link (quarnel status): %s\n",
              noticed ? "offline" : "still not offline after 30 seconds");

  step("a page of the shop greets the bridge at " + base);
  e2e::Page::Options options;
  options.base = base;
  const base::Result<e2e::Hello> hello = e2e::Page(options).Greet(*pairing_key);
  if (!hello.Ok()) {
    indent(hello.Err().Text());
    return false;
  }
  std::printf("   %s, version %s, signed with the key the shop paired\n", hello->bridge_id.c_str(),
              hello->version.c_str());
  options.grant = e2e::Grant(e2e::kLanSecret, {.bridge_id = hello->bridge_id});
  const e2e::Page page(options);

  const std::string key = "order-201";
  step("the page records an order while the server is away (POST /lan/v1/intents)");
  indent(said(page.RecordIntents(offlineOrder(key))));

  const std::string ticket_key = "ticket-201";
  const std::size_t before = printer.Connections();
  step("the page prints its ticket at \"bar\" (POST /lan/v1/print)");
  indent(said(page.Print(ticket_key, "bar", ticket("Order 201 (offline): 2 x espresso"))));
  const bool printed = Eventually(
      [&] {
        const base::Result<e2e::PageAnswer> state = page.PrintState(ticket_key);
        return state.Ok() && state->Text("state") == "printed";
      },
      20s, 50ms);
  indent(said(page.PrintState(ticket_key)));
  step("what the printer received");
  showPrinted(printer, before);
  std::printf("   the page's feed: %s %s\n", key.c_str(), inFeed(page, key).c_str());

  step("the shop's server starts again");
  if (const base::Status started = shop.Start(); !started.Ok()) {
    indent(started.Text());
    return false;
  }
  const bool arrived = Eventually([&] { return shop.Fake().Ledger().contains(key); }, 60s, 100ms) &&
                       Eventually([&] { return inFeed(page, key).starts_with("done"); }, 10s, 50ms);
  step("what the shop's server got");
  for (const auto& [k, entry] : shop.Fake().Ledger()) {
    std::printf("   %s: %s as %s (number %s), sent %d time(s)\n", k.c_str(), entry.outcome.c_str(),
                entry.order_id.c_str(), entry.order_number.c_str(), entry.seen);
  }
  std::printf("   the page's feed: %s %s\n", key.c_str(), inFeed(page, key).c_str());
  if (!printed) std::printf("\nthe page's ticket was not printed within 20 seconds\n");
  if (!arrived) std::printf("\nthe offline order did not reach the shop within a minute\n");
  return noticed && printed && arrived;
}

}  // namespace

int main() {
  e2e::Shop shop;
  fakes::FakePrinter printer;
  e2e::Bridge bridge;
  step("a fake shop server at " + shop.Origin() + ", a fake printer \"bar\" at " + printer.Addr());
  shop.SetPrinters({{"bar", printer.Addr()}}, 5,
                   e2e::LanMember(e2e::kLanSecret, {"https://shop.example"}));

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
  showPrinted(printer, 0);
  step("what the shop was told");
  for (const e2e::Report& r : shop.Reports()) {
    std::printf("   %s %s %s\n", r.ack ? "ack " : "nack", r.job.c_str(), r.body.c_str());
  }
  const bool offline = reported && offlineRoad(shop, printer, bridge);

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
  if (!offline) return 1;
  std::printf(
      "\nall %zu jobs printed and acknowledged; the offline order printed and reached "
      "the shop\n",
      orders.size());
  return code == 0 ? 0 : 1;
}
