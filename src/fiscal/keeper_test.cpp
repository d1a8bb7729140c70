/*
 * Runs the keeper through syncs, reports and receipt requests, and checks its answers, its log
 * lines and what the store holds afterwards. A test calls `Sync` to give the keeper terms and the
 * server's time, then `Issue` or `Report`, all on the fixture's shared keeper, store and clocks.
 * `clocks_.Advance` moves the steady clock and the PC's clock together, while changing `now_ms`
 * alone sets the PC's clock wrong against a server time already heard. `Sync` dates the server's
 * answer by `now_ms`, so a shifted clock has to be put back before the next sync.
 */
#include "fiscal/keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json_read.h"
#include "fiscal/athens.h"
#include "fiscal/internal/clock_rules.h"
#include "fiscal/payload.h"
#include "fiscal/qr.h"
#include "fiscal/refusal.h"
#include "fiscal/testing/fiscal.h"
#include "store/testing/store.h"

namespace quarnel::fiscal {
namespace {

using testing::Json;
using testing::kBlockId;
using testing::TermsObject;

// Has letters in it, so that the report test gets a different text by upper-casing it.
constexpr char kOtherBlock[] = "1a2b3c4d-0000-4000-8000-00000000000b";

// A receipt request for the page key `key` with one line of `gross` cents at 24 %.
std::string request(const std::string& key, std::int64_t gross = 1240) {
  // The one amount serves as the line's gross and as the cash paid, so the request balances for
  // whatever `gross` is given. The default of 1240 splits at 24 % into 1000 net and 240 VAT
  // without rounding.
  return R"({"key":")" + key +
         R"(","orderId":"5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6","lines":[{"title":"Coffee & cake",)"
         R"("quantity":1,"gross":)" +
         std::to_string(gross) +
         R"(,"vatRate":2400,"kind":"goods"}],"payments":[{"method":"cash",)"
         R"("amount":)" +
         std::to_string(gross) + "}]}";
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Folds a result into one text, so that a single comparison covers status, code and message, as in
// "409 key_reused: ...". Success and an error without a `Refusal` get texts of their own, which no
// expected refusal matches.
std::string refusalOf(const base::Result<IssuedReceipt>& r) {
  if (r.Ok()) return "ok";
  const Refusal* refusal = base::As<Refusal>(r.Err());
  if (refusal == nullptr) return "not a refusal: " + r.Err().Text();
  return std::to_string(refusal->status) + " " + refusal->code + ": " + refusal->message;
}

class KeeperTest : public testing::KeeperFixture {
 protected:
  // ASSERT_TRUE returns at a failure, so the fixture's own set-up does not run when Athens cannot
  // be loaded.
  void SetUp() override {
    ASSERT_TRUE(LoadAthens().Ok());
    KeeperFixture::SetUp();
  }
  // Reads the answer without checking that it parses, so it is called only on a result already
  // found Ok.
  std::int64_t numberOf(const IssuedReceipt& r) {
    auto p = base::ParseJson(text(r.answer));
    return p->as_object().at("number").as_int64();
  }
  // None stands for no terms held and also for a failed read, but the failed read fails the test
  // by itself, so a check that nothing is held cannot pass because of it.
  std::optional<store::HeldFiscal> held() {
    auto h = store_->Fiscal().Fiscal(ctx_);
    EXPECT_TRUE(h.Ok());
    return h.Ok() ? *h : std::nullopt;
  }
};

// The arguments are the PC's time, the server's time if heard in this run, and the time kept from
// before; an empty text means a receipt may be dated. Each limit is tried at its last allowed
// value and just beyond it.
TEST(ClockRuleTest, Table) {
  const base::WallTime t = testing::At("2026-12-15T10:00:00Z");
  using std::chrono::seconds;
  // Exactly 300 seconds is still allowed, in either direction.
  EXPECT_EQ(clockRule(t, t + seconds(300), std::nullopt), "");
  EXPECT_EQ(clockRule(t, t - seconds(300), std::nullopt), "");
  // The sign is the PC's time less the server's: 3607 seconds behind reads as -1h0m7s.
  EXPECT_EQ(clockRule(t, t + seconds(3607), std::nullopt),
            "this PC's clock is -1h0m7s off the system's; a receipt is dated by it, so none is "
            "issued until the clock is right (Debian: timedatectl set-ntp true)");
  // 312.4 seconds are rounded to whole seconds, giving 5m12s.
  EXPECT_THAT(clockRule(t, t - seconds(312) - std::chrono::milliseconds(400), std::nullopt),
              ::testing::HasSubstr("is 5m12s off"));
  EXPECT_THAT(clockRule(t, t - seconds(301) - std::chrono::milliseconds(500), std::nullopt),
              ::testing::HasSubstr("is 5m2s off"));  // halves round away from zero
  // After a restart: only a clock well behind the last time kept refuses.
  EXPECT_EQ(clockRule(t, std::nullopt, t + seconds(300)), "");
  // A PC far ahead of the kept time passes, because it may simply have been off for 100 hours.
  EXPECT_EQ(clockRule(t, std::nullopt, t - std::chrono::hours(100)), "");
  EXPECT_EQ(clockRule(t, std::nullopt, t + seconds(301)),
            "this PC's clock is behind the last time the system was heard; a receipt is dated by "
            "it, so none is issued until the clock is right");
  // With neither time there is nothing to check against, and that refuses instead of passing.
  EXPECT_EQ(clockRule(t, std::nullopt, std::nullopt),
            "this bridge has not heard the system's time, which a receipt's date is checked "
            "against; none is issued until it reaches the internet once");
  // The later of the two times counts: 7 out of 5 and 7, then 9 out of 9 and 7 on the next line.
  EXPECT_EQ(keptClock(R"({"local":5,"server":7})"), base::FromUnixMillis(7));
  EXPECT_EQ(keptClock(R"({"local":9,"server":7})"), base::FromUnixMillis(9));
  // A server time of 0 makes the whole record count as none, even though a local time is there.
  EXPECT_EQ(keptClock(R"({"local":9,"server":0})"), std::nullopt);
  EXPECT_EQ(keptClock("[]"), std::nullopt);
}

TEST_F(KeeperTest, TakesTermsOnceAndDropsThemWhenWithdrawn) {
  Sync("null");
  EXPECT_EQ(lines_->All(), "");  // no terms held, nothing withdrawn
  Sync(Json(TermsObject()));
  // The second sync brings the same fingerprint and stops before the store, which is why the line
  // below is counted once.
  Sync(Json(TermsObject()));
  EXPECT_EQ(lines_->Count("offline receipts are on"), 1);
  EXPECT_EQ(lines_->Count({"numbersLeft=100", "series=A"}), 1);
  ASSERT_TRUE(held().has_value());
  // The fields are on, series, block, numbers left, receipts waiting and problem. Numbers 1 to 100
  // with next at 1 leave 100.
  EXPECT_EQ(ReadStatus(ctx_, *roles_, kBridge), (Status{true, "A", kBlockId, 100, 0, ""}));

  Sync("null");
  EXPECT_EQ(lines_->Count("the server gives this bridge no right to issue receipts offline now"),
            1);
  EXPECT_FALSE(held().has_value());
  EXPECT_EQ(ReadStatus(ctx_, *roles_, kBridge), (Status{}));
  // Nothing is held any more, so this sync has nothing to forget and the count stays at 1.
  Sync("null");
  EXPECT_EQ(lines_->Count("no right to issue receipts offline now"), 1);
}

TEST_F(KeeperTest, AProblemIsLoggedOnceAndForgetsTheTerms) {
  Sync(Json(TermsObject()));
  boost::json::object bad = TermsObject();
  // The log line must name both the type received and the one accepted, 11.1.
  bad["invoiceType"] = "11.2";
  Sync(Json(bad));
  // The same problem again is held back by `said_`, so one line stands for both syncs.
  Sync(Json(bad));
  EXPECT_EQ(lines_->Count({"cannot be used", "11.2", "(11.1)"}), 1);
  EXPECT_FALSE(held().has_value());
  // Searches every line logged so far, since the secret was in the terms of all three syncs.
  EXPECT_EQ(lines_->All().find(testing::kSecret), std::string::npos);
}

TEST_F(KeeperTest, ReportsTheBlocksInTurnAndRecordsWhatTheServerHeard) {
  // Numbers 1 to 10 with 4 next, so three were used before; the second block begins at 11 and is
  // untouched.
  Sync(Json(TermsObject(kOtherBlock, 1, 10, 4)));
  Sync(Json(TermsObject(kBlockId, 11, 20, 11)));  // the first is closed as replaced
  EXPECT_EQ(lines_->Count({"replaced the old one", std::string("old=") + kOtherBlock}), 1);
  std::vector<std::string> reported;
  for (int i = 0; i < 3; ++i) {
    // Each report needs a steady time of its own, or the turns would be decided by ties. Neither
    // block has been reported at first, so the store's order gives the other block; then comes the
    // one never reported; then the one reported at 30 s, ahead of the one at 60 s.
    clocks_.Advance(std::chrono::seconds(30));
    reported.push_back(keeper_->Report(ctx_)->block_id);
  }
  EXPECT_THAT(reported, ::testing::ElementsAre(kOtherBlock, kBlockId, kOtherBlock));

  // Heard in another case, the closed block's end is recorded and it is reported no more.
  const store::FiscalReport sent{kOtherBlock, 4};
  std::string upper = kOtherBlock;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The id matches but for its case, yet 3 is not the 4 that was sent, so this answer records
  // nothing.
  Sync(Json(TermsObject(kBlockId, 11, 20, 11)), sent, store::FiscalReport{upper, 3});
  clocks_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(keeper_->Report(ctx_)->block_id, kBlockId);
  Sync(Json(TermsObject(kBlockId, 11, 20, 11)), sent, store::FiscalReport{upper, 4});
  // The closed block was last reported before the open one, so it would come up at once if it were
  // still listed. Two rounds with only the open block show that it has gone.
  for (int i = 0; i < 2; ++i) {
    clocks_.Advance(std::chrono::seconds(30));
    EXPECT_EQ(keeper_->Report(ctx_)->block_id, kBlockId);
  }
}

// A read of the blocks to report that the bridge's end cut off is not said, as the sync it was
// for ends with it; one that fails by itself is.
TEST_F(KeeperTest, AReadOfTheBlocksThatTheBridgesEndCutOffIsNotSaid) {
  Sync(Json(TermsObject()));
  const std::string said = "could not read the block of receipt numbers to report on";
  // The context is cancelled before the read, so the failure is the context's own end; the result
  // is none in both halves of the test and only the log tells them apart.
  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_FALSE(keeper_->Report(ended).has_value());
  EXPECT_EQ(lines_->Count(said), 0);

  // Here the context is still live and the closed store is what fails, so the line has to appear.
  ASSERT_TRUE(store_->Close().Ok());
  EXPECT_FALSE(keeper_->Report(ctx_).has_value());
  EXPECT_EQ(lines_->Count(said), 1);
}

TEST_F(KeeperTest, IssuesNumbersInOrderAndAnswersRepeatsWithTheSameBytes) {
  // Three numbers, 41 to 43, so that the fourth key below finds the block used up.
  Sync(Json(TermsObject(kBlockId, 41, 43, 41)));
  std::vector<std::int64_t> numbers;
  std::string fresh_p1;
  for (const char* key : {"p1", "p2", "p3"}) {
    auto issued = keeper_->Issue(ctx_, request(key), "staff-1");
    ASSERT_TRUE(issued.Ok()) << issued.Err().Text();
    EXPECT_TRUE(issued->fresh);
    // The intent key is "receipt:", the bridge id "b-1", ":" and the page's key.
    EXPECT_EQ(issued->intent_key, std::string("receipt:b-1:") + key);
    numbers.push_back(numberOf(*issued));
    if (fresh_p1.empty()) fresh_p1 = text(issued->answer);
  }
  EXPECT_THAT(numbers, ::testing::ElementsAre(41, 42, 43));
  EXPECT_EQ(lines_->Count({"a receipt was issued offline", "number=41", "gross=12.40"}), 1);

  // Both of these are repeats. They are compared with each other and with the bytes of the very
  // first answer, so neither a repeat nor the first issue may differ.
  auto first = keeper_->Issue(ctx_, request("p1"), "staff-1");
  auto again = keeper_->Issue(ctx_, request("p1"), "staff-1");
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(text(again->answer), text(first->answer));
  EXPECT_EQ(text(first->answer), fresh_p1);
  // The key is known, but 1250 is not the 1240 it was issued for, so the request is refused
  // instead of being given the old receipt.
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, request("p1", 1250), "staff-1")),
            "409 key_reused: a receipt was issued under this key for another order, other lines "
            "or another payment");
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, request("p4"), "staff-1")),
            "409 numbers_exhausted: this bridge has given every number of its block of receipt "
            "numbers; ask the shop's other bridge");
  // A block that is used up still counts as on: no number is left and the three receipts wait to
  // be sent.
  EXPECT_EQ(ReadStatus(ctx_, *roles_, kBridge), (Status{true, "A", kBlockId, 0, 3, ""}));

  // The payload as kept: the QR address signed, "&" as it is.
  auto found = store_->Fiscal().FindReceipt(ctx_, "p2");
  ASSERT_TRUE(found.Ok() && found->has_value());
  const std::string payload = text((*found)->payload);
  // The start and the end are compared exactly and only the signature between them is left out;
  // the test of the secrets checks that. Cents become decimal amounts in the address: 240 is
  // written as tv=2.40.
  EXPECT_THAT(payload, ::testing::StartsWith(
                           R"({"series":"A","number":42,"issueDate":"2026-12-15","issueTime":)"
                           R"("12:00:00","lines":[{"title":"Coffee & cake","quantity":1,)"
                           R"("gross":1240,"vatRate":2400,"kind":"goods","net":1000,"vat":240}],)"
                           R"("totals":{"net":1000,"vat":240,"gross":1240},"payments":[{"method":)"
                           R"("cash","amount":1240}],"qrUrl":"https://qr.example/r?v=123456789&)"
                           R"(b=0&d=20261215&t=120000&i=11.1&s=A&n=42&tn=10.00&tv=2.40&tg=12.40&)"
                           R"(u=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef&sig=)"));
  EXPECT_THAT(payload, ::testing::EndsWith(
                           R"(","blockId":"0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d","scope":"retail",)"
                           R"("vat":"123456789","branch":0,"invoiceType":"11.1","orderId":)"
                           R"("5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6","key":"p2"})"));
}

TEST_F(KeeperTest, AReceiptCarriesTheTermsHeldWhenItIsIssued) {
  Sync(Json(TermsObject()));
  ASSERT_TRUE(keeper_->Issue(ctx_, request("p1"), "staff-1").Ok());
  boost::json::object changed = TermsObject();
  changed["qrPage"] = "https://qr.example/other";
  changed["issuer"].as_object()["vat"] = "987654321";
  changed["branch"] = 3;
  // The block and its next number are unchanged, so only the page, the VAT number and the branch
  // differ between the two receipts.
  Sync(Json(changed));
  ASSERT_TRUE(keeper_->Issue(ctx_, request("p2"), "staff-1").Ok());

  // An ASSERT cannot be used in a function that returns a value, so this one returns an empty text
  // on failure, and the match that follows then fails without reading an empty optional.
  const auto payloadOf = [&](const char* key) {
    auto found = store_->Fiscal().FindReceipt(ctx_, key);
    EXPECT_TRUE(found.Ok() && found->has_value());
    return found.Ok() && found->has_value() ? text((*found)->payload) : std::string();
  };
  // The first payload is read only after the terms changed, and still carries the old page, VAT
  // number and branch.
  EXPECT_THAT(payloadOf("p1"),
              ::testing::HasSubstr(R"("qrUrl":"https://qr.example/r?v=123456789&b=0&)"));
  const std::string second = payloadOf("p2");
  EXPECT_THAT(second,
              ::testing::HasSubstr(R"("qrUrl":"https://qr.example/other?v=987654321&b=3&)"));
  EXPECT_THAT(second, ::testing::HasSubstr(R"("vat":"987654321","branch":3,)"));
}

// The secret opened for one receipt is kept for the next ones only while the terms stay: each
// receipt is signed with the secret of the terms held when it is issued.
TEST_F(KeeperTest, EachReceiptIsSignedWithTheSecretHeldThen) {
  const std::string other_secret(64, 'z');
  struct Step {
    std::string terms;   // synced before the receipt
    std::string secret;  // that signs it
  };
  boost::json::object changed = TermsObject();
  changed["secret"] = other_secret;
  // The second step fails if the first secret stays open after a change, and the last one fails if
  // anything of the changed terms outlives the withdrawal.
  const std::vector<Step> steps = {
      {Json(TermsObject()), testing::kSecret},
      {Json(changed), other_secret},
      {"null", ""},  // withdrawn: no receipt
      {Json(TermsObject()), testing::kSecret},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    Sync(steps[i].terms);
    // A new key for each step, since a repeated key would be answered from the kept receipt and
    // nothing would be signed.
    const std::string key = "p" + std::to_string(i);
    auto issued = keeper_->Issue(ctx_, request(key), "s");
    // An empty secret marks the step in which no terms are held.
    if (steps[i].secret.empty()) {
      EXPECT_THAT(refusalOf(issued), ::testing::StartsWith("409 receipts_off"));
      continue;
    }
    ASSERT_TRUE(issued.Ok()) << issued.Err().Text();
    auto answer = base::ParseJson(text(issued->answer));
    ASSERT_TRUE(answer.Ok());
    // The values of the QR address, joined by "-" up to its signature.
    const std::string url(answer->as_object().at("qrUrl").as_string());
    std::string joined;
    std::string sig;
    // `at` stands on the "?" or "&" in front of a field. In "?v=1&b=0" the first field runs from 1
    // to the "&" at 4, three characters; the last field finds no "&", so `at` becomes npos and the
    // loop ends.
    for (std::size_t at = url.find('?'); at != std::string::npos;) {
      const std::size_t end = url.find('&', at + 1);
      const std::string field = url.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      const std::string value = field.substr(field.find('=') + 1);
      if (field.starts_with("sig=")) {
        sig = value;
      } else {
        // For v=123456789 and b=0 this gives "123456789-0"; the names of the fields are not part
        // of the signed text.
        joined += (joined.empty() ? "" : "-") + value;
      }
      at = end;
    }
    // The expected value comes from the program's own `Signature`, so this proves which secret
    // signed and over which values, not the formula itself.
    EXPECT_EQ(sig, Signature(joined, steps[i].secret));
  }
}

// The rates allowed, the terms and the clock are checked in the issue's transaction in the
// order they always were: after the request itself, before the store's own refusals.
TEST_F(KeeperTest, TheRefusalsComeInTheirOrder) {
  Sync(Json(TermsObject()));
  store::Documents docs;
  // Only 13 % is allowed, so a line at 24 % is refused although the request is otherwise sound.
  docs.kinds["fiscal"] = store::testing::B(R"({"allowed":true,"rules":{"rates":[1300]}})");
  ASSERT_TRUE(store_->Documents().TakeDocuments(ctx_, docs).Ok());
  const std::string at24 =
      R"({"title":"x","quantity":1,"gross":124,"vatRate":2400,"kind":"goods"})";
  const std::string at13 =
      R"({"title":"y","quantity":1,"gross":113,"vatRate":1300,"kind":"goods"})";
  const std::string badKind = R"({"title":"z","quantity":1,"gross":1,"vatRate":1300,"kind":"x"})";
  // `cash` has to be the sum of the lines, as in 124 + 1 = 125, so that the payment adds no fault
  // of its own.
  const auto body = [](const std::string& order, const std::vector<std::string>& lines,
                       std::int64_t cash) {
    std::string joined;
    for (const std::string& l : lines) joined += (joined.empty() ? "" : ",") + l;
    return R"({"key":"k",)" + order + R"(,"lines":[)" + joined +
           R"(],"payments":[{"method":"cash","amount":)" + std::to_string(cash) + "}]}";
  };
  const std::string order = R"("orderId":"5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6")";
  const std::string orphan = R"("orderKey":"never-recorded")";
  const std::string at24_first =
      "422 rate_not_allowed: lines[0] is at 24.00 %, which receipts are not issued offline at";
  struct Case {
    std::string body;
    bool terms;      // held, else withdrawn
    bool clock_off;  // this PC's clock an hour behind the server's
    std::string refusal;
  };
  // Several cases break more than one rule at once, and the refusal expected is that of the rule
  // checked first. From the fourth case on, one fault after another is taken away until only the
  // unknown order is left.
  const std::vector<Case> cases = {
      // A rate not allowed on a line before one the request itself refuses.
      {body(order, {at24, badKind}, 125), true, false, at24_first},
      {body(order, {at13, badKind}, 114), true, false,
       "422 invalid_receipt: lines[1].kind must be goods, service or levy"},
      {body(order, {at13, at24}, 237), true, false,
       "422 rate_not_allowed: lines[1] is at 24.00 %, which receipts are not issued offline at"},
      // The rates before the terms, the terms before the clock, the clock before the store's.
      {body(order, {at24}, 124), false, true, at24_first},
      {body(order, {at13}, 113), false, true,
       "409 receipts_off: this bridge issues no receipt offline now: the server has not given "
       "it the right to, or took it away"},
      {body(orphan, {at13}, 113), true, true, "409 clock_wrong: "},
      {body(orphan, {at13}, 113), true, false,
       "409 parent_unknown: orderKey names no order.place recorded on this bridge, by a page "
       "of its own or copied from a sibling"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    Sync(c.terms ? Json(TermsObject()) : "null");
    // Shifted after the sync, so the server's time already heard stays right, and put back below
    // before the next sync takes its date from the same clock.
    if (c.clock_off) clocks_.now_ms -= 3600 * 1000;
    // Only the beginning is compared, as the clock's case gives no more than its code.
    EXPECT_THAT(refusalOf(keeper_->Issue(ctx_, c.body, "s")), ::testing::StartsWith(c.refusal));
    if (c.clock_off) clocks_.now_ms += 3600 * 1000;
  }
  // Not one of the seven refusals moved the block on, not even the unknown order, which is found
  // last.
  EXPECT_EQ(held()->block.next, 1);
}

TEST_F(KeeperTest, ARefusedRequestUsesNoNumber) {
  Sync(Json(TermsObject(kBlockId, 1, 10, 1)));
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, request("p1", 0), "s")),
            "422 invalid_receipt: a receipt states at least one cent");
  // Sound in itself but for its order, so it gets past the rates, the terms and the clock before
  // it is refused.
  const std::string orphan =
      R"({"key":"p1","orderKey":"never-recorded","lines":[{"title":"x","quantity":1,"gross":5,)"
      R"("vatRate":2400,"kind":"goods"}],"payments":[{"method":"cash","amount":5}]})";
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, orphan, "s")),
            "409 parent_unknown: orderKey names no order.place recorded on this bridge, by a page "
            "of its own or copied from a sibling");
  EXPECT_EQ(held()->block.next, 1);
  // The key was refused twice above and is still free: it now gets number 1, the first of the
  // block.
  auto issued = keeper_->Issue(ctx_, request("p1"), "s");
  ASSERT_TRUE(issued.Ok());
  EXPECT_EQ(numberOf(*issued), 1);
}

TEST_F(KeeperTest, TheLongestKeyLeavesRoomForTheIntentKey) {
  // "receipt:" + a bridge id of 36 characters + ":" leave 155 characters.
  keeper_ = std::make_unique<Keeper>(*roles_, store_->Settings(), std::string(36, 'b'));
  // One character over the limit.
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, request(std::string(156, 'k')), "s")),
            "422 invalid_key: key must be the page's own key for this receipt, at most 155 "
            "characters");
  // This keeper has never synced, so being refused for its missing terms shows that a key of 155
  // characters passed the check of its length.
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, request(std::string(155, 'k')), "s")),
            "409 receipts_off: this bridge issues no receipt offline now: the server has not given "
            "it the right to, or took it away");
}

TEST_F(KeeperTest, TheClockRules) {
  Sync(Json(TermsObject()));
  // The PC's clock jumps an hour and 7 seconds behind the server's.
  clocks_.now_ms -= 3607 * 1000;
  EXPECT_THAT(refusalOf(keeper_->Issue(ctx_, request("p1"), "s")),
              ::testing::StartsWith("409 clock_wrong: this PC's clock is -1h0m7s off the "
                                    "system's"));
  clocks_.now_ms += 3607 * 1000;
  ASSERT_TRUE(keeper_->Issue(ctx_, request("p1"), "s").Ok());
  // A wrong clock stops a new receipt, not the answer to a repeat.
  clocks_.now_ms -= 3607 * 1000;
  auto again = keeper_->Issue(ctx_, request("p1"), "s");
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  EXPECT_FALSE(again->fresh);
  clocks_.now_ms += 3607 * 1000;
  // Behind the block's last receipt, though within the server's slack.
  clocks_.now_ms -= 200 * 1000;
  // 200 seconds are inside the 300 allowed against the server, so it is the time of the last
  // receipt that refuses here.
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, request("p2"), "s")),
            "409 clock_wrong: this PC's clock is behind the last receipt it issued; a receipt is "
            "dated by it, so none is issued until the clock is right");
  clocks_.now_ms += 200 * 1000;

  // After a restart nothing was heard in this run: "fiscal.clock" decides.
  keeper_ = MakeKeeper();
  // One second more than the 300 allowed behind the time kept.
  clocks_.now_ms -= 301 * 1000;
  EXPECT_THAT(refusalOf(keeper_->Issue(ctx_, request("p3"), "s")),
              ::testing::HasSubstr("behind the last time the system was heard"));
  // Undoes the shift and adds an hour. Being ahead of the kept time refuses nothing when no server
  // time was heard in this run.
  clocks_.now_ms += 301 * 1000 + 3600 * 1000;
  EXPECT_TRUE(keeper_->Issue(ctx_, request("p3"), "s").Ok());
}

TEST_F(KeeperTest, TheServersTimeHeardIsTrustedFor72Hours) {
  Sync(Json(TermsObject()));
  // 71 hours on, a PC clock 400 seconds behind is refused by the server's time heard...
  clocks_.Advance(std::chrono::hours(71));
  // Only the PC's clock goes back; 400 seconds are the 6m40s in the message.
  clocks_.now_ms -= 400 * 1000;
  EXPECT_THAT(refusalOf(keeper_->Issue(ctx_, request("p1"), "s")),
              ::testing::HasSubstr("is -6m40s off the system's"));
  // ...73 hours on only the time kept counts, and the PC is not behind it by 5 minutes.
  clocks_.Advance(std::chrono::hours(2));
  // The PC is still 400 seconds late, but the kept time dates from the sync 73 hours ago, so the
  // PC is far ahead of it.
  EXPECT_TRUE(keeper_->Issue(ctx_, request("p1"), "s").Ok());
}

TEST_F(KeeperTest, TheFiscalRulesNarrowTheRatesButNotForARepeat) {
  Sync(Json(TermsObject()));
  ASSERT_TRUE(keeper_->Issue(ctx_, request("p1"), "s").Ok());  // at 24 %
  store::Documents docs;
  docs.kinds["fiscal"] =
      store::testing::B(R"({"allowed":true,"rules":{"rates":[1300,1300,2300,600]}})");
  ASSERT_TRUE(store_->Documents().TakeDocuments(ctx_, docs).Ok());
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, request("p2"), "s")),
            "422 rate_not_allowed: lines[0] is at 24.00 %, which receipts are not issued offline "
            "at");
  // A repeat is answered from the kept receipt, and the rates allowed today are not applied to it.
  EXPECT_TRUE(keeper_->Issue(ctx_, request("p1"), "s").Ok());
  // With "allowed" false the list of rates no longer narrows anything: p2 at 24 %, refused a
  // moment ago, is now issued.
  docs.kinds["fiscal"] = store::testing::B(R"({"allowed":false,"rules":{"rates":[1300]}})");
  ASSERT_TRUE(store_->Documents().TakeDocuments(ctx_, docs).Ok());
  EXPECT_TRUE(keeper_->Issue(ctx_, request("p2"), "s").Ok());
}

TEST_F(KeeperTest, TheServersTimeIsWrittenDownAtMostEveryTenMinutes) {
  auto written = [&] {
    auto s = store_->Settings().Setting(ctx_, "fiscal.clock");
    return s.Ok() && s->has_value() ? text(**s) : std::string();
  };
  // The time is taken before the terms are looked at, so a sync without terms is enough.
  Sync("null");
  const std::string first = written();
  EXPECT_EQ(first, R"({"local":)" + std::to_string(clocks_.now_ms.load()) + R"(,"server":)" +
                       std::to_string(clocks_.now_ms.load()) + "}");
  // 19 steps of 30 seconds come to 9m30s, still short of the ten minutes.
  for (int i = 0; i < 19; ++i) {
    clocks_.Advance(std::chrono::seconds(30));
    Sync("null");
  }
  EXPECT_EQ(written(), first);
  // The twentieth step makes exactly ten minutes, which is enough for a new write.
  clocks_.Advance(std::chrono::seconds(30));
  Sync("null");
  EXPECT_NE(written(), first);
}

TEST_F(KeeperTest, WithdrawnTermsStillAnswerRepeats) {
  Sync(Json(TermsObject()));
  auto issued = keeper_->Issue(ctx_, request("p1"), "s");
  ASSERT_TRUE(issued.Ok());
  Sync("null");
  EXPECT_EQ(refusalOf(keeper_->Issue(ctx_, request("p2"), "s")),
            "409 receipts_off: this bridge issues no receipt offline now: the server has not given "
            "it the right to, or took it away");
  // A repeat needs only the receipt in the store, not the terms or the secret it was issued with.
  auto again = keeper_->Issue(ctx_, request("p1"), "s");
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  EXPECT_EQ(text(again->answer), text(issued->answer));
  // A new block after the withdrawal: both are reported until heard.
  Sync(Json(TermsObject(kOtherBlock, 1, 5, 1)));
  // A set, because which of the two comes first does not matter here.
  std::set<std::string> reported;
  for (int i = 0; i < 2; ++i) {
    clocks_.Advance(std::chrono::seconds(30));
    reported.insert(keeper_->Report(ctx_)->block_id);
  }
  EXPECT_EQ(reported, (std::set<std::string>{kBlockId, kOtherBlock}));
}

TEST_F(KeeperTest, EightThreadsGetDistinctConsecutiveNumbers) {
  Sync(Json(TermsObject(kBlockId, 1, 1000, 1)));
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  // Each thread fills only its own entry, so the results need no lock.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every thread asks for every key: each key gives one receipt.
        auto issued = keeper_->Issue(ctx_, request("k" + std::to_string(i)), "s");
        // A failed call adds nothing, so the size checked after the join comes out short.
        if (issued.Ok()) got[t].push_back(numberOf(*issued));
      }
    });
  }
  // Destroying a jthread joins it, so all have finished before `got` is read.
  threads.clear();
  std::set<std::int64_t> numbers;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[t].size(), static_cast<std::size_t>(kEach)) << t;
    numbers.insert(got[t].begin(), got[t].end());
  }
  // 80 answers but ten numbers. With the lowest 1 and the highest 10, ten distinct numbers leave
  // no gap, and next at 11 shows that no repeat used one up.
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kEach);
  EXPECT_EQ(held()->block.next, kEach + 1);
}

// A sibling that answers with what it was given.
class AnsweringSiblings : public Siblings {
 public:
  explicit AnsweringSiblings(std::optional<base::Bytes> payload) : payload_(std::move(payload)) {}
  // Ignores the key, so a test can have it answer with a receipt for another one.
  std::optional<base::Bytes> AskReceipt(const base::Context&, std::string_view) override {
    return payload_;
  }

 private:
  std::optional<base::Bytes> payload_;
};

TEST_F(KeeperTest, ASiblingsReceiptIsAnsweredAndAWrongOneIsNot) {
  Sync(Json(TermsObject()));
  // Matches `request("p1")` in its lines, payment, order and key, because a sibling's receipt has
  // to fit the request before it is given as the answer.
  Payload theirs;
  theirs.series = "B";
  theirs.number = 9;
  theirs.lines = {Line{"Coffee & cake", 1, 1240, 2400, "goods", 1000, 240}};
  theirs.totals = {1000, 240, 1240};
  theirs.payments = {{"cash", 1240}};
  theirs.order_id = "5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6";
  theirs.key = "p1";
  AnsweringSiblings good(EncodePayload(theirs));
  keeper_ = MakeKeeper(&good);
  auto answered = keeper_->Issue(ctx_, request("p1"), "s");
  ASSERT_TRUE(answered.Ok()) << answered.Err().Text();
  EXPECT_FALSE(answered->fresh);
  EXPECT_EQ(answered->intent_key, "");
  // 9 is the sibling's number; this bridge's own block would have given 1.
  EXPECT_EQ(numberOf(*answered), 9);
  EXPECT_EQ(lines_->Count({"a sibling bridge issued", "series=B", "number=9"}), 1);

  // Everything but the key still fits, so the key alone makes this answer unusable.
  theirs.key = "another";
  AnsweringSiblings wrong(EncodePayload(theirs));
  keeper_ = MakeKeeper(&wrong);
  auto own = keeper_->Issue(ctx_, request("p1"), "s");
  ASSERT_TRUE(own.Ok()) << own.Err().Text();
  EXPECT_TRUE(own->fresh);
  // Number 1 also shows that the sibling's receipt answered before took nothing from this bridge's
  // block.
  EXPECT_EQ(numberOf(*own), 1);
  EXPECT_EQ(lines_->Count({"something that is not one", "key=p1"}), 1);
}

}  // namespace
}  // namespace quarnel::fiscal
