// Fiscal data: the terms and their blocks of receipt numbers, reporting progress, and issuing
// receipts with their intents in one transaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "store/internal/fiscal_queries.h"
#include "store/store.h"
#include "store/testing/intents.h"
#include "store/testing/internal/intent_rows.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using base::Result;
using namespace testing;  // the store's test support
using quarnel::testing::ReadFile;

// The defaults make a block of three numbers, 1 to 3, for bridge "b1". Scope and series are fixed,
// so two calls with the same id and range describe the same block and a test can take it again
// without a mismatch.
FiscalTerms Terms(std::string block_id, std::int64_t first = 1, std::int64_t last = 3,
                  std::int64_t next = 1, std::string bridge = "b1") {
  return FiscalTerms{B(R"({"series":"A"})"), B("sealed-secret"),
                     FiscalBlock{std::move(block_id), "retail", "A", first, last, next, false},
                     std::move(bridge)};
}

// A builder that makes "receipt <number>" issued at a fixed time, and remembers its slots.
struct Builder {
  // Gets one entry for each build. An empty or unchanged vector therefore shows that an issue was
  // answered or refused before a receipt was built.
  std::vector<ReceiptSlot> slots;
  // The function keeps a pointer to this Builder, so the Builder must outlive it and stay in
  // place. The time is derived from the number: receipt 1 is issued at 5001 ms, so a later
  // last_issued tells which receipt it came from.
  ReceiptBuilder Fn() {
    return [this](const ReceiptSlot& slot) -> Result<BuiltReceipt> {
      slots.push_back(slot);
      return BuiltReceipt{B(fmt::format("receipt {}", slot.number)),
                          base::FromUnixMillis(5000 + slot.number)};
    };
  }
};

// Tests act through store_ and look at the rows through raw_, a connection of its own to the same
// database, so what was written is checked without relying on the facet that wrote it.
class FiscalTest : public testing::StoreTest {
 protected:
  // A failure is recorded but does not stop the test. The empty answer returned then keeps the
  // caller from reading the value of a failed result.
  TakenFiscal take(const FiscalTerms& terms) {
    auto taken = store_->Fiscal().TakeFiscal(ctx_, terms);
    EXPECT_TRUE(taken.Ok()) << taken.Err().Text();
    return taken.Ok() ? *taken : TakenFiscal{};
  }
  // Passes no check, so only the store's own conditions decide. The defaults name an order and no
  // predecessor, because exactly one of the two must be given.
  Result<Issued> issue(const std::string& key, const std::string& order = "o1",
                       const std::string& after = "", const std::string& bridge = "b1") {
    return store_->Fiscal().IssueReceipt(ctx_, builder_.Fn(), key, order, after, bridge, "staff",
                                         "dev");
  }
  // closed_at>0|closed_reason|next_number of a block.
  std::string block(const std::string& id) {
    // The parentheses are needed because || binds tighter than > in SQLite. An open block has an
    // empty reason, so "0||11" reads as not closed, no reason, next number 11.
    return QueryText(*raw_,
                     "SELECT (closed_at > 0) || '|' || closed_reason || '|' || next_number "
                     "FROM fiscal_block WHERE block_id = '" +
                         id + "'");
  }
  // Gives -1 when no terms are held, to tell that case from a used-up block, which gives 0.
  std::int64_t left() {
    auto held = store_->Fiscal().Fiscal(ctx_);
    EXPECT_TRUE(held.Ok());
    return held.Ok() && held->has_value() ? (*held)->block.Left() : -1;
  }

  Builder builder_;
};

TEST_F(FiscalTest, IncompleteTermsAreRefused) {
  // Each case starts from terms that would be taken and spoils one field, so its refusal can only
  // come from that field.
  std::vector<FiscalTerms> cases(6, Terms("blk"));
  cases[0].block.first = 0;
  cases[1].block.last = 0;  // below the first
  cases[2].terms.clear();
  cases[3].secret.clear();
  cases[4].block.block_id.clear();
  cases[5].bridge_id.clear();
  for (const FiscalTerms& terms : cases) {
    auto taken = store_->Fiscal().TakeFiscal(ctx_, terms);
    ASSERT_FALSE(taken.Ok());
    EXPECT_EQ(taken.Err().Text(),
              "the terms of offline receipts are incomplete; they are not taken");
  }
  // A refusal must leave neither a block row nor a terms row behind.
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM fiscal_block"), 0);
  EXPECT_FALSE(store_->Fiscal().Fiscal(ctx_)->has_value());
}

TEST_F(FiscalTest, TakingTermsNeverMovesNumberingBack) {
  // The server names 5 as the next number although the block starts at 10. The stored next number
  // is raised to the first one, hence "0||10" below.
  TakenFiscal first = take(Terms("b-1", 10, 20, 5));
  EXPECT_FALSE(first.had_terms);
  EXPECT_EQ(first.replaced_block, "");
  EXPECT_FALSE(first.reopened);
  EXPECT_EQ(block("b-1"), "0||10");

  ASSERT_TRUE(issue("r1").Ok());
  // Number 10 was issued above, so the block stands at 11. The 3 named here is lower and must be
  // ignored, or numbers 10 and up would be issued twice.
  TakenFiscal again = take(Terms("b-1", 10, 20, 3));
  EXPECT_TRUE(again.had_terms);
  EXPECT_EQ(again.replaced_block, "");
  EXPECT_EQ(block("b-1"), "0||11");
  // A next number ahead of the stored one is followed: the block jumps from 11 to 15, and 11 to 14
  // are not issued from here on.
  take(Terms("b-1", 10, 20, 15));
  EXPECT_EQ(block("b-1"), "0||15");

  auto held = store_->Fiscal().Fiscal(ctx_);
  ASSERT_TRUE(held.Ok() && held->has_value());
  EXPECT_EQ(**held, (HeldFiscal{B(R"({"series":"A"})"),
                                {"b-1", "retail", "A", 10, 20, 15, /*closed=*/false}}));
}

// A block's states: open, withdrawn (it may come back), replaced (never again).
TEST_F(FiscalTest, BlockStates) {
  // One action on the store and what both blocks must look like after it.
  struct Step {
    std::string what;
    std::function<base::Status()> act;
    std::string b1, b2;  // closed|reason|next afterwards; "" when not held
  };
  // The steps share one store and build on each other, so their order matters. Issuing r1 moves b1
  // to 2, and taking it again with next 1 leaves it at 2. Taking b2 turns b1 from withdrawn into
  // replaced although it was already closed, and after that b1 is refused. Forgetting the pairing
  // closes b2 as replaced too, without a number used.
  const Step steps[] = {
      {"take b1", [&] { return store_->Fiscal().TakeFiscal(ctx_, Terms("b1")).AsStatus(); }, "0||1",
       ""},
      {"issue", [&] { return issue("r1").AsStatus(); }, "0||2", ""},
      {"drop", [&] { return store_->Fiscal().DropFiscal(ctx_).AsStatus(); }, "1|withdrawn|2", ""},
      {"take b1 again", [&] { return store_->Fiscal().TakeFiscal(ctx_, Terms("b1")).AsStatus(); },
       "0||2", ""},
      {"drop again", [&] { return store_->Fiscal().DropFiscal(ctx_).AsStatus(); }, "1|withdrawn|2",
       ""},
      {"take b2", [&] { return store_->Fiscal().TakeFiscal(ctx_, Terms("b2", 1, 9)).AsStatus(); },
       "1|replaced|2", "0||1"},
      {"take b1, replaced",
       [&] { return store_->Fiscal().TakeFiscal(ctx_, Terms("b1")).AsStatus(); }, "1|replaced|2",
       "0||1"},
      {"forget the pairing", [&] { return store_->Settings().ForgetPairing(ctx_, {}); },
       "1|replaced|2", "1|replaced|1"},
  };
  for (const Step& step : steps) {
    base::Status done = step.act();
    // The one step that must fail is picked out by its text, so the text here and in the table
    // must stay the same.
    if (step.what == "take b1, replaced") {
      ASSERT_FALSE(done.Ok());
      EXPECT_TRUE(Is(done.Err(), ErrReceiptBlockReplaced));
      // The block's id is appended to the fixed text, while Is still recognises the error.
      EXPECT_EQ(done.Text(), ErrReceiptBlockReplaced.Text() + " (b1)");
    } else {
      ASSERT_TRUE(done.Ok()) << step.what << ": " << done.Text();
    }
    EXPECT_EQ(block("b1"), step.b1) << step.what;
    EXPECT_EQ(block("b2"), step.b2.empty() ? "<none>" : step.b2) << step.what;
  }
}

TEST_F(FiscalTest, WhatTakingTermsAnswers) {
  take(Terms("b1"));
  TakenFiscal replaced = take(Terms("b2"));
  EXPECT_TRUE(replaced.had_terms);
  EXPECT_EQ(replaced.replaced_block, "b1");
  EXPECT_FALSE(replaced.reopened);

  auto dropped = store_->Fiscal().DropFiscal(ctx_);
  ASSERT_TRUE(dropped.Ok()) << dropped.Err().Text();
  EXPECT_TRUE(*dropped);
  // Dropping when nothing is held is no error; it answers false.
  EXPECT_FALSE(*store_->Fiscal().DropFiscal(ctx_));
  // The drop removed the terms row, so had_terms is false and no block counts as replaced. Only
  // reopened shows that b2 was already known here.
  TakenFiscal reopened = take(Terms("b2"));
  EXPECT_FALSE(reopened.had_terms);
  EXPECT_EQ(reopened.replaced_block, "");
  EXPECT_TRUE(reopened.reopened);
}

TEST_F(FiscalTest, ABlockThatIsNotTheOneHeldIsRefused) {
  take(Terms("b1", 1, 9));
  // The same terms as those just taken, kept to compare with after the refusals.
  const FiscalTerms held_before = Terms("b1", 1, 9);
  FiscalTerms other_series = Terms("b1", 1, 9);
  // Only the series differs; id and range match, so the mismatch comes from the series alone.
  other_series.block.series = "B";
  auto mismatch = store_->Fiscal().TakeFiscal(ctx_, other_series);
  ASSERT_FALSE(mismatch.Ok());
  EXPECT_TRUE(Is(mismatch.Err(), ErrReceiptBlockMismatch));
  EXPECT_EQ(mismatch.Err().Text(),
            ErrReceiptBlockMismatch.Text() +
                ": b1 holds A 1 to 9 here and B 1 to 9 in the server's answer");
  // A range that differs only in its end, 8 instead of 9, is refused the same way.
  EXPECT_TRUE(
      Is(store_->Fiscal().TakeFiscal(ctx_, Terms("b1", 1, 8)).Err(), ErrReceiptBlockMismatch));
  // Held for another bridge: never taken for this one.
  EXPECT_TRUE(Is(store_->Fiscal().TakeFiscal(ctx_, Terms("b1", 1, 9, 1, "b0")).Err(),
                 ErrReceiptBlockReplaced));
  // None of the three refusals may have touched the terms held or the block's row.
  EXPECT_EQ((*store_->Fiscal().Fiscal(ctx_))->block.series, held_before.block.series);
  EXPECT_EQ(block("b1"), "0||1");
}

TEST_F(FiscalTest, DroppingLeavesNoCopyOfTheSecret) {
  FiscalTerms terms = Terms("b1");
  // A plain text that can be searched for in the raw bytes of the database files.
  terms.secret = B("MARKER-SECRET-4711");
  take(terms);
  auto dropped = store_->Fiscal().DropFiscal(ctx_);
  ASSERT_TRUE(dropped.Ok()) << dropped.Err().Text();
  EXPECT_TRUE(*dropped);
  // The test's own connection goes first, so that closing the store closes the last one and the
  // files are read with nothing open on them.
  raw_.reset();
  ASSERT_TRUE(store_->Close().Ok());
  // SQLite can leave deleted content in the free space of its pages, so the main file is searched
  // as well as the write-ahead log.
  EXPECT_EQ(ReadFile(path()).find("MARKER-SECRET-4711"), std::string::npos);
  EXPECT_EQ(ReadFile(path() + "-wal").find("MARKER-SECRET-4711"), std::string::npos);
}

TEST_F(FiscalTest, AFailedCheckpointIsReportedAfterTheDrop) {
  take(Terms("b1"));
  // Another connection in a read transaction keeps the checkpoint from finishing.
  Exec(*raw_, "BEGIN; SELECT COUNT(*) FROM fiscal_terms;");
  // The read transaction still needs its snapshot from the log, so the log cannot be emptied. The
  // drop itself is already committed by then, which is why an error and forgotten terms go
  // together.
  auto dropped = store_->Fiscal().DropFiscal(ctx_);
  ASSERT_FALSE(dropped.Ok());
  // rfind from position 0 tests for a prefix. What follows the colon is the checkpoint's own
  // error, which this test leaves open.
  EXPECT_EQ(dropped.Err().Text().rfind("the offline QR secret is forgotten, but the store's log of "
                                       "writes could not be emptied: ",
                                       0),
            0u)
      << dropped.Err().Text();
  Exec(*raw_, "COMMIT");
  // The terms are gone despite the error, so a caller must not take this error to mean that
  // nothing was dropped.
  EXPECT_FALSE(store_->Fiscal().Fiscal(ctx_)->has_value());
}

TEST_F(FiscalTest, ReportingProgress) {
  take(Terms("b1", 1, 9));
  ASSERT_TRUE(issue("r1").Ok());
  ASSERT_TRUE(issue("r2").Ok());
  // Each new block replaces the one before: b1 closes with next 3 after two receipts, b2 closes
  // unused at 1, and b3 stays open.
  take(Terms("b2", 1, 9));
  take(Terms("b3", 1, 9));
  // Writes each block as id, next number and "c" when closed, in the order answered, so one
  // comparison covers order, progress and state.
  auto ids = [&] {
    std::string out;
    auto blocks = store_->Fiscal().FiscalReportable(ctx_, "b1");
    EXPECT_TRUE(blocks.Ok()) << blocks.Err().Text();
    if (!blocks.Ok()) return out;
    for (const FiscalBlock& b : *blocks) {
      out += fmt::format("{}:{}{} ", b.block_id, b.next, b.closed ? "c" : "");
    }
    return out;
  };
  // Closed blocks first by closing time, then the open one.
  clock_.Advance(1);
  EXPECT_EQ(ids(), "b1:3c b2:1c b3:1 ");
  EXPECT_TRUE(store_->Fiscal().FiscalReportable(ctx_, "b0")->empty());
  // Heard up to its next number, a closed block is done with.
  ASSERT_TRUE(store_->Fiscal().FiscalReported(ctx_, {"b1", 2}).Ok());
  // The server has heard up to 2 but b1 stands at 3, so receipt number 2 is still unknown to it
  // and b1 stays in the list.
  EXPECT_EQ(ids(), "b1:3c b2:1c b3:1 ");
  ASSERT_TRUE(store_->Fiscal().FiscalReported(ctx_, {"b1", 3}).Ok());
  ASSERT_TRUE(store_->Fiscal().FiscalReported(ctx_, {"b2", 1}).Ok());
  ASSERT_TRUE(store_->Fiscal().FiscalReported(ctx_, {"b3", 1}).Ok());
  // Both closed blocks have been heard in full and drop out, b2 even without a receipt. The open
  // block stays listed although its report has caught up too.
  EXPECT_EQ(ids(), "b3:1 ");
  // A lower report never takes the mark back; an unknown block is no error.
  ASSERT_TRUE(store_->Fiscal().FiscalReported(ctx_, {"b1", 1}).Ok());
  EXPECT_EQ(QueryInt(*raw_, "SELECT reported_next FROM fiscal_block WHERE block_id = 'b1'"), 3);
  EXPECT_TRUE(store_->Fiscal().FiscalReported(ctx_, {"nobody", 9}).Ok());
}

TEST_F(FiscalTest, IssuesOneReceiptPerKey) {
  // Must be set before the first issue, because the value is recorded in the receipt's intent as
  // its server_clock.
  ASSERT_TRUE(store_->Settings().SetSettings(ctx_, {{"documents.serverClock", B("srv")}}).Ok());
  take(Terms("b1", 1, 3));
  EXPECT_EQ(left(), 3);
  auto first = issue("r1", "o1");
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(*first, (Issued{B("receipt 1"), "receipt:b1:r1", /*fresh=*/true, /*copy=*/false}));
  // The slot's block has its next number taken; no receipt was issued from it before.
  EXPECT_EQ(builder_.slots, (std::vector<ReceiptSlot>{{{"b1", "retail", "A", 1, 3, 2, false},
                                                       1,
                                                       B(R"({"series":"A"})"),
                                                       B("sealed-secret"),
                                                       base::kZeroTime}}));

  // The repeat names another order but gets the first receipt: the page's key alone identifies it,
  // and neither the builder nor the numbering is touched.
  auto again = issue("r1", "o2");
  ASSERT_TRUE(again.Ok());
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(again->payload, first->payload);
  EXPECT_EQ(builder_.slots.size(), 1u);
  EXPECT_EQ(left(), 2);

  // The whole intent is compared, so the fields not set here are checked to be at their defaults
  // as well.
  Intent recorded;
  recorded.key = "receipt:b1:r1";
  recorded.kind = "receipt.issued";
  recorded.order_id = "o1";
  recorded.payload = B("receipt 1");
  recorded.device_clock = "dev";
  recorded.bridge_id = "b1";
  recorded.staff_user_id = "staff";
  recorded.recorded_at = base::FromUnixMillis(clock_.Millis());
  recorded.server_clock = "srv";
  recorded.state = "waiting";
  EXPECT_EQ(**store_->Intents().FindIntent(ctx_, "receipt:b1:r1"), recorded);
  EXPECT_EQ(QueryText(*raw_, "SELECT block_id || '|' || number || '|' || issued_at FROM receipt"),
            "b1|1|5001");
  EXPECT_EQ((*store_->Fiscal().FindReceipt(ctx_, "r1"))->intent_key, "receipt:b1:r1");

  ASSERT_TRUE(issue("r2").Ok());
  // The second slot carries the time of receipt 1, 5000 + 1 ms, as the block's latest.
  EXPECT_EQ(builder_.slots.back().last_issued, base::FromUnixMillis(5001));
  ASSERT_TRUE(issue("r3").Ok());
  EXPECT_EQ(left(), 0);
  // Three receipts took 1, 2 and 3, so next is 4, past the last number. The terms are still held,
  // hence used up and not a missing right.
  auto used_up = issue("r4");
  EXPECT_TRUE(Is(used_up.Err(), ErrReceiptBlockUsedUp));
}

TEST_F(FiscalTest, WhatAnIssueRefuses) {
  EXPECT_TRUE(Is(issue("r0").Err(), ErrNoReceiptRight));
  take(Terms("b1", 1, 9));
  // An order and a predecessor intent exclude each other: neither given and both given are refused
  // alike.
  for (auto [order, after] :
       std::vector<std::pair<std::string, std::string>>{{"", ""}, {"o", "p"}}) {
    EXPECT_EQ(issue("r1", order, after).Err().Text(),
              "a receipt is issued under a key, by a bridge, for one order");
  }
  EXPECT_EQ(issue("", "o1").Err().Text(),
            "a receipt is issued under a key, by a bridge, for one order");
  EXPECT_EQ(issue("r1", "o1", "", "").Err().Text(),
            "a receipt is issued under a key, by a bridge, for one order");

  // The predecessor must be an order placed by this bridge id, or a sibling's copy.
  PutIntent(*raw_, {.key = "own-place"});
  PutIntent(*raw_, {.key = "own-step", .kind = "order.step"});
  PutIntent(*raw_, {.key = "other-place", .bridge = "b0"});
  PutIntent(*raw_, {.key = "copy-place", .origin = "sib"});
  EXPECT_TRUE(issue("r-own", "", "own-place").Ok());
  EXPECT_TRUE(issue("r-copy", "", "copy-place").Ok());
  // This intent belongs to the right bridge but is not an order placed.
  EXPECT_TRUE(Is(issue("r-step", "", "own-step").Err(), ErrUnknownAfterIntent));
  // This one has the right kind but belongs to bridge b0, and it is not a sibling's copy that
  // would be let through.
  EXPECT_TRUE(Is(issue("r-other", "", "other-place").Err(), ErrUnknownAfterIntent));

  // The receipt's intent key taken by another action.
  PutIntent(*raw_, {.key = "receipt:b1:taken", .kind = "order.step"});
  // Page key "taken" gives the intent key "receipt:b1:taken", which an order step already holds.
  // It is not answered as a receipt, and no second intent may use the key.
  EXPECT_TRUE(Is(issue("taken").Err(), ErrKeyRecordedOtherwise));
  // Another bridge id holds no right to this block.
  EXPECT_TRUE(Is(issue("r-b0", "o1", "", "b0").Err(), ErrNoReceiptRight));
  ASSERT_TRUE(store_->Fiscal().DropFiscal(ctx_).Ok());
  EXPECT_TRUE(Is(issue("r-dropped").Err(), ErrNoReceiptRight));
  // Only r-own and r-copy were issued; every refusal above left no receipt.
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM receipt"), 2);
}

TEST_F(FiscalTest, AFailedBuildUsesNoNumber) {
  take(Terms("b1", 1, 9));
  // In order: the builder's own error, an empty receipt with a valid time, a receipt without a
  // time, and a builder that calls the store.
  const std::vector<ReceiptBuilder> failing = {
      [](const ReceiptSlot&) -> Result<BuiltReceipt> { return base::Error("no time to build"); },
      [](const ReceiptSlot&) -> Result<BuiltReceipt> {
        return BuiltReceipt{{}, base::FromUnixMillis(1)};
      },
      [](const ReceiptSlot&) -> Result<BuiltReceipt> {
        return BuiltReceipt{B("x"), {}};
      },
      // The builder runs while the issue holds the store: calling it is refused, not a hang.
      [this](const ReceiptSlot&) -> Result<BuiltReceipt> {
        QUARNEL_RETURN_IF_ERROR(store_->Settings().Setting(ctx_, "bridge.id").AsStatus());
        return BuiltReceipt{B("x"), base::FromUnixMillis(1)};
      },
  };
  // Matched to the builders by index. An empty receipt and a missing time give the same error.
  const std::string errors[] = {"no time to build", "a receipt was built as nothing",
                                "a receipt was built as nothing", ErrReentered.Text()};
  // Every case uses the key r1, so a receipt left behind by one failure would be answered as
  // issued in the next.
  for (std::size_t i = 0; i < failing.size(); ++i) {
    auto issued = store_->Fiscal().IssueReceipt(ctx_, failing[i], "r1", "o1", "", "b1", "s", "d");
    ASSERT_FALSE(issued.Ok());
    EXPECT_EQ(issued.Err().Text(), errors[i]);
  }
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM receipt"), 0);
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM intent"), 0);
  ASSERT_TRUE(issue("r1").Ok());
  // After four failures the first receipt still gets number 1: taking the number was undone each
  // time.
  EXPECT_EQ(builder_.slots.back().number, 1);
}

// The check runs in the issue's transaction once no receipt was found under the key: it reads
// what is held there, and its refusal writes nothing and takes no number.
TEST_F(FiscalTest, TheCheckDecidesAfterTheRepeatAndBeforeTheNumber) {
  take(Terms("b1", 1, 9));
  Exec(*raw_,
       "INSERT INTO document (kind, body, rev, taken_at) VALUES ('fiscal', x'7b7d', 1, 1); "
       "INSERT INTO setting (name, value) VALUES ('fiscal.clock', x'31')");
  const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  std::vector<std::string> seen;
  // refuse is captured by value because the returned function outlives this call; the other
  // captures refer to locals of the test.
  const auto check = [&](bool refuse) -> ReceiptCheck {
    return [&, refuse](ReceiptReads& reads) -> base::Status {
      const std::optional<HeldFiscal>& held = reads.Held();
      auto document = reads.Document("fiscal");
      auto setting = reads.Setting("fiscal.clock");
      // A setting that does not exist must be an empty answer and not an error, or the line
      // recorded below is marked unexpected.
      auto missing = reads.Setting("none");
      EXPECT_TRUE(document.Ok() && setting.Ok() && missing.Ok());
      // Records the block, its next number, the document and the setting as the check saw them.
      // "b1 1 {} 1" shows next still at 1, so the check ran before a number was taken.
      seen.push_back(fmt::format("{} {} {} {}", held ? held->block.block_id : "none",
                                 held ? held->block.next : 0,
                                 document.Ok() && *document ? text(**document) : "none",
                                 setting.Ok() && *setting ? text(**setting) : "none") +
                     (missing.Ok() && !*missing ? "" : " unexpected"));
      if (refuse) return base::Error("not now");
      return base::OkStatus();
    };
  };
  const auto issueChecked = [&](const std::string& key, bool refuse) {
    return store_->Fiscal().IssueReceipt(ctx_, builder_.Fn(), key, "o1", "", "b1", "s", "d",
                                         check(refuse));
  };
  auto refused = issueChecked("r1", true);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Text(), "not now");
  // The refusal came before the builder was called.
  EXPECT_TRUE(builder_.slots.empty());
  EXPECT_EQ(block("b1"), "0||1");
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM intent"), 0);

  // The refused key was not used up: the same key is issued once the check agrees.
  auto issued = issueChecked("r1", false);
  ASSERT_TRUE(issued.Ok()) << issued.Err().Text();
  EXPECT_TRUE(issued->fresh);
  // A repeat is answered unchecked, whatever the check would say now.
  auto again = issueChecked("r1", true);
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  EXPECT_FALSE(again->fresh);
  // Withdrawn terms leave nothing held for the check, which is asked all the same.
  ASSERT_TRUE(store_->Fiscal().DropFiscal(ctx_).Ok());
  EXPECT_FALSE(issueChecked("r2", true).Ok());
  // Four calls leave three entries, because the repeat of r1 did not reach the check. The third
  // entry shows that the check is asked before the store itself refuses for lack of terms.
  EXPECT_EQ(seen, (std::vector<std::string>{"b1 1 {} 1", "b1 1 {} 1", "none 0 {} 1"}));
}

TEST_F(FiscalTest, HoldsAtMost5000UnsentIntents) {
  take(Terms("b1", 1, 9));
  // Fills in 4999 waiting intents of another bridge id. The next receipt makes 5000 and the one
  // after is refused, so the limit counts the intents of all bridge ids together.
  Exec(*raw_,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4999) "
       "INSERT INTO intent (key, bridge_id, staff_user_id, kind, payload, recorded_at, "
       "state, rev) SELECT 'w' || x, 'old', 's', 'k', x'7b7d', 1, 'waiting', x FROM c");
  ASSERT_TRUE(issue("r5000").Ok());
  EXPECT_TRUE(Is(issue("r5001").Err(), ErrTooManyIntents));
}

TEST_F(FiscalTest, ASiblingsReceiptIsFoundByItsKey) {
  take(Terms("b1", 1, 9));
  // The key carries the sibling's id while the issue below is for b1. The receipt must be found by
  // the page's key r1 all the same, or the two nodes would give one page two receipts.
  PutIntent(*raw_, {.key = "receipt:sib:r1", .kind = "receipt.issued", .origin = "sib"});
  auto found = issue("r1");
  ASSERT_TRUE(found.Ok()) << found.Err().Text();
  EXPECT_TRUE(found->copy);
  EXPECT_FALSE(found->fresh);
  EXPECT_EQ(found->intent_key, "receipt:sib:r1");
  EXPECT_TRUE(builder_.slots.empty());
  // Answering with a copy takes no number: all of 1 to 9 are left.
  EXPECT_EQ(left(), 9);
  // This bridge's own intent of a receipt comes before a sibling's.
  PutIntent(*raw_, {.key = "receipt:sib:r2", .kind = "receipt.issued", .origin = "sib"});
  PutIntent(*raw_, {.key = "receipt:b0:r2", .kind = "receipt.issued", .bridge = "b0"});
  auto own = store_->Fiscal().FindReceipt(ctx_, "r2");
  ASSERT_TRUE(own.Ok() && own->has_value());
  // b0 is not the bridge the terms are held for, yet its intent counts as this node's own, because
  // it did not come from a sibling.
  EXPECT_EQ((*own)->intent_key, "receipt:b0:r2");
  EXPECT_FALSE((*own)->copy);
  EXPECT_FALSE(store_->Fiscal().FindReceipt(ctx_, "r3")->has_value());
}

// Looking a receipt up and dating the next one read only the rows they answer with, through
// the schema's indexes, however many receipts the store holds.
TEST_F(FiscalTest, ReceiptLookupsStayOnTheIndexes) {
  // Each query with the start of the plan SQLite must choose for it. The texts are SQLite's own
  // wording, and sqlite_autoindex_intent_1 is the name it gives an index it makes for a key
  // constraint, so a change of schema or SQLite may need new texts here.
  const std::pair<std::string, std::string> cases[] = {
      {kNextBridge, "SEARCH intent USING COVERING INDEX intent_state (bridge_id>?)"},
      {kReceiptIntentOf, "SEARCH intent USING INDEX sqlite_autoindex_intent_1 (key=?)"},
      {kLatestReceipt, "SEARCH receipt USING INDEX receipt_number (block_id=?)"},
  };
  for (const auto& [query, search] : cases) {
    const std::string& sql = query;  // a lambda cannot capture a structured binding in C++20
    SCOPED_TRACE(sql);
    auto plan = raw_->Run(Context::Background(), [&](Session& s) -> Result<std::string> {
      // EXPLAIN QUERY PLAN describes the query without running it, so the values bound below need
      // not match a row.
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Prepare("EXPLAIN QUERY PLAN " + sql));
      stmt.Bind(1, std::string_view("k"));
      // SQLite refuses to bind a parameter the query does not have, so the second is bound only
      // where the text uses it.
      if (sql.find("?2") != std::string::npos) stmt.Bind(2, std::string_view("b"));
      std::string details;
      for (;;) {
        QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
        if (!row) return details;
        // Column 3 holds the readable detail of a plan step. The steps are joined so that the
        // checks below see the whole plan.
        details += (details.empty() ? "" : "; ") + stmt.Text(3);
      }
    });
    ASSERT_TRUE(plan.Ok()) << plan.Err().Text();
    EXPECT_EQ(plan->find(search), 0u) << *plan;
    EXPECT_EQ(plan->find("SCAN intent"), std::string::npos) << *plan;
    EXPECT_EQ(plan->find("SCAN receipt"), std::string::npos) << *plan;
    // SQLite reports a temporary B-tree when it must sort or group rows itself instead of reading
    // them in index order.
    EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << *plan;
  }
}

TEST_F(FiscalTest, UnsentReceipts) {
  take(Terms("b1", 1, 9));
  PutIntent(*raw_, {.key = "copy", .kind = "receipt.issued", .origin = "sib", .state = "sending"});
  ASSERT_TRUE(issue("r1").Ok());
  ASSERT_TRUE(issue("r2").Ok());
  PutIntent(*raw_, {.key = "old", .kind = "receipt.issued", .bridge = "b0"});
  PutIntent(*raw_, {.key = "sent", .kind = "receipt.issued", .state = "done"});
  PutIntent(*raw_, {.key = "step", .kind = "order.step"});
  // The order is that of recording, not of the keys, so "old" comes last. Waiting and sending
  // intents are listed whatever their bridge or origin; the done one and the order step are not.
  EXPECT_EQ(Keys(store_->Fiscal().UnsentReceipts(ctx_)), "copy receipt:b1:r1 receipt:b1:r2 old");
  // Only r1 and r2 count: the sibling's copy and the receipt of b0 are left out.
  EXPECT_EQ(*store_->Fiscal().ReceiptsWaiting(ctx_, "b1"), 2);
}

// Many threads issue at once, some under the same keys and some with a builder that fails:
// one receipt per key, every number once and none skipped.
TEST_F(FiscalTest, ConcurrentIssuesNumberWithoutGaps) {
  constexpr int kThreads = 8;
  constexpr int kOwnKeys = 6;
  constexpr int kSharedKeys = 4;
  // 1000 numbers are far more than the 52 needed, so the block cannot run out and hide a gap.
  take(Terms("b1", 1, 1000));
  std::mutex mu;
  std::map<std::string, std::set<std::string>> payloads;  // guarded by mu
  std::map<std::string, int> fresh;                       // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwnKeys + kSharedKeys + 2; ++i) {
        // The last two rounds of each thread fail in the builder, under keys of their own. A
        // number they failed to give back would show as a gap.
        if (i >= kOwnKeys + kSharedKeys) {
          auto failed = store_->Fiscal().IssueReceipt(
              ctx_, [](const ReceiptSlot&) -> Result<BuiltReceipt> { return base::Error("no"); },
              fmt::format("fail{}-{}", t, i), "o", "", "b1", "s", "d");
          // A failed ASSERT here leaves only this thread's function; the other threads run on and
          // are still joined.
          ASSERT_FALSE(failed.Ok());
          continue;
        }
        // The shared rounds have i from 6 to 9, so each thread meets all four shared keys once,
        // but starting elsewhere: thread 0 with shared-2, thread 1 with shared-3.
        const std::string key = i < kOwnKeys ? fmt::format("t{}-{}", t, i)
                                             : fmt::format("shared-{}", (i + t) % kSharedKeys);
        auto issued = store_->Fiscal().IssueReceipt(
            ctx_,
            [](const ReceiptSlot& slot) -> Result<BuiltReceipt> {
              // The number itself is the payload, so the answers show later which number each key
              // got.
              return BuiltReceipt{B(std::to_string(slot.number)), base::FromUnixMillis(9)};
            },
            key, "o", "", "b1", "s", "d");
        ASSERT_TRUE(issued.Ok()) << issued.Err().Text();
        // Locked only after the issue, so that the test's own mutex does not put the issues in a
        // row.
        std::lock_guard lock(mu);
        payloads[key].insert(std::string(issued->payload.begin(), issued->payload.end()));
        fresh[key] += issued->fresh;
      }
    });
  }
  // After the joins no thread writes the maps any more, so they are read below without the lock.
  for (std::thread& thread : threads) thread.join();

  // 8 threads with 6 keys each and 4 shared ones make 52 receipts.
  constexpr int kKeys = kThreads * kOwnKeys + kSharedKeys;
  ASSERT_EQ(payloads.size(), static_cast<std::size_t>(kKeys));
  std::set<int> numbers;
  for (const auto& [key, got] : payloads) {
    // All threads that asked for a shared key must have got the same receipt, and exactly one of
    // them issued it.
    EXPECT_EQ(got.size(), 1u) << key;
    EXPECT_EQ(fresh[key], 1) << key;
    numbers.insert(std::stoi(*got.begin()));
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(*numbers.begin(), 1);
  // 52 different numbers with 1 as the lowest and 52 as the highest leave no room for a gap.
  EXPECT_EQ(*numbers.rbegin(), kKeys);
  EXPECT_EQ(QueryInt(*raw_, "SELECT next_number FROM fiscal_block"), kKeys + 1);
  // One intent for each receipt; the 16 failed issues left none.
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM intent"), kKeys);
}

}  // namespace
}  // namespace quarnel::store
