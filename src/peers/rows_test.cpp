// The peer protocol's rows: what this bridge writes and what it takes back from a sibling.
#include "peers/internal/rows.h"

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/time_text.h"
#include "lan/page_key.h"
#include "peers/testing/peers.h"

namespace quarnel::peers {
namespace {

using testing::BytesOf;


store::Intent receipt() {
  store::Intent in;
  in.key = "receipt:page-7";
  in.kind = "receipt.issued";
  in.payload = BytesOf(
      R"({"qr":"https://www1.aade.gr/tameiakes/myweb/q1.php?SIG=ab&mark=400001&pr=1","lines":[{"d":"Caf\u00e9 <big>","v":3.5}]})");
  in.device_clock = "2026-12-01T10:00:00Z";
  in.staff_user_id = "u-1";
  in.origin = "a";
  in.recorded_at = base::FromUnixMillis(1'790'000'000'123) + std::chrono::microseconds(999);
  in.state = "waiting";
  return in;
}

// The row as the writer sends it, read back.
RowIn roundTrip(const store::Intent& in) {
  base::JsonWriter w;
  rowOf(w, in);
  return rowIn(w.Text());
}

TEST(PeerRows, AReceiptComesBackWithTheBytesItWasRecordedWith) {
  base::JsonWriter w;
  const store::Intent in = receipt();
  rowOf(w, in);
  EXPECT_EQ(w.Text().find_first_of("&<>"), std::string::npos) << w.Text();
  EXPECT_NE(w.Text().find(R"("recordedAt":"2026-09-21T14:13:20.123Z")"), std::string::npos);
  EXPECT_NE(w.Text().find(R"("recordedOrderId":null)"), std::string::npos);

  const RowIn back = rowIn(w.Text());
  ASSERT_TRUE(back.usable);
  EXPECT_EQ(back.intent.payload, in.payload);
  EXPECT_EQ(back.intent.recorded_at, base::FromUnixMillis(1'790'000'000'123));
  store::Intent expected = in;
  expected.recorded_at = back.intent.recorded_at;
  EXPECT_EQ(back.intent, expected);
}

TEST(PeerRows, OrderIdsGoOutAndComeBackByState) {
  store::Intent in = receipt();
  in.kind = "order.step";
  in.result_order_id = "o-9";
  base::JsonWriter w;
  rowOf(w, in);
  EXPECT_NE(w.Text().find(R"("orderId":"o-9")"), std::string::npos);
  EXPECT_NE(w.Text().find(R"("recordedOrderId":null)"), std::string::npos);
  // A row not yet done: its orderId is ignored.
  EXPECT_EQ(roundTrip(in).intent.result_order_id, "");
  in.state = "done";
  in.outcome = "applied";
  const RowIn done = roundTrip(in);
  EXPECT_EQ(done.intent.result_order_id, "o-9");
  EXPECT_EQ(done.intent.order_id, "");
}

TEST(PeerRows, RecordedAtIsReadAtAnyOffsetAndGarbageLeavesItUnset) {
  for (const auto& [text, at] : std::vector<std::pair<std::string, base::TimePoint>>{
           {"2024-05-01T10:00:00.123456789+03:00",
            base::FromUnixMillis(1'714'546'800'123) + std::chrono::nanoseconds(456'789)},
           {"garbage", base::kZeroTime}}) {
    const std::string row =
        R"({"idempotencyKey":"k","kind":"order.place","payload":{},"recordedAt":")" + text +
        R"(","state":"waiting","origin":"a","staffUserId":""})";
    const RowIn in = rowIn(row);
    EXPECT_TRUE(in.usable) << text;
    EXPECT_EQ(in.intent.recorded_at, at) << text;
  }
}

TEST(PeerRows, WhatMakesARowUnusable) {
  struct Case {
    std::string name;
    std::function<void(store::Intent&)> change;
    bool usable;
  };
  const std::string big(300'000, 'x');
  const std::string medium(40'000, 'x');
  const std::vector<Case> cases = {
      {"a receipt of 300,000 bytes",
       [&](store::Intent& in) { in.payload = BytesOf(R"({"a":")" + big + "\"}"); }, true},
      {"another kind of 40,000 bytes",
       [&](store::Intent& in) {
         in.kind = "order.place";
         in.payload = BytesOf(R"({"a":")" + medium + "\"}");
       },
       false},
      {"a payload that is a list", [](store::Intent& in) { in.payload = BytesOf("[1]"); }, false},
      {"a kind not copied", [](store::Intent& in) { in.kind = "payment.taken"; }, false},
      {"an empty origin", [](store::Intent& in) { in.origin = ""; }, false},
      {"an unknown state", [](store::Intent& in) { in.state = "lost"; }, false},
      {"a key with a tab", [](store::Intent& in) { in.key = "a\tb"; }, false},
      {"17 printers", [](store::Intent& in) { in.offline_printed.assign(17, "p"); }, false},
      {"16 printers", [](store::Intent& in) { in.offline_printed.assign(16, "p"); }, true},
      {"a device clock of 65 bytes", [](store::Intent& in) { in.device_clock.assign(65, '1'); },
       false},
      // A page's intent with such a payload is refused, and so is a copy.
      {"a payload 600 deep",
       [](store::Intent& in) {
         std::string deep = "{\"a\":";
         for (int i = 0; i < 599; ++i) deep += "[";
         for (int i = 0; i < 599; ++i) deep += "]";
         in.payload = BytesOf(deep + "}");
       },
       false},
      {"a payload with a key twice",
       [](store::Intent& in) { in.payload = BytesOf(R"({"total":1,"total":1000})"); }, false},
      {"a payload with a key twice, nested",
       [](store::Intent& in) { in.payload = BytesOf(R"({"lines":[{"v":1,"v":9}]})"); }, false},
  };
  for (const Case& c : cases) {
    store::Intent in = receipt();
    c.change(in);
    EXPECT_EQ(roundTrip(in).usable, c.usable) << c.name;
  }
  EXPECT_FALSE(rowIn(R"({"idempotencyKey":7,"kind":"order.place"})").usable);
  EXPECT_FALSE(rowIn("[]").usable);
}

TEST(PeerRows, ReasonsAreCutAtACharacterAndLoseInvalidBytes) {
  store::Intent in = receipt();
  in.state = "done";
  in.reason = std::string(4095, 'r') + "\xce\xb1" + std::string(903, 'r');  // 5,000 bytes
  EXPECT_EQ(roundTrip(in).intent.reason, std::string(4095, 'r'));
  in.reason = std::string(4096, 'r');
  EXPECT_EQ(roundTrip(in).intent.reason, in.reason);

  // The writer sends an invalid byte as U+FFFD; a sibling that sends one raw, or an escape of
  // half a surrogate pair, loses it, and the row is kept.
  struct Reason {
    std::string sent;
    std::string kept;
  } reasons[] = {
      {"bad \xff\xfe bytes", "bad  bytes"},
      {"half \\udc80 a pair", "half  a pair"},
      {"half \\ud83d", "half "},
      {"\\ud83d\\ude00 \xce\xb1\\u0041\\\\udc80",
       "\xf0\x9f\x98\x80 \xce\xb1"
       "A\\udc80"},
      {"cut \xce", "cut "},
  };
  for (const Reason& r : reasons) {
    const RowIn read = rowIn(
        "{\"idempotencyKey\":\"k\",\"kind\":\"order.place\",\"payload\":{},\"state\":\"done\","
        "\"origin\":\"a\",\"reason\":\"" +
        r.sent + "\"}");
    EXPECT_TRUE(read.usable) << r.sent;
    EXPECT_EQ(read.intent.reason, r.kept) << r.sent;
  }
  // Anywhere else they leave the row unusable.
  for (const std::string& row : {
           std::string("{\"idempotencyKey\":\"k\xff\",\"kind\":\"order.place\",\"payload\":{},"
                       "\"state\":\"done\",\"origin\":\"a\"}"),
           std::string("{\"idempotencyKey\":\"k\",\"kind\":\"order.place\",\"payload\":{\"a\":"
                       "\"\\udc80\"},\"state\":\"done\",\"origin\":\"a\",\"reason\":\"\xff\"}"),
           std::string("{\"idempotencyKey\":\"k\",\"kind\":\"order.place\",\"payload\":{},"
                       "\"state\":\"done\",\"origin\":\"a\",\"reason\":\"\xff\",}"),
       }) {
    EXPECT_FALSE(rowIn(row).usable) << row;
  }
}

TEST(PeerRows, Keys) {
  const std::string greek200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xce\xb1";
    return s;
  }();
  for (const auto& [key, good] :
       std::vector<std::pair<std::string, bool>>{{greek200, true},
                                                 {greek200 + "a", false},
                                                 {" k", false},
                                                 {"k\t", false},
                                                 {"a\x7f", false},
                                                 {"", false},
                                                 {"page-1:ticket", true}}) {
    EXPECT_EQ(lan::GoodPageKey(key), good) << key;
  }
}

TEST(PeerRows, FeedsAnswersReadBack) {
  store::IntentsPage page;
  page.next = 42;
  page.more = true;
  page.intents = {receipt()};
  const std::string text = intentsAnswerOf(page);  // the rows are spans into it
  auto read = readIntentsAnswer(text);
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(read->rev, 42);
  EXPECT_TRUE(read->more);
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_TRUE(rowIn(read->rows[0]).usable);
  EXPECT_EQ(intentsAnswerOf({}), R"({"rev":0,"more":false,"intents":[]})");

  store::NumbersPage numbers{7, {{"k", "A-0001", "b1", "a"}}, false};
  auto n = readNumbersAnswer(numbersAnswerOf(numbers));
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(n->rev, 7);
  EXPECT_EQ(n->numbers, numbers.numbers);
  EXPECT_TRUE(numberIn(n->numbers[0]));
  EXPECT_TRUE(numberIn({"k", "1", "", "a"}));
  EXPECT_FALSE(numberIn({"k", "", "b", "a"}));
  EXPECT_FALSE(numberIn({"k", "1", std::string(65, 'b'), "a"}));
  EXPECT_FALSE(readIntentsAnswer(R"({"rev":"1"})").Ok());
}

TEST(PeerRows, APageIsReadRowByRowAndARowThatIsNotJsonSpoilsOnlyItself) {
  store::IntentsPage page;
  page.next = 42;
  for (const std::string key : {"k-1", "k-2", "k-3"}) {
    store::Intent in = receipt();
    in.key = key;
    page.intents.push_back(in);
  }
  std::string text = intentsAnswerOf(page);
  // A raw byte that is not UTF-8 in the first row's payload, and an escape of half a surrogate
  // pair in the second's: neither row is JSON, and so neither is the page.
  text.replace(text.find("Caf"), 3, "Ca\xff");
  text.replace(text.find("Caf"), 3, "Ca\\udc80");
  ASSERT_FALSE(base::CheckJson(text).Ok());
  auto read = readIntentsAnswer(text);
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(read->rev, 42);
  ASSERT_EQ(read->rows.size(), 3u);
  EXPECT_FALSE(rowIn(read->rows[0]).usable);
  EXPECT_FALSE(rowIn(read->rows[1]).usable);
  EXPECT_TRUE(rowIn(read->rows[2]).usable);
  EXPECT_EQ(rowIn(read->rows[2]).intent.key, "k-3");

  // A page whose shape is broken is refused whole: its rows' bounds cannot be told.
  for (const std::string& bad : {text.substr(0, text.size() - 1), text.substr(0, text.find("k-3")),
                                 std::string(R"({"rev":1,"intents":[{"a":"}]})")}) {
    EXPECT_FALSE(readIntentsAnswer(bad).Ok()) << bad;
  }
}

}  // namespace
}  // namespace quarnel::peers
