// The offline shop's main road: the shop's server is out of reach, and a page on the shop's
// network goes on working through the bridge: it records an order, has its receipt issued from
// the block of receipt numbers and prints a ticket; once the server answers again, the order and
// then its receipt reach the server, each once, and the page sees both settled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "base/time_text.h"
#include "e2e/pages_fixture.h"
#include "fakes/escpos/fake_printer.h"
#include "support/eventually.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakeShop;
using quarnel::testing::Eventually;

constexpr char kReceipt[] =
    R"({"key":"rcpt-1","orderKey":"order-1","lines":[{"title":"Espresso","quantity":2,)"
    R"("gross":480,"vatRate":2400,"kind":"goods"}],"payments":[{"method":"cash","amount":480}]})";

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The intents of the page's feed by key: state and outcome.
std::map<std::string, std::pair<std::string, std::string>> feedOf(const Page& page) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto feed = page.Intents();
  if (!feed.Ok() || feed->status != 200) return out;
  const boost::json::value v = feed->Json();
  if (!v.is_object() || !v.as_object().contains("intents")) return out;
  for (const boost::json::value& i : v.as_object().at("intents").as_array()) {
    out[At(i, "idempotencyKey")] = {At(i, "state"), At(i, "outcome")};
  }
  return out;
}

class OfflinePagesTest : public PagesFixture {};

TEST_F(OfflinePagesTest, AnOrderItsReceiptAndATicketTakenOfflineReachTheServerOnceInOrder) {
  fakes::FakePrinter printer;
  const std::string sync =
      PagesSyncAnswer({.printers = {{"bar", printer.Addr()}}, .receipts = true, .poll_seconds = 5});
  auto first = FakeShop::Start();
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  (*first)->SetSync(sync);
  Pair(**first);
  const int port = (*first)->Port();
  const std::string device = (*first)->DeviceTokens().at(0);

  auto run = Run();
  ASSERT_TRUE(WaitReady()) << run->Err();
  ASSERT_TRUE(StatusHolds([](const auto& s) {
    return At(s, "offline.receipts.on") == "true" && At(s, "printers.bar.reach") == "reachable";
  })) << run->Err();

  (*first)->Close();  // the internet is away
  const Page page = PlainPage();
  auto token = page.RealtimeToken();
  ASSERT_TRUE(token.Ok()) << token.Err().Text();
  // A page connecting to the hub has the bridge ask the server at once, which fails now.
  auto feed = HubFeed::Open(page, *token, 10s);
  ASSERT_TRUE(feed.Ok()) << feed.Err().Text();
  ASSERT_TRUE(StatusHolds([](const auto& s) { return At(s, "link") == "offline"; })) << run->Err();

  const std::string now = base::FormatRfc3339Utc(base::WallClock::now(), base::Fraction::kNone);
  auto recorded = page.RecordIntents(
      R"([{"idempotencyKey":"order-1","kind":"order.place","payload":{"table":4,)"
      R"("items":[{"sku":"espresso","quantity":2}]},"deviceClock":")" +
      now + R"("}])");
  ASSERT_TRUE(recorded.Ok()) << recorded.Err().Text();
  ASSERT_EQ(recorded->status, 200) << recorded->body;
  EXPECT_EQ(recorded->body, R"({"results":[{"idempotencyKey":"order-1","state":"waiting"}]})"
                            "\n");

  auto receipt = page.Receipt(kReceipt);
  ASSERT_TRUE(receipt.Ok()) << receipt.Err().Text();
  ASSERT_EQ(receipt->status, 200) << receipt->body << run->Err();
  EXPECT_EQ(At(receipt->Json(), "series"), "A");
  EXPECT_EQ(At(receipt->Json(), "number"), "1");
  // Asked again under the same key, the page gets the same receipt, byte for byte.
  auto again = page.Receipt(kReceipt);
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again->body, receipt->body);

  // Other pages hear of both, the order and the receipt's intent.
  const auto order_told = (*feed)->WaitFor(
      [](const HubEvent& e) {
        return e.type == "intent.recorded" && At(e.data, "ids") == R"(["order-1"])";
      },
      10s);
  EXPECT_TRUE(order_told.has_value());
  const auto receipt_told = (*feed)->WaitFor(
      [](const HubEvent& e) {
        return e.type == "intent.recorded" &&
               At(e.data, "ids").find("receipt:") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(receipt_told.has_value());
  const std::string receipt_key(receipt_told->data.at("ids").as_array().at(0).as_string());

  const base::Bytes ticket = B("\x1b@Order 1: 2 x espresso\n\n\n");
  auto printed = page.Print("ticket-1", "bar", ticket);
  ASSERT_TRUE(printed.Ok()) << printed.Err().Text();
  ASSERT_EQ(printed->status, 200) << printed->body;
  EXPECT_THAT(printed->Text("state"), ::testing::AnyOf("spooled", "printing", "printed"));
  EXPECT_TRUE(Eventually(
      [&] {
        auto state = page.PrintState("ticket-1");
        return state.Ok() && state->Text("state") == "printed";
      },
      20s, 50ms))
      << run->Err();
  EXPECT_TRUE(printer.WaitReceived(ticket.size(), 5s));
  bool seen = false;
  for (std::size_t i = 0; i < printer.Connections(); ++i) {
    const base::Bytes got = printer.Received(i);
    seen = seen || std::search(got.begin(), got.end(), ticket.begin(), ticket.end()) != got.end();
  }
  EXPECT_TRUE(seen);

  const auto waiting = feedOf(page);
  EXPECT_EQ(waiting.at("order-1").first, "waiting");
  EXPECT_EQ(waiting.at(receipt_key).first, "waiting");

  // The server answers again; a page reconnecting to the hub has the bridge ask it at once.
  auto back = FakeShop::Start(port);
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  FakeShop& shop = **back;
  shop.AcceptDeviceToken(device);
  shop.SetSync(sync);
  feed->reset();
  auto again_token = page.RealtimeToken();
  ASSERT_TRUE(again_token.Ok());
  auto again_feed = HubFeed::Open(page, *again_token, 10s);
  ASSERT_TRUE(again_feed.Ok()) << again_feed.Err().Text();

  ASSERT_TRUE(Eventually([&] { return shop.Ledger().size() >= 2; }, 40s, 50ms)) << run->Err();
  const auto ledger = shop.Ledger();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger.at("order-1").seen, 1);
  EXPECT_EQ(ledger.at(receipt_key).seen, 1);
  // Every request carried the receipt right after its order (the first may have met the
  // session the server forgot, and is sent again).
  for (const auto& batch : shop.IntentBatches()) {
    EXPECT_EQ(batch, (std::vector<std::string>{"order-1", receipt_key}));
  }

  EXPECT_TRUE(Eventually(
      [&] {
        const auto settled = feedOf(page);
        return settled.size() == 2 &&
               settled.at("order-1") == std::pair<std::string, std::string>{"done", "applied"} &&
               settled.at(receipt_key) == std::pair<std::string, std::string>{"done", "applied"};
      },
      20s, 50ms))
      << ::testing::PrintToString(feedOf(page)) << run->Err();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
}

}  // namespace
}  // namespace quarnel::e2e
