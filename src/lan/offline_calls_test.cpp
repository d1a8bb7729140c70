/*
 * Sends requests to the offline routes and compares status, head and mostly the exact body, so a
 * changed message or member order in the handlers shows up here. The fixture supplies the store,
 * the keeper, a hub that notes its calls, the log lines and the clocks, and the tests look at
 * these for side effects. Later tests call Start again to swap the offline side for none, for one
 * that fails or for one that hangs, and hand over no receipt issuer. Expected bodies end in a
 * newline, as the answers do.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "http/testing/raw_client.h"
#include "lan/testing/offline.h"
#include "support/eventually.h"

namespace quarnel::lan {
namespace {

using test::Answer;
using test::OfflineCallsTest;
using test::Problem;
using test::ReceiptRequest;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The angle brackets in the payload let the feed test see the escaping, and the clock's +02:00
// shows that the device's time comes back as it was sent.
const std::string kPlace =
    R"({"idempotencyKey":"o-1","kind":"order.place","payload":{"table":"4 <window>"},)"
    R"("deviceClock":"2026-12-15T11:59:00+02:00","offlinePrinted":["p-sib"]})";
// Names o-1 as its parent, so it is taken only after kPlace, either earlier in the same batch or
// recorded by an earlier call. It has no orderId and no deviceClock, which the feed then shows as
// null.
const std::string kStep =
    R"({"idempotencyKey":"s-1","kind":"order.step","afterIntent":"o-1","payload":{"step":1}})";

// Sends the two intents three times. The answers must agree while nothing has changed, then follow
// the store's present state, and the hub must hear of the keys only the first time.
TEST_F(OfflineCallsTest, RecordingTheSameIntentsTwiceAnswersOnceAndTellsTheHubOnce) {
  const std::string batch = R"({"intents":[)" + kPlace + "," + kStep + "]}";
  const std::string results = R"({"results":[{"idempotencyKey":"o-1","state":"waiting"},)"
                              R"({"idempotencyKey":"s-1","state":"waiting"}]})"
                              "\n";
  Answer first = Call("POST", "/lan/v1/intents", batch);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, results);
  EXPECT_THAT(first.head, HasSubstr("Cache-Control: no-store"));
  // The same payload written with other white space is the same intent.
  const std::string spaced =
      R"({"intents":[{"idempotencyKey":"o-1","kind":"order.place","payload": { "table" : )"
      R"("4 <window>" },"deviceClock":"2026-12-15T12:00:00Z"},)" +
      kStep + "]}";
  // This batch also has another device clock and no offlinePrinted, and still counts as the same
  // two intents.
  EXPECT_EQ(Call("POST", "/lan/v1/intents", spaced).body, results);
  // One call with both keys: a batch is told as a whole, not intent by intent.
  EXPECT_THAT(hub_->RecordedCalls(), ElementsAre(ElementsAre("o-1", "s-1")));

  // Moves o-1 alone on, so the next answer must show "sending" beside "waiting". An answer
  // remembered from the first call would fail here.
  ASSERT_TRUE(store_->Intents().BeginSending(ctx_, {"o-1"}).Ok());
  EXPECT_EQ(Call("POST", "/lan/v1/intents", batch).body,
            R"({"results":[{"idempotencyKey":"o-1","state":"sending"},)"
            R"({"idempotencyKey":"s-1","state":"waiting"}]})"
            "\n");
  EXPECT_EQ(hub_->RecordedCalls().size(), 1u);
}

// Telling the hub comes after the recording, so its failure may reach the log but not the page.
TEST_F(OfflineCallsTest, AHubThatFailsChangesNoAnswer) {
  hub_->FailWith(base::Error("the hub is closing"));
  const Answer recorded = Call("POST", "/lan/v1/intents", R"({"intents":[)" + kPlace + "]}");
  EXPECT_EQ(recorded.body, R"({"results":[{"idempotencyKey":"o-1","state":"waiting"}]})"
                           "\n");
  const Answer receipt = Call("POST", "/lan/v1/receipt", ReceiptRequest("r-1"));
  EXPECT_EQ(receipt.status, 200);
  // The hub counts calls it fails too: one for the intent and one for the receipt.
  EXPECT_EQ(hub_->RecordedCalls().size(), 2u);
  EXPECT_THAT(lines_->All(),
              HasSubstr("could not tell the pages that offline actions were recorded"));
  EXPECT_THAT(lines_->All(), HasSubstr("could not tell the pages that a receipt was issued"));
  EXPECT_THAT(lines_->All(), HasSubstr("the hub is closing"));
}

// Each body has a fault in a different place. The answer must name the first faulty intent by its
// index, and nothing of the batch may stay behind.
TEST_F(OfflineCallsTest, ARefusedBatchRecordsNothing) {
  // A good intent of its own. Set before the faulty ones, it would turn up in the feed at the end
  // if a batch were recorded up to its first fault.
  const std::string fresh =
      R"({"idempotencyKey":"c-1","kind":"cash.collected","orderId":"o-9","payload":{}})";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"intents":[]})", 422,
       Problem("invalid_intents", "intents must hold from 1 to 50 intents")},
      {R"({"other":1})", 422, Problem("invalid_intents", "intents must hold from 1 to 50 intents")},
      {R"({"intents":[)" +
           [] {
             // Builds "0,0,...,0" with 51 elements. None is an intent, so the expected answer also
             // shows that the count is checked before the contents.
             std::string many;
             for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + "0";
             return many;
           }() +
           "]}",
       422, Problem("invalid_intents", "intents must hold from 1 to 50 intents")},
      {R"({"intents":[)" + fresh + "," + kPlace + R"(,{"idempotencyKey":"x"}]})", 422,
       Problem("invalid_intents",
               "intents[2].kind must be one of order.place, order.step, order.void, "
               "cash.collected")},
      // A step naming the order.place that comes after it in the batch.
      {R"({"intents":[)" + fresh + "," + kStep + "," + kPlace + "]}", 409,
       Problem("parent_unknown",
               "intents[1]: afterIntent names no intent recorded before it, here or earlier")},
      // A lone surrogate escape, which the JSON reader refuses, is the intent's own fault.
      {R"({"intents":[)" + fresh +
           R"(,{"idempotencyKey":"s","kind":"order.place",)"
           R"("payload":{"a":"\udc00"},"deviceClock":"2026-12-15T11:59:00Z"}]})",
       422,
       Problem("invalid_intents",
               "intents[1].payload holds half a surrogate pair (a \\\\u escape PHP cannot read)")},
      {R"({"intents":[{"idempotencyKey":"h","kind":"order.place","payload":{"a":"\ud83d!"},)"
       R"("deviceClock":"2026-12-15T11:59:00Z"}]})",
       422,
       Problem("invalid_intents",
               "intents[0].payload holds half a surrogate pair (a \\\\u escape PHP cannot read)")},
      {R"({"intents":{}})", 400,
       Problem("invalid_body", "the body is not the JSON this call takes")},
  };
  // The cases share one store, and their order matters. The fourth sends kPlace in a refused
  // batch, and the fifth expects o-1 to be unknown still, which holds only if the fourth left
  // nothing.
  for (const Case& c : cases) {
    const Answer a = Call("POST", "/lan/v1/intents", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 120);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 120);
  }
  // Cursor 0 with an empty list: no refused batch reached the feed.
  EXPECT_EQ(Call("GET", "/lan/v1/intents").body, R"({"cursor":"0","intents":[],"more":false})"
                                                 "\n");
  EXPECT_TRUE(hub_->RecordedCalls().empty());
}

// A key stands for one kind, order and payload. Sending it again with other content is a conflict,
// while details outside those three may differ.
TEST_F(OfflineCallsTest, AKeyReusedWithOtherContentIsRefused) {
  ASSERT_EQ(Call("POST", "/lan/v1/intents", R"({"intents":[)" + kPlace + "]}").status, 200);
  // Despite its name this payload is not reordered: it has one member more, "x", and that is the
  // difference refused.
  const std::string reordered =
      R"({"idempotencyKey":"o-1","kind":"order.place","payload":{"table":"4 <window>","x":1},)"
      R"("deviceClock":"2026-12-15T11:59:00Z"})";
  // kStep is good here because the call above recorded its parent, so the refusal must point at
  // the second element, intents[1].
  const Answer a =
      Call("POST", "/lan/v1/intents", R"({"intents":[)" + kStep + "," + reordered + "]}");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, Problem("key_reused",
                            "intents[1]: this idempotencyKey was recorded with another kind, order "
                            "or payload"));
  // Another staff member, device clock or printers under the key are not compared.
  const std::string other =
      R"({"idempotencyKey":"o-1","kind":"order.place","payload":{"table":"4 <window>"},)"
      R"("deviceClock":"2026-12-15T08:00:00Z"})";
  EXPECT_EQ(
      Call("POST", "/lan/v1/intents", R"({"intents":[)" + other + "]}", Grant(true, "staff-8"))
          .body,
      R"({"results":[{"idempotencyKey":"o-1","state":"waiting"}]})"
      "\n");
}

// Compares a whole feed answer with one intent still being sent and one settled, so both shapes of
// an entry are seen side by side.
TEST_F(OfflineCallsTest, TheFeedShowsNullsAndLeavesOutWhatTheServerDidNotSay) {
  ASSERT_EQ(Call("POST", "/lan/v1/intents", R"({"intents":[)" + kPlace + "," + kStep + "]}").status,
            200);
  // Both are marked as sending, but only s-1 is settled below. o-1 therefore stays in "sending"
  // and has no outcome to show.
  ASSERT_TRUE(store_->Intents().BeginSending(ctx_, {"o-1", "s-1"}).Ok());
  // The order id given here appears as the step's orderId, though the page sent none. The empty
  // reason must not appear at all.
  ASSERT_TRUE(store_->Intents()
                  .SettleIntents(ctx_,
                                 {{.key = "s-1",
                                   .outcome = "applied",
                                   .reason = "",
                                   .order_id = "ord-77",
                                   .order_number = "A-0001"}},
                                 "")
                  .Ok());
  const Answer a = Call("GET", "/lan/v1/intents?since=");
  ASSERT_EQ(a.status, 200);
  base::Result<boost::json::value> feed = base::ParseJson(a.body);
  ASSERT_TRUE(feed.Ok());
  // Cursor and time differ from run to run, so they are taken from the answer and put back into
  // the expected text.
  const std::string cursor(feed->as_object().at("cursor").as_string());
  // The store stamps with the wall clock: in UTC with three digits of milliseconds.
  const std::string at(
      feed->as_object().at("intents").as_array()[0].as_object().at("recordedAt").as_string());
  // Checks the form of the time by itself, since the comparison below would accept whatever text
  // was found.
  EXPECT_THAT(at, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                          "\\.[0-9]{3}Z"));
  // What the page may leave out (orderId, afterIntent, deviceClock) is written as null, while the
  // server's outcome and orderNumber are missing until they exist. Both entries carry the same
  // recordedAt, as they were recorded in one batch.
  EXPECT_EQ(a.body,
            R"({"cursor":")" + cursor +
                R"(","intents":[{"idempotencyKey":"o-1","kind":"order.place","orderId":null,)"
                R"("afterIntent":null,"payload":{"table":"4 \u003cwindow\u003e"},)"
                R"("deviceClock":"2026-12-15T11:59:00+02:00","recordedAt":")" +
                at +
                R"(",)"
                R"("state":"sending"},{"idempotencyKey":"s-1","kind":"order.step",)"
                R"("orderId":"ord-77","afterIntent":"o-1","payload":{"step":1},"deviceClock":null,)"
                R"("recordedAt":")" +
                at +
                R"(","state":"done","outcome":"applied",)"
                R"("orderNumber":"A-0001"}],"more":false})"
                "\n");
  // Nothing has changed since that cursor, so the list is empty and the same cursor comes back; a
  // page may poll with it again and again.
  EXPECT_EQ(Call("GET", "/lan/v1/intents?since=" + cursor).body,
            R"({"cursor":")" + cursor + R"(","intents":[],"more":false})" + "\n");
  // A cursor past the current revision gives everything again.
  EXPECT_EQ(Call("GET", "/lan/v1/intents?since=99999").body, a.body);
  // A sign, letters, trailing text and 2^64, which does not fit the 64-bit revision, are each
  // refused rather than read as a start from the beginning.
  for (const std::string bad : {"-1", "abc", "1x", "18446744073709551616"}) {
    EXPECT_EQ(Call("GET", "/lan/v1/intents?since=" + bad).body,
              Problem("invalid_cursor", "since must be a cursor this bridge gave"))
        << bad;
  }
}

// Records 250 intents, more than one feed page of 200, and follows the cursor across the seam.
TEST_F(OfflineCallsTest, TheFeedGoesOnPageByPage) {
  for (int batch = 0; batch < 5; ++batch) {
    std::string body = R"({"intents":[)";
    // 50 is the most a batch may hold, so five batches are needed. Keys run on across them: batch
    // 4 starts at 4 * 50 + 0, which is c-200.
    for (int i = 0; i < 50; ++i) {
      body += std::string(i ? "," : "") + R"({"idempotencyKey":"c-)" +
              std::to_string(batch * 50 + i) +
              R"(","kind":"cash.collected","orderId":"o","payload":{}})";
    }
    ASSERT_EQ(Call("POST", "/lan/v1/intents", body + "]}").status, 200);
  }
  base::Result<boost::json::value> first = base::ParseJson(Call("GET", "/lan/v1/intents").body);
  ASSERT_TRUE(first.Ok());
  // A reference into `first`, which must stay alive while the page is looked at.
  const boost::json::object& page = first->as_object();
  EXPECT_EQ(page.at("intents").as_array().size(), 200u);
  EXPECT_TRUE(page.at("more").as_bool());
  const std::string cursor(page.at("cursor").as_string());
  base::Result<boost::json::value> next =
      base::ParseJson(Call("GET", "/lan/v1/intents?since=" + cursor).body);
  ASSERT_TRUE(next.Ok());
  const boost::json::array& rest = next->as_object().at("intents").as_array();
  ASSERT_EQ(rest.size(), 50u);
  // The first page ended with c-199, so c-200 here means that nothing was skipped or sent twice
  // between the two.
  EXPECT_EQ(rest[0].as_object().at("idempotencyKey").as_string(), "c-200");
  EXPECT_FALSE(next->as_object().at("more").as_bool());
}

// The fixture's block holds two numbers, A-0001 and A-0002, so the third key finds it empty.
TEST_F(OfflineCallsTest, OrderNumbersAreHandedOutOncePerKey) {
  const auto number = [&](const std::string& key) {
    return Call("POST", "/lan/v1/number", R"({"key":")" + key + "\"}");
  };
  EXPECT_EQ(number("n-1").body, R"({"number":"A-0001"})"
                                "\n");
  // The same key again must not use up a number; otherwise n-2 below would find none left.
  EXPECT_EQ(number("n-1").body, R"({"number":"A-0001"})"
                                "\n");
  EXPECT_EQ(number("n-2").body, R"({"number":"A-0002"})"
                                "\n");
  const Answer used_up = number("n-3");
  EXPECT_EQ(used_up.status, 409);
  EXPECT_EQ(used_up.body, Problem("numbers_exhausted",
                                  "this bridge has handed out every order number of its block"));
  // A key that already has its number still gets it from a used-up block, so a page may repeat its
  // call at any time.
  EXPECT_EQ(number("n-2").body, R"({"number":"A-0002"})"
                                "\n");
  // Empty, starting with a space, and holding a tab: the doubled backslash puts the JSON escape \t
  // into the body, which the reader turns into the character.
  for (const std::string bad : {"", " n", "a\\tb"}) {
    EXPECT_EQ(number(bad).body,
              Problem("invalid_key",
                      "key must be the page's own key for this number, at most 200 characters"));
  }
  // A key that is not text is a malformed body, 400, and not a bad key, 422.
  EXPECT_EQ(Call("POST", "/lan/v1/number", R"({"key":1})").status, 400);
}

// The store starts with one document, the menu, whose ampersand must come back escaped.
TEST_F(OfflineCallsTest, DocumentsAfterACursor) {
  const Answer all = Call("GET", "/lan/v1/documents");
  ASSERT_EQ(all.status, 200);
  base::Result<boost::json::value> parsed = base::ParseJson(all.body);
  ASSERT_TRUE(parsed.Ok());
  const std::string cursor(parsed->as_object().at("cursor").as_string());
  EXPECT_EQ(all.body, R"({"cursor":")" + cursor +
                          R"(","documents":{"menu":{"dish":"fish \u0026 chips"}}})"
                          "\n");
  // With nothing newer, "documents" is an empty object and not null, and the cursor stays where it
  // was.
  EXPECT_EQ(Call("GET", "/lan/v1/documents?since=" + cursor).body,
            R"({"cursor":")" + cursor + R"(","documents":{}})" + "\n");
  // A cursor ahead of the store's revision brings everything, so a page holding one from elsewhere
  // is not left without documents.
  EXPECT_EQ(Call("GET", "/lan/v1/documents?since=1000").body, all.body);
}

// Issues r-1 through the call, asks the keeper for it directly and then calls again; all three
// must give the same receipt.
TEST_F(OfflineCallsTest, AReceiptIsIssuedOnceAndAnsweredByteForByte) {
  const Answer fresh = Call("POST", "/lan/v1/receipt", ReceiptRequest("r-1"));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_THAT(fresh.head, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(fresh.head, HasSubstr("Cache-Control: no-store"));
  // The receipt exists by now, so the keeper hands back its kept answer. That gives the bytes to
  // compare with and the intent key the hub should have been told.
  base::Result<fiscal::IssuedReceipt> direct =
      keeper_->Issue(ctx_, ReceiptRequest("r-1"), "staff-7");
  ASSERT_TRUE(direct.Ok());
  // The newline is the one thing the call adds to the keeper's bytes.
  EXPECT_EQ(fresh.body, std::string(direct->answer.begin(), direct->answer.end()) + "\n");
  EXPECT_EQ(Call("POST", "/lan/v1/receipt", ReceiptRequest("r-1")).body, fresh.body);
  // One call with one key, although the receipt was asked for again.
  EXPECT_THAT(hub_->RecordedCalls(), ElementsAre(ElementsAre(direct->intent_key)));

  // The keeper's refusal is passed on; a body that is not JSON never reaches it.
  const Answer refused = Call("POST", "/lan/v1/receipt", R"({"key":"r-2"})");
  // The body is good JSON but no full receipt request, so this status comes from the keeper's
  // refusal and not from the parse check.
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(refused.body, HasSubstr(R"("error":")"));
  EXPECT_EQ(Call("POST", "/lan/v1/receipt", "{\"key\":").body,
            Problem("invalid_body", "the body is not the JSON this call takes"));
  // Still only the call for r-1: a refused request is not told to the hub.
  EXPECT_EQ(hub_->RecordedCalls().size(), 1u);
}

// Most requests here break several rules at once, and the single answer shows which check came
// first.
TEST_F(OfflineCallsTest, ChecksRunInTheirOrder) {
  const std::string read_only = Problem(
      "read_only_grant",
      "this grant reads only; recording an action, taking a number and printing need one with "
      "write");
  const std::string no_staff_intents =
      Problem("no_staff_member",
              "this grant names no member of staff, and an offline action is applied as someone's");
  const std::string no_staff_receipt =
      Problem("no_staff_member",
              "this grant names no member of staff, and a receipt is issued as someone's");
  const std::string no_store = Problem("offline_unavailable", "this bridge keeps no offline copy");
  const std::string off = Problem("receipts_off", "this bridge issues no receipt offline");

  // Without a store and an issuer: the write right comes first, the gate before the staff.
  Start(nullptr, nullptr);
  // The first case lacks the write right, a staff member, a store, an issuer and a JSON body, and
  // must be told only of the write right. The bad cursor of since=-1 likewise goes unnoticed,
  // because the gate refuses before the query is read.
  struct Case {
    std::string method, path;
    bool write;
    std::string staff;
    std::string answer;
  } without[] = {
      {"POST", "/lan/v1/receipt", false, "", read_only},
      {"POST", "/lan/v1/receipt", true, "", no_store},
      {"POST", "/lan/v1/intents", false, "", read_only},
      {"POST", "/lan/v1/intents", true, "", no_store},
      {"POST", "/lan/v1/number", false, "s", read_only},
      {"POST", "/lan/v1/number", true, "s", no_store},
      {"GET", "/lan/v1/intents?since=-1", false, "", no_store},
      {"GET", "/lan/v1/documents", false, "", no_store},
  };
  for (const Case& c : without) {
    EXPECT_EQ(Call(c.method, c.path, "not json", Grant(c.write, c.staff)).body, c.answer)
        << c.method << " " << c.path;
  }
  // A store, no issuer: the staff member before the issuer, the issuer before the body.
  Start(std::make_shared<StoreRoles>(*store_), nullptr);
  // Issuer and JSON are missing here too, yet the staff member is named first.
  EXPECT_EQ(Call("POST", "/lan/v1/receipt", "not json", Grant(true, "")).body, no_staff_receipt);
  EXPECT_EQ(Call("POST", "/lan/v1/intents", "not json", Grant(true, "")).body, no_staff_intents);
  EXPECT_EQ(Call("POST", "/lan/v1/receipt", "not json").body, off);
  // Reading the feed takes neither the write right nor a member of staff.
  EXPECT_EQ(Call("GET", "/lan/v1/intents", "", Grant(false, "")).status, 200);
}

// The limiter is a bucket that empties with each call and refills with the fixture's clock, so the
// test moves time by hand and does not wait.
TEST_F(OfflineCallsTest, TheOfflineLimiterCountsCallsPerHost) {
  // 60 calls in a row pass without the clock being moved, and the next one is refused.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Call("GET", "/lan/v1/documents").status, 200) << i;
  const Answer limited = Call("GET", "/lan/v1/documents");
  EXPECT_EQ(limited.status, 429);
  EXPECT_THAT(limited.head, HasSubstr("Retry-After: 1"));
  EXPECT_EQ(limited.body,
            Problem("too_many_requests", "too many calls from this address; wait a moment"));
  // One second, as Retry-After said, is enough for another call to pass.
  clocks_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", "/lan/v1/documents").status, 200);

  // The bucket refills as time passes, with the wall clock set back an hour meanwhile.
  while (Call("GET", "/lan/v1/documents").status == 200) {
  }
  // Puts the wall clock back by 3600000 ms. A limiter that measured by it would see time run
  // backwards and refill nothing, and the last call would fail.
  clocks_.now_ms -= std::chrono::milliseconds(std::chrono::hours(1)).count();
  clocks_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", "/lan/v1/documents").status, 200);
}

// An offline side whose every operation fails.
class BrokenOffline final : public Offline {
 public:
  base::Result<store::DocumentsPage> DocumentsSince(const base::Context&, std::int64_t) override {
    // A plain error, none of those the handlers answer in their own way, so each call falls
    // through to the general failure.
    return base::Error("disk I/O error");
  }
  base::Result<std::string> GiveNumber(const base::Context&, std::string_view) override {
    return base::Error("disk I/O error");
  }
  base::Result<store::Recorded> RecordIntents(const base::Context&,
                                              const std::vector<store::Intent>&) override {
    // Carries no store::BatchError, so batchRefusal finds nothing to answer with and the batch
    // ends as a failure too.
    return base::Error("disk I/O error");
  }
  base::Result<store::IntentsPage> IntentsSince(const base::Context&, std::string_view,
                                                const std::vector<std::string>&, std::int64_t,
                                                std::int64_t) override {
    return base::Error("disk I/O error");
  }
  base::Result<store::Entry> AcceptLocal(const base::Context&, std::string_view, std::string_view,
                                         const base::Bytes&) override {
    return base::Error("disk I/O error");
  }
  base::Result<std::optional<store::Entry>> LocalEntry(const base::Context&,
                                                       std::string_view) override {
    return base::Error("disk I/O error");
  }
};

// A failing store must give 500 on every route, with the detail kept out of the answer.
TEST_F(OfflineCallsTest, AFailingStoreIsTheBridgesFault) {
  Start(std::make_shared<BrokenOffline>(), nullptr);
  // `what` is looked for twice, after "the bridge " in the answer and after "the offline store
  // failed: " in the log, so both must use the same words. The bodies have to be good ones, or the
  // call would be refused before it reached the store.
  struct Case {
    std::string method, path, body, what;
  } cases[] = {
      {"GET", "/lan/v1/documents", "", "could not read the documents"},
      {"POST", "/lan/v1/number", R"({"key":"n"})", "could not hand out an order number"},
      {"POST", "/lan/v1/intents", R"({"intents":[)" + kPlace + "]}",
       "could not record offline actions"},
      {"GET", "/lan/v1/intents", "", "could not read the offline actions"},
      {"POST", "/lan/v1/print", R"({"key":"t","printerId":"p-own","bytesBase64":"QQ=="})",
       "could not take a ticket into the spool"},
      {"GET", "/lan/v1/print/t", "", "could not read a ticket"},
  };
  for (const Case& c : cases) {
    const Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, Problem("server_error", "the bridge " + c.what));
    EXPECT_THAT(lines_->All(), HasSubstr("the offline store failed: " + c.what));
  }
}

// An offline side whose every operation waits until its call ends, as a store does for a bridge
// that was stopped (SIGSTOP, a PC that hangs) while pages called it.
class HangingOffline final : public Offline {
 public:
  // Atomic because the server's handlers count while the test's own thread reads.
  std::atomic<int> entered{0}, left{0};

  base::Result<store::DocumentsPage> DocumentsSince(const base::Context& ctx,
                                                    std::int64_t) override {
    return hang(ctx);
  }
  base::Result<std::string> GiveNumber(const base::Context& ctx, std::string_view) override {
    return hang(ctx);
  }
  base::Result<store::Recorded> RecordIntents(const base::Context& ctx,
                                              const std::vector<store::Intent>&) override {
    return hang(ctx);
  }
  base::Result<store::IntentsPage> IntentsSince(const base::Context& ctx, std::string_view,
                                                const std::vector<std::string>&, std::int64_t,
                                                std::int64_t) override {
    return hang(ctx);
  }
  base::Result<store::Entry> AcceptLocal(const base::Context& ctx, std::string_view,
                                         std::string_view, const base::Bytes&) override {
    return hang(ctx);
  }
  base::Result<std::optional<store::Entry>> LocalEntry(const base::Context& ctx,
                                                       std::string_view) override {
    return hang(ctx);
  }

 private:
  // Stands behind all six operations, as a base::Error turns into whichever Result the caller
  // returns. The sleep should end as soon as the call's context does; five minutes is only the
  // bound if it never ends.
  base::Error hang(const base::Context& ctx) {
    ++entered;
    ctx.SleepFor(std::chrono::minutes(5));
    ++left;
    // Wrapping keeps the cause of the context's end inside the error, which lets a call that was
    // given up be told from a store that failed.
    return base::Wrap(ctx.Done() ? ctx.Cause() : base::Error("no end"), "waiting for the store");
  }
};

// Three pages hang up while their calls wait in the store. This must not be logged as a store
// failure, and three such calls must leave one line, not three.
TEST_F(OfflineCallsTest, CallsWhosePagesWentAwayAreSaidOnceAndAreNoStoreFailure) {
  auto offline = std::make_shared<HangingOffline>();
  Start(offline, nullptr);
  // Everything that follows the path, shared by the three requests. They are written by hand
  // because the connection has to be dropped in the middle of a call.
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.Port()) +
                           "\r\nAuthorization: Bearer " + Grant() + "\r\n";
  const std::string number = R"({"key":"n"})";
  // The POST gives the length of its body, 11 bytes for {"key":"n"}; the GETs end with the empty
  // line alone.
  const std::string requests[] = {
      "POST /lan/v1/number" + head + "Content-Length: " + std::to_string(number.size()) +
          "\r\n\r\n" + number,
      "GET /lan/v1/intents" + head + "\r\n",
      "GET /lan/v1/print/t" + head + "\r\n",
  };
  for (const std::string& request : requests) {
    // Read before sending, so the wait below sees this request's own entry. Leaving earlier could
    // drop the connection before the handler had reached the store.
    const int before = offline->entered;
    http::test::RawClient page(server_.Port());
    ASSERT_TRUE(page.Send(request));
    ASSERT_TRUE(quarnel::testing::Eventually([&] { return offline->entered > before; }));
  }  // each page goes away with its call still in the store
  // All three have come out of the store, long before the sleep's five minutes, so it was the lost
  // connections that ended them.
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return offline->left == 3; }));
  // `left` rises before a handler gets its error and logs, so the log is read only after the
  // server has closed.
  server_.Close();  // the handlers have answered
  EXPECT_EQ(lines_->Count("the offline store failed"), 0) << lines_->All();
  EXPECT_EQ(lines_->Count({"level=INFO", "a page's call ended before it was answered"}), 1)
      << lines_->All();
}

}  // namespace
}  // namespace quarnel::lan
