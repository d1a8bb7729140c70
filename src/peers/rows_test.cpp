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

// The base row of these tests: it passes each rule of usable(), so a test that changes one member
// sees the effect of that member alone. The payload holds raw &, < and > beside an escape already
// written as text, so both kinds of character go through the writer and back.
store::Intent receipt() {
  store::Intent in;
  in.key = "receipt:page-7";
  in.kind = "receipt.issued";
  in.payload = BytesOf(
      R"({"qr":"https://www1.aade.gr/tameiakes/myweb/q1.php?SIG=ab&mark=400001&pr=1","lines":[{"d":"Caf\u00e9 <big>","v":3.5}]})");
  in.device_clock = "2026-12-01T10:00:00Z";
  in.staff_user_id = "u-1";
  in.origin = "a";
  // The 999 microseconds lie below the millisecond, the finest step the row's time text carries,
  // so a round trip has to lose them.
  in.recorded_at = base::FromUnixMillis(1'790'000'000'123) + std::chrono::microseconds(999);
  in.state = "waiting";
  return in;
}

// The row as the writer sends it, read back.
RowIn<store::Intent> roundTrip(const store::Intent& in) {
  // The row is a view into the writer, which must live until rowIn has copied the members out.
  base::JsonWriter w;
  rowOf(w, in);
  return rowIn(w.Text());
}

TEST(PeerRows, AReceiptComesBackWithTheBytesItWasRecordedWith) {
  base::JsonWriter w;
  const store::Intent in = receipt();
  rowOf(w, in);
  EXPECT_EQ(w.Text().find_first_of("&<>"), std::string::npos) << w.Text();
  // The time is cut and not rounded: 123.999 ms is written as .123.
  EXPECT_NE(w.Text().find(R"("recordedAt":"2026-09-21T14:13:20.123Z")"), std::string::npos);
  EXPECT_NE(w.Text().find(R"("recordedOrderId":null)"), std::string::npos);

  const RowIn<store::Intent> back = rowIn(w.Text());
  ASSERT_TRUE(back.usable);
  EXPECT_EQ(back.copy.payload, in.payload);
  EXPECT_EQ(back.copy.recorded_at, base::FromUnixMillis(1'790'000'000'123));
  // Only the time loses precision on the way, so it is taken from the copy and the rest is
  // compared whole.
  store::Intent expected = in;
  expected.recorded_at = back.copy.recorded_at;
  EXPECT_EQ(back.copy, expected);
}

TEST(PeerRows, ARowIsThePagesIntentAndThenWhatACopyCarries) {
  store::Intent in = receipt();
  in.kind = "order.step";
  in.payload = BytesOf(R"({"step":"a&b"})");
  in.after_intent = "o-1";
  // An empty clock shows as null in the text below; an empty server clock or printer list would
  // leave its key out instead.
  in.device_clock = "";
  in.state = "done";
  in.outcome = "applied";
  in.order_number = "A-0001";
  in.reason = "taken <late>";
  in.result_order_id = "ord-77";
  in.offline_printed = {"p1", "p2"};
  in.server_clock = "2026-12-01T10:00:01Z";
  base::JsonWriter w;
  rowOf(w, in);
  // The whole text is compared, so the order of the members is fixed too: the page's own up to the
  // reason, then from origin on what rowOf adds.
  EXPECT_EQ(w.Text(),
            R"({"idempotencyKey":"receipt:page-7","kind":"order.step","orderId":"ord-77",)"
            R"("afterIntent":"o-1","payload":{"step":"a\u0026b"},"deviceClock":null,)"
            R"("recordedAt":"2026-09-21T14:13:20.123Z","state":"done","outcome":"applied",)"
            R"("orderNumber":"A-0001","reason":"taken \u003clate\u003e","origin":"a",)"
            R"("staffUserId":"u-1","offlinePrinted":["p1","p2"],)"
            R"("serverClockSeen":"2026-12-01T10:00:01Z","recordedOrderId":null})");
}

// A row carries two order ids. orderId goes into result_order_id only when the state is done,
// while recordedOrderId goes into order_id in any state.
TEST(PeerRows, OrderIdsGoOutAndComeBackByState) {
  store::Intent in = receipt();
  in.kind = "order.step";
  in.result_order_id = "o-9";
  base::JsonWriter w;
  rowOf(w, in);
  EXPECT_NE(w.Text().find(R"("orderId":"o-9")"), std::string::npos);
  EXPECT_NE(w.Text().find(R"("recordedOrderId":null)"), std::string::npos);
  // A row not yet done: its orderId is ignored.
  EXPECT_EQ(roundTrip(in).copy.result_order_id, "");
  in.state = "done";
  in.outcome = "applied";
  const RowIn<store::Intent> done = roundTrip(in);
  EXPECT_EQ(done.copy.result_order_id, "o-9");
  // The null that was sent for recordedOrderId reads as empty text, and the id of the done row
  // does not leak into it.
  EXPECT_EQ(done.copy.order_id, "");
}

// 10:00 at +03:00 is 07:00 UTC, which is 1,714,546,800 seconds, and the digits below the
// millisecond are kept. Text that is no time leaves the zero time and does not fail the row,
// because usable() does not look at recorded_at.
TEST(PeerRows, RecordedAtIsReadAtAnyOffsetAndGarbageLeavesItUnset) {
  for (const auto& [text, at] : std::vector<std::pair<std::string, base::WallTime>>{
           {"2024-05-01T10:00:00.123456789+03:00",
            base::FromUnixMillis(1'714'546'800'123) + std::chrono::nanoseconds(456'789)},
           {"garbage", base::kZeroTime}}) {
    // The members left out here, such as deviceClock and outcome, read as empty text, which their
    // rules allow.
    const std::string row =
        R"({"idempotencyKey":"k","kind":"order.place","payload":{},"recordedAt":")" + text +
        R"(","state":"waiting","origin":"a","staffUserId":""})";
    const RowIn<store::Intent> in = rowIn(row);
    EXPECT_TRUE(in.usable) << text;
    EXPECT_EQ(in.copy.recorded_at, at) << text;
  }
}

TEST(PeerRows, WhatMakesARowUnusable) {
  struct Case {
    std::string name;
    std::function<void(store::Intent&)> change;
    bool usable;
  };
  // The most a payload may hold depends on the kind: a receipt passes with 300,000 bytes where an
  // order.place fails with 40,000.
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
         // The object and 599 lists inside it make a depth of 600.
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
    // A fresh receipt for each case, so that one change does not carry over into the next.
    store::Intent in = receipt();
    c.change(in);
    EXPECT_EQ(roundTrip(in).usable, c.usable) << c.name;
  }
  // A key that is a number stops the reading before usable() is asked; a list does not even scan
  // as an object.
  EXPECT_FALSE(rowIn(R"({"idempotencyKey":7,"kind":"order.place"})").usable);
  EXPECT_FALSE(rowIn("[]").usable);
}

TEST(PeerRows, ReasonsAreCutAtACharacterAndLoseInvalidBytes) {
  store::Intent in = receipt();
  in.state = "done";
  // The two-byte character takes bytes 4095 and 4096, counted from 0, so a cut at 4,096 would
  // split it. safeReason steps back to its first byte and keeps 4,095 bytes.
  in.reason = std::string(4095, 'r') + "\xce\xb1" + std::string(903, 'r');  // 5,000 bytes
  EXPECT_EQ(roundTrip(in).copy.reason, std::string(4095, 'r'));
  // Exactly at the limit nothing is cut.
  in.reason = std::string(4096, 'r');
  EXPECT_EQ(roundTrip(in).copy.reason, in.reason);

  // The writer sends an invalid byte as U+FFFD; a sibling that sends one raw, or an escape of
  // half a surrogate pair, loses it, and the row is kept.
  struct Reason {
    // What stands between the quotes on the wire, so its backslashes are JSON escapes; `kept` is
    // the text after decoding.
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
  // The fourth reason must lose nothing: its surrogate pair is whole and reads as one character,
  // and its last escape is a backslash followed by the plain letters udc80.
  for (const Reason& r : reasons) {
    const RowIn<store::Intent> read = rowIn(
        "{\"idempotencyKey\":\"k\",\"kind\":\"order.place\",\"payload\":{},\"state\":\"done\","
        "\"origin\":\"a\",\"reason\":\"" +
        r.sent + "\"}");
    EXPECT_TRUE(read.usable) << r.sent;
    EXPECT_EQ(read.copy.reason, r.kept) << r.sent;
  }
  // Anywhere else they leave the row unusable.
  for (const std::string& row : {
           // The first row has no reason to mend. In the other two the reason can be mended, but
           // the half pair in the payload and the comma before the closing brace remain.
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
  // 200 characters in 400 bytes. The key is good and one more letter makes it too long, so the
  // limit counts characters, not bytes.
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
  // The name of the feed is also the key under which its rows are looked for.
  auto read = readFeedAnswer(text, "intents");
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(read->rev, 42);
  EXPECT_TRUE(read->more);
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_TRUE(rowIn(read->rows[0]).usable);
  // An empty page still has its list, not null, and rev 0.
  EXPECT_EQ(intentsAnswerOf({}), R"({"rev":0,"more":false,"intents":[]})");

  store::NumbersPage numbers{7, {{"k", "A-0001", "b1", "a"}}, false};
  const std::string numbers_text = numbersAnswerOf(numbers);
  auto n = readFeedAnswer(numbers_text, "numbers");
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(n->rev, 7);
  ASSERT_EQ(n->rows.size(), 1u);
  const RowIn<store::NumberCopy> number = numberRowIn(n->rows[0]);
  EXPECT_TRUE(number.usable);
  EXPECT_EQ(number.copy, numbers.numbers[0]);
  // The block may be empty but the number may not, and a block of 65 bytes is one over the limit.
  EXPECT_TRUE(numberIn({"k", "1", "", "a"}));
  EXPECT_FALSE(numberIn({"k", "", "b", "a"}));
  EXPECT_FALSE(numberIn({"k", "1", std::string(65, 'b'), "a"}));
  // A rev that is text fails the whole answer, since the cursor cannot be told from it.
  EXPECT_FALSE(readFeedAnswer(R"({"rev":"1"})", "intents").Ok());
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
  // Makes sure the page as a whole is not JSON; otherwise the checks below would not show that
  // rows are judged one by one.
  ASSERT_FALSE(base::CheckJson(text).Ok());
  auto read = readFeedAnswer(text, "intents");
  // readFeedAnswer checks only the shape and splits the rows; the text inside each is judged
  // later, by rowIn.
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(read->rev, 42);
  ASSERT_EQ(read->rows.size(), 3u);
  EXPECT_FALSE(rowIn(read->rows[0]).usable);
  EXPECT_FALSE(rowIn(read->rows[1]).usable);
  EXPECT_TRUE(rowIn(read->rows[2]).usable);
  EXPECT_EQ(rowIn(read->rows[2]).copy.key, "k-3");

  // A page whose shape is broken is refused whole: its rows' bounds cannot be told.
  for (const std::string& bad : {text.substr(0, text.size() - 1), text.substr(0, text.find("k-3")),
                                 std::string(R"({"rev":1,"intents":[{"a":"}]})")}) {
    // In turn: the last brace is missing, the text ends inside the third row's key, and a string
    // that never closes swallows the brackets after it.
    EXPECT_FALSE(readFeedAnswer(bad, "intents").Ok()) << bad;
  }
}

TEST(PeerRows, ANumberRowIsReadOnItsOwn) {
  const std::string good = R"({"key":"k","number":"A-1","blockId":"b1","origin":"a"})";
  // A row that reads but whose members the numbers' rule refuses is dropped without a word
  // (quiet); one that cannot be read is told of.
  struct Case {
    std::string row;
    bool usable;
    bool quiet;
  } cases[] = {
      {good, true, false},
      {R"({"key":"k","number":"A-1","blockId":null,"origin":"a","extra":[1]})", true, false},
      {"{\"key\":\"k\",\"number\":\"A-\xff\",\"blockId\":\"b1\",\"origin\":\"a\"}", false, false},
      {R"({"key":"k","number":"A-\udc80","blockId":"b1","origin":"a"})", false, false},
      {R"({"key":"k","number":7,"blockId":"b1","origin":"a"})", false, false},
      {R"({"key":"k","number":"A-1","blockId":["b1"],"origin":"a"})", false, false},
      {R"({"key":"k","number":"","blockId":"b1","origin":"a"})", false, true},
      {R"({"key":"k","number":"A-1","origin":""})", false, true},
      {R"("k")", false, false},
      {"[]", false, false},
  };
  for (const Case& c : cases) {
    // quiet is set only after all four members have been read, so a row that fails earlier has
    // both flags false. A null or absent blockId reads as empty, and a member not asked for, like
    // extra, is ignored.
    const RowIn<store::NumberCopy> row = numberRowIn(c.row);
    EXPECT_EQ(row.usable, c.usable) << c.row;
    EXPECT_EQ(row.quiet, c.quiet) << c.row;
  }
  EXPECT_EQ(numberRowIn(good).copy, (store::NumberCopy{"k", "A-1", "b1", "a"}));

  // One row that is not JSON spoils only itself; the page and its cursor still count.
  const std::string page = std::string(R"({"rev":9,"more":false,"numbers":[)") + good +
                           ",{\"key\":\"k\xff\"}," + good + "]}";
  // The rows point into `page`, which must outlive them.
  auto read = readFeedAnswer(page, "numbers");
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(read->rev, 9);
  ASSERT_EQ(read->rows.size(), 3u);
  EXPECT_FALSE(numberRowIn(read->rows[1]).usable);
  EXPECT_TRUE(numberRowIn(read->rows[2]).usable);
  // Rows that are not a list fail the answer; null in their place would read as no rows.
  EXPECT_FALSE(readFeedAnswer(R"({"rev":9,"numbers":{}})", "numbers").Ok());
}

}  // namespace
}  // namespace quarnel::peers
