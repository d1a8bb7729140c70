/*
 * Drives the uplink loop round by round against the fake shop and checks what it keeps for times
 * without the server: documents, the block of order numbers and the printer list. A test scripts
 * the shop, runs rounds, and then reads the store, the shop's request log and the log lines.
 * Dropping `link_` before a round acts as a restart: the loop's memory is gone and documents are
 * due again, while the store keeps its content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uplink/testing/loop.h"

namespace quarnel::uplink::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The next number, 7, is what the following fetch must send as "number".
constexpr char kBlock[] =
    R"({"blockId":"blk-1","prefix":"A","firstNumber":1,"lastNumber":100,"nextNumber":7})";

class DocumentsTest : public LoopTest {
 protected:
  // With either hook unset the loop skips that part of its work, so both are set here on top of
  // the base fixture.
  void SetUp() override {
    LoopTest::SetUp();
    hooks_.offline = &offline_;
    hooks_.settings = &settings_;
  }
  std::string Document(const std::string& kind) {
    auto got = Store().Documents().Document(ctx_, kind);
    EXPECT_TRUE(got.Ok());
    return got.Ok() && got->has_value() ? S(**got) : "<none>";
  }
  std::optional<store::NumberBlock> Block() {
    auto got = Store().Numbers().Block(ctx_);
    EXPECT_TRUE(got.Ok());
    return got.Ok() ? *got : std::nullopt;
  }
  std::vector<std::string> Queries() {
    std::vector<std::string> out;
    for (const auto& r : shop_->Requests(ShopRoute::kDocuments)) out.push_back(r.query);
    return out;
  }
  // A round in which documents are due again: a page starts watching.
  void WatchAndRun() {
    // This flips the flag, so a second call in one test would end the watching instead of starting
    // it.
    watching_ = !watching_;
    // Steps past the poll interval; a fetch that falls due sooner is held back until then.
    Advance(std::chrono::seconds(30));
    RunRounds(1);
  }

  StoreRoles offline_{db_.Store()};
  // The settings' writes counted; a write fails while the test sets an error.
  testing::CountingSettings settings_{db_.Store()};
  bool watching_ = false;
};

TEST_F(DocumentsTest, AreKeptByteForByteAndAskedForFromTheCursorAndTheNextNumber) {
  // The uneven spaces and the 30-digit number would not survive parsing and writing again, so
  // equality shows that the raw text is stored.
  const std::string menu = R"({ "items" : [1,  2],"big":123456789012345678901234567890 })";
  shop_->SetDocument("menu", menu);
  shop_->SetDocument("hours", R"("9-17")");
  shop_->SetNumberBlock(kBlock);
  hooks_.watching = [this] { return watching_; };

  RunRounds(1);
  // The first fetch after pairing has no cursor and no block: no query.
  EXPECT_THAT(Queries(), ElementsAre(""));
  EXPECT_EQ(Document("menu"), menu);
  EXPECT_EQ(Document("hours"), R"("9-17")");
  EXPECT_EQ(Block(), (store::NumberBlock{"blk-1", "A", 1, 100, 7}));
  EXPECT_EQ(lines_->Count("the server's documents were kept"), 1);

  // Kept: no fetch until documents are due again; then "number" before "since".
  RunRounds(1);
  // A stored answer clears the due mark, so the second round asks for nothing.
  EXPECT_EQ(shop_->Count(ShopRoute::kDocuments), 1u);
  WatchAndRun();
  // Both values come from the store: 7 is the block's next number and "rev-3" the cursor of the
  // first answer.
  EXPECT_THAT(Queries(), ElementsAre("", "number=7&since=rev-3"));
  // "unchanged": nothing changes, nothing is said.
  EXPECT_EQ(Document("menu"), menu);
  EXPECT_EQ(lines_->Count("the server's documents were kept"), 1);
}

TEST_F(DocumentsTest, AKindThatCannotBeKeptRefusesTheWholeAnswerAndANullKindStays) {
  hooks_.watching = [this] { return watching_; };
  // Stored directly, so that there is an older value for the null to leave alone.
  ASSERT_TRUE(
      Store().Documents().TakeDocuments(ctx_, {"", "", {{"hours", B("\"old\"")}}, {}}).Ok());
  const char kRefused[] = "the server's documents name a kind this bridge cannot keep";
  struct Case {
    std::string kind;
    bool kept;
  };
  // The limit is 64 bytes: 65 and the empty name are refused, 64 is kept. The kept case comes last
  // because it stores "menu", which the refused cases expect to be absent.
  for (const Case& c :
       {Case{std::string(65, 'k'), false}, Case{"", false}, Case{std::string(64, 'k'), true}}) {
    SCOPED_TRACE(c.kind.size());
    const int refused_before = lines_->Count(kRefused);
    // "menu" is fine by itself, yet must not be stored beside a bad kind: the kinds are gathered
    // first and reach the store only when all have passed.
    shop_->Answer(ShopRoute::kDocuments,
                  ShopAnswer::Json(R"({"cursor":"c2","documents":{"menu":{"a":1},"hours":null,")" +
                                   c.kind + R"(":[1]}})"));
    // A fresh loop fetches at once, without waiting out the poll interval.
    link_.reset();
    RunRounds(1);
    EXPECT_EQ(Document("menu"), c.kept ? R"({"a":1})" : "<none>");
    EXPECT_EQ(Document("hours"), "\"old\"");  // null leaves it as stored
    EXPECT_EQ(lines_->Count(kRefused), refused_before + (c.kept ? 0 : 1));
  }

  // A refused answer is asked for again after the poll interval, not before.
  shop_->Answer(ShopRoute::kDocuments,
                ShopAnswer::Json(R"({"documents":{")" + std::string(65, 'k') + R"(":1}})"));
  link_.reset();
  shop_->ClearRequests();
  // Heartbeats every 10 s put the four rounds at 0, 10, 20 and 30 s. The fetch stays due
  // throughout, but only the first and last rounds are a full poll interval apart.
  options_.heartbeat_every = std::chrono::seconds(10);
  const auto waits = RunRounds(4);
  EXPECT_EQ(waits.at(0).wait, std::chrono::seconds(10));
  EXPECT_EQ(shop_->Count(ShopRoute::kDocuments), 2u);  // at 0 s and at 30 s
}

TEST_F(DocumentsTest, ABlockThatMakesNoSenseIsDroppedAlone) {
  ASSERT_TRUE(Store()
                  .Documents()
                  .TakeDocuments(ctx_, {"", "", {}, store::NumberBlock{"held", "H", 1, 9, 1}})
                  .Ok());
  // Each block breaks one rule: a first number of 0, a last number 4 below the first number 5, and
  // an empty prefix.
  for (const char* block :
       {R"({"blockId":"b0","prefix":"A","firstNumber":0,"lastNumber":9,"nextNumber":1})",
        R"({"blockId":"b1","prefix":"A","firstNumber":5,"lastNumber":4,"nextNumber":5})",
        R"({"blockId":"b2","prefix":"","firstNumber":1,"lastNumber":9,"nextNumber":1})"}) {
    SCOPED_TRACE(block);
    // Character 13 is the digit in the block's id, so "b1" gives {"for":"1"}. The menu thus
    // differs in each round, and finding the digit proves that the documents were taken although
    // the block was not.
    shop_->SetDocument("menu", std::string(R"({"for":")") + block[13] + R"("})");
    shop_->SetNumberBlock(block);
    link_.reset();
    RunRounds(1);
    EXPECT_THAT(Document("menu"), HasSubstr(std::string(1, block[13])));
    EXPECT_EQ(Block(), (store::NumberBlock{"held", "H", 1, 9, 1}));
  }
  EXPECT_EQ(lines_->Count("the server's block of order numbers makes no sense"), 3);
  EXPECT_EQ(lines_->Count({"makes no sense", "block=b1"}), 1);
}

TEST_F(DocumentsTest, A404IsSaidOnceAndAskedAgainOnlyWhenDocumentsFallDue) {
  hooks_.watching = [this] { return watching_; };
  shop_->Answer(ShopRoute::kDocuments, ShopAnswer::Error(404, "not_found", "no such route"));
  // A 404 clears the due mark just as a stored answer does, so three rounds make one request.
  RunRounds(3);
  EXPECT_EQ(shop_->Count(ShopRoute::kDocuments), 1u);
  WatchAndRun();
  EXPECT_EQ(shop_->Count(ShopRoute::kDocuments), 2u);
  EXPECT_EQ(lines_->Count("the server does not give documents yet"), 1);
  // A server without this route still counts as connected.
  EXPECT_EQ(Link().CurrentState().link, kConnected);

  // Another failure is a warning said once; documents stay due.
  shop_->Answer(ShopRoute::kDocuments, ShopAnswer::Error(500, "", ""));
  link_.reset();
  RunRounds(3);
  // Two requests from before plus one in each of the three rounds, since this failure leaves the
  // documents due.
  EXPECT_EQ(shop_->Count(ShopRoute::kDocuments), 5u);
  EXPECT_EQ(lines_->Count("could not fetch the documents"), 1);
}

TEST_F(DocumentsTest, ThePrinterListIsKeptWhenItChangesAndDrivenAfterARestart) {
  auto syncWith = [this](const std::string& printers) {
    shop_->SetSync(R"({"pollSeconds":30,"printers":[)" + printers + "]}");
  };
  const std::string p1 = R"({"id":"p1","transport":"tcp","address":"10.0.0.5:9100"})";
  syncWith(p1);
  // The second sync yields the same text as the one last kept, so nothing is written.
  RunRounds(2);  // two syncs, one list
  EXPECT_EQ(settings_.writes, 1);
  // The stored text is the bridge's own form of the list, with the serial settings filled in, not
  // the server's JSON.
  const std::string kept = R"([{"ID":"p1","Transport":"tcp","Address":"10.0.0.5:9100",)"
                           R"("Serial":{"baud":0,"parity":"","flow":""},"Problem":""}])";
  EXPECT_EQ(Query("SELECT value FROM setting WHERE name = 'printers.list'"), kept);

  // A write that fails is said, and tried again by the next sync with the same list.
  settings_.write_error = base::Error("disk I/O error");
  // The list has to change, or no write would be tried and the error would not show.
  syncWith("");
  RunRounds(1);
  EXPECT_EQ(lines_->Count({"could not keep the printer list", "disk I/O error"}), 1);
  settings_.write_error.reset();
  RunRounds(1);
  // One write for the first list, the failed one and its repeat; failed writes count too.
  EXPECT_EQ(settings_.writes, 3);
  EXPECT_EQ(Query("SELECT value FROM setting WHERE name = 'printers.list'"), "[]");

  // A restart without the server drives the kept list before the first round.
  syncWith(p1);
  RunRounds(1);
  link_.reset();
  shop_->Answer(ShopRoute::kSync, ShopAnswer::Error(503, "", ""));
  // Earlier rounds have applied printers as well, so the checks below compare with the counts from
  // before the restart.
  const std::size_t applied = printers_.Applied().size();
  const int said = lines_->Count({"the printers of the last sync are driven", "count=1"});
  RunRounds(1);
  // The refused sync applies nothing, so the one new entry is the kept list.
  ASSERT_EQ(printers_.Applied().size(), applied + 1);
  EXPECT_EQ(printers_.Applied().back().at(0).address, "10.0.0.5:9100");
  EXPECT_EQ(lines_->Count({"the printers of the last sync are driven", "count=1"}), said + 1);
}

TEST_F(DocumentsTest, AKeptPrinterListThatIsEmptyOrUnreadable) {
  shop_->Answer(ShopRoute::kSync, ShopAnswer::Error(503, "", ""));
  // An empty list is a valid one: it is applied and reported with a count of 0, whereas a missing
  // setting is passed over in silence.
  ASSERT_TRUE(Store().Settings().SetSettings(ctx_, {{"printers.list", B("[]")}}).Ok());
  RunRounds(1);
  ASSERT_EQ(printers_.Applied().size(), 1u);
  EXPECT_THAT(printers_.Applied().at(0), IsEmpty());
  EXPECT_EQ(lines_->Count({"the printers of the last sync are driven", "count=0"}), 1);

  ASSERT_TRUE(Store().Settings().SetSettings(ctx_, {{"printers.list", B("not json")}}).Ok());
  link_.reset();
  RunRounds(1);
  // Still the one entry from before: unreadable text is reported and nothing is applied.
  EXPECT_EQ(printers_.Applied().size(), 1u);
  EXPECT_EQ(lines_->Count("the printer list of the last sync cannot be read"), 1);
}

}  // namespace
}  // namespace quarnel::uplink::testing
