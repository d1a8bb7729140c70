/*
 * Checks the sync in two layers. The `SyncParts` tests call the pure reading functions directly,
 * while the `SyncTest` ones run whole rounds of the link against a fake server and look at the
 * requests it got, the hooks' records, the stored settings and the log lines. Hooks and options
 * are set before `RunRounds`; answers queued with `FailNext` are used up first, then the standing
 * answer applies. Resetting `link_` stands for a restart: what the link held in memory is gone,
 * while the store and the recording hooks stay.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "uplink/internal/sync_parts.h"
#include "uplink/testing/loop.h"

namespace quarnel::uplink::testing {
namespace {

using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A fiscal keeper that says what it reports and keeps what it was told.
class RecordingFiscal final : public Fiscal {
 public:
  // One call of `Synced`, copied so that it can be checked after the round is over.
  struct Told {
    std::optional<FiscalReport> sent;
    std::optional<FiscalReport> heard;
    RawJSON terms;
    base::WallTime date;
  };
  std::optional<FiscalReport> Report(const base::Context&) override { return report; }
  void Synced(const base::Context& ctx, const std::optional<FiscalReport>& sent,
              const std::optional<FiscalReport>& heard, const RawJSON& terms,
              base::WallTime date) override {
    // The sync passes a detached context, so it must not have ended when the keeper is called,
    // even if the loop is stopping.
    EXPECT_TRUE(ctx.Err().Ok());
    told.push_back({sent, heard, terms, date});
  }
  // Empty unless a test sets it, and then the sync goes out without a fiscal query.
  std::optional<FiscalReport> report;
  std::vector<Told> told;
};

// A sibling list reader that gives what the test set for each raw list, and a node that keeps
// every list handed to it.
class RecordingSiblings final : public SiblingsHook {
 public:
  // Expects the bridge's own id on each call, as a wrong one could make the bridge its own
  // sibling. A raw list that the test did not set gives a default `SiblingList`.
  SiblingList Parse(std::string_view raw, std::string_view bridge_id) override {
    EXPECT_EQ(bridge_id, kBridgeID);
    ++parsed;
    auto it = lists.find(std::string(raw));
    return it == lists.end() ? SiblingList{} : it->second;
  }
  base::Result<std::size_t> Take(std::string_view json) override {
    // Stands for a stored text that cannot be read. It returns before the list is recorded, so
    // `taken` holds only lists that were accepted.
    if (json == "broken") return base::Error("siblings is not a list");
    taken.emplace_back(json);
    // The count decides whether `RestoreSiblings` logs: nothing for an empty list, "count=1" for
    // another.
    return std::size_t{json == "[]" ? 0u : 1u};
  }
  std::map<std::string, SiblingList> lists;
  std::vector<std::string> taken;
  // Shows whether the sync reached the siblings at all, which `taken` alone cannot: a parsed list
  // may be left untaken.
  int parsed = 0;
};

// Rounds of a real link with recording hooks. A test connects only the hooks it needs, so the
// others also show that the sync does without them.
class SyncTest : public LoopTest {
 protected:
  // A sync answer: the default members, with `extra` members added at the end (later members
  // win on reading).
  void Answer(const std::string& extra) {
    // The answer stays in force for later rounds until it is set again. An empty `extra` leaves
    // out the comma, as the JSON would not parse with it.
    shop_->SetSync(R"({"bridge":{"id":"bridge-1","name":"Front desk"},"pollSeconds":30)" +
                   (extra.empty() ? "" : "," + extra) + "}");
  }

  RecordingFiscal fiscal_;
  RecordingSiblings siblings_;
  StoreRoles offline_{db_.Store()};
};

// Each case starts from the same plain printer and expected configuration and changes only what it
// is about, so a field that leaks from one transport into another fails the comparison.
TEST(SyncParts, PrinterConfigurations) {
  struct Case {
    std::string name;
    Printer printer;
    printers::Config want;
  };
  auto printer = [](std::string transport) {
    Printer p;
    p.id = "p1";
    p.name = "Kitchen";
    p.transport = std::move(transport);
    p.address = "addr";
    return p;
  };
  auto want = [](std::string transport) {
    printers::Config c;
    c.id = "p1";
    c.transport = std::move(transport);
    c.address = "addr";
    return c;
  };
  std::vector<Case> cases;
  {
    Case c{"serial without settings", printer("serial"), want("serial")};
    // The printer has no serial settings at all, so all three values come from the defaults.
    c.want.serial = {9600, "none", "none"};
    cases.push_back(c);
  }
  {
    Case c{"serial with settings", printer("serial"), want("serial")};
    // Only the empty flow is filled in; the given speed and parity must survive the defaults.
    c.printer.serial = PrinterSerial{19200, "even", ""};
    c.want.serial = {19200, "even", "none"};
    cases.push_back(c);
  }
  {
    Case c{"ble without a profile", printer("ble"), want("ble")};
    c.want.ble_profile = "auto";
    cases.push_back(c);
  }
  {
    Case c{"ble with a profile", printer("ble"), want("ble")};
    c.printer.ble = PrinterBLE{"star"};
    c.want.ble_profile = "star";
    cases.push_back(c);
  }
  {
    Case c{"usb serial number cleaned", printer("usb"), want("usb")};
    // The literal is split because C is a hexadecimal digit: written in one piece, the escape
    // would take it in and the text would lose its last letter.
    c.printer.usb = PrinterUSB{
        "AB\x01"
        "C"};
    c.want.usb_serial_number = "ABC";
    cases.push_back(c);
  }
  {
    Case c{"status questions off", printer("tcp"), want("tcp")};
    c.printer.status_query = false;
    c.want.no_status_query = true;
    cases.push_back(c);
  }
  {
    Case c{"status questions on", printer("tcp"), want("tcp")};
    c.printer.status_query = true;
    c.printer.serial = PrinterSerial{115200, "odd", "rtscts"};  // not a serial printer
    cases.push_back(c);
  }
  {
    // An unknown transport is neither refused nor changed here; it goes on together with its
    // problem.
    Case c{"a problem is passed on", printer("carrier pigeon"), want("carrier pigeon")};
    c.printer.problem = "its address is not text";
    c.want.problem = "its address is not text";
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(config(c.printer), c.want) << c.name;
  }
}

TEST(SyncParts, PublicNameAndFiscalReport) {
  EXPECT_EQ(readPublicName(""), std::nullopt);
  EXPECT_EQ(readPublicName("null"), std::nullopt);
  EXPECT_EQ(readPublicName(R"({"label":"a1","zone":"shop.example","acme":"https://acme"})"),
            (PublicName{"a1", "shop.example", "https://acme", ""}));
  // An empty zone counts the same as a missing one.
  EXPECT_EQ(readPublicName(R"({"label":"a1","zone":"","acme":"https://acme"})")->problem,
            "it lacks its label, its zone or its ACME directory");
  // The zone and the directory are missing too, but reading stops at the label, so the wrong type
  // is what is reported.
  EXPECT_EQ(readPublicName(R"({"label":5})")->problem,
            "it is not what the bridge expects: publicName.label is not text");
  EXPECT_EQ(readPublicName(R"([1])")->problem,
            "it is not what the bridge expects: publicName is not an object");

  EXPECT_EQ(readFiscalReport(R"({"blockId":"B1","next":7})")->next, 7);
  EXPECT_EQ(readFiscalReport(R"({"blockId":"B1"})"), std::nullopt);
  // A number given as text is not converted; the whole report counts as absent.
  EXPECT_EQ(readFiscalReport(R"({"blockId":"B1","next":"7"})"), std::nullopt);
  EXPECT_EQ(readFiscalReport("null"), std::nullopt);
}

// Of the 22 entries, the empty one and the one of 40 characters are skipped. The 18-character one,
// kind0 to kind2 and kind4 to kind15 make 1 + 3 + 12 = 16, so kind16 to kind19 fall beyond the
// limit.
TEST(SyncParts, ChangedKinds) {
  std::vector<std::string> changed;
  for (int i = 0; i < 20; ++i) {
    changed.push_back(i == 3 ? std::string(40, 'x') : "kind" + std::to_string(i));
  }
  changed.insert(changed.begin(), "");
  // Two letters of two bytes each after 16 plain ones: 20 bytes, but 18 characters. It goes in
  // last and so stands first, with the empty entry second.
  changed.insert(changed.begin(), std::string(16, 'x') + "\xce\xb1\xce\xb2");  // 18 characters
  const auto kinds = changedKinds(changed);
  ASSERT_EQ(kinds.size(), 16u);
  EXPECT_EQ(kinds.at(0), changed.at(0));
  EXPECT_EQ(kinds.at(1), "kind0");
  // The places move up over the skipped entry: index 4 holds kind4 because the long text took the
  // place of kind3.
  EXPECT_EQ(kinds.at(3), "kind2");
  EXPECT_EQ(kinds.at(4), "kind4");
  EXPECT_EQ(kinds.back(), "kind15");
}

TEST_F(SyncTest, PollSeconds) {
  // With the heartbeat an hour away, the wait after a round is the poll interval.
  options_.heartbeat_every = std::chrono::hours(1);
  // Pairs of the seconds the server gives and the wait expected. 4 and 0 are below the minimum of
  // 5 and leave the starting interval of 30; 5 is the smallest value taken.
  for (auto [given, want] :
       std::vector<std::pair<int, int>>{{4, 30}, {0, 30}, {5, 5}, {120, 120}}) {
    // A new link for each case, as the interval of the case before would otherwise stay in force
    // when a value is ignored.
    link_.reset();
    shop_->SetSync(R"({"pollSeconds":)" + std::to_string(given) + "}");
    const auto waits = RunRounds(1);
    EXPECT_EQ(waits.at(0).wait, seconds(want)) << given;
  }
}

// The entry in the middle has a number for an id, so two of the three are applied, in the order
// the server gave them.
TEST_F(SyncTest, PrintersBecomeConfigurations) {
  Answer(R"("printers":[{"id":"p1","transport":"tcp","address":"10.0.0.5:9100","statusQuery":false},
                        {"id":5,"name":"Nameless","transport":"tcp"},
                        {"id":"p2","transport":"serial","address":"COM3"}])");
  RunRounds(1);
  ASSERT_EQ(printers_.Applied().size(), 1u);
  const auto applied = printers_.Applied().at(0);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied.at(0).address, "10.0.0.5:9100");
  EXPECT_TRUE(applied.at(0).no_status_query);
  EXPECT_EQ(applied.at(1).serial, (printers::SerialSettings{9600, "none", "none"}));
  EXPECT_THAT(lines_->With("the server listed a printer without an id; it is left out").at(0),
              HasSubstr(R"(name=Nameless problem="its id is not text")"));

  // An answer without printers leaves none driven.
  Answer("");
  RunRounds(1);
  // The second call matters as much as its empty list: without it the printers of the first round
  // would stay driven.
  ASSERT_EQ(printers_.Applied().size(), 2u);
  EXPECT_THAT(printers_.Applied().at(1), IsEmpty());
}

// A printer left out for want of an id is logged with what is wrong with its id, and with its
// name where it has one.
TEST_F(SyncTest, APrinterWithoutAnIdIsLoggedWithWhatIsWrong) {
  struct Case {
    std::string entry;
    std::string logged;  // the line's fields
  };
  const Case cases[] = {
      {R"({"name":"Nameless","transport":"tcp"})", R"(name=Nameless problem="it has no id")"},
      {R"({"id":"","name":7})", R"(problem="it has no id")"},
      {R"({"id":5,"name":"Five"})", R"(name=Five problem="its id is not text")"},
      {R"("p3")", R"(problem="the server's description of it is not a printer")"},
  };
  // A usable printer comes first, to show that the bad entries after it do not cost it its place.
  std::string printers = R"({"id":"p1","transport":"tcp"})";
  for (const Case& c : cases) printers += "," + c.entry;
  Answer(R"("printers":[)" + printers + "]");
  RunRounds(1);
  ASSERT_EQ(printers_.Applied().size(), 1u);
  EXPECT_EQ(printers_.Applied().at(0).size(), 1u);
  const auto said = lines_->With("the server listed a printer without an id; it is left out");
  // One line for each bad entry, in the server's order, which lets the loop below compare them by
  // index.
  ASSERT_EQ(said.size(), std::size(cases));
  for (std::size_t i = 0; i < said.size(); ++i) {
    SCOPED_TRACE(cases[i].entry);
    // Matching up to the end of the line proves that no other field follows the message; a name
    // that is not text must not show up as an empty one.
    EXPECT_THAT(said[i], AllOf(HasSubstr("level=ERROR"),
                               EndsWith("it is left out\" " + cases[i].logged + "\n")));
  }
}

// Covers JSON of the wrong kind and text that is not JSON at all. In each case nothing may be
// withdrawn: no printers applied, no fiscal call, no siblings parsed, no public name handed on.
TEST_F(SyncTest, AnAnswerThatIsNoObjectChangesNothing) {
  hooks_.fiscal = &fiscal_;
  hooks_.offline = &offline_;
  hooks_.settings = &Store().Settings();
  hooks_.siblings = &siblings_;
  int names = 0;
  hooks_.on_public_name = [&](const std::optional<PublicName>&) { ++names; };
  for (const char* body : {"[]", "null", R"("text")", "<html>oops</html>"}) {
    SCOPED_TRACE(body);
    // Only the next sync gets this body, so each pass of the loop sees its own bad answer.
    shop_->FailNext(ShopRoute::kSync, 1, ShopAnswer::Json(body));
    RunRounds(1);
    // Nothing applied is not the same as an empty list applied, which would stop the printers.
    EXPECT_THAT(printers_.Applied(), IsEmpty());
    EXPECT_THAT(fiscal_.told, IsEmpty());
    EXPECT_EQ(siblings_.parsed, 0);
    EXPECT_EQ(names, 0);
    const State state = Link().CurrentState();
    EXPECT_EQ(state.link, kOffline);
    EXPECT_THAT(state.detail,
                HasSubstr("the API's answer to GET /api/bridge/v1/sync could not be read"));
  }
  // Checked in the store too, as a list written there would come back after a restart even if no
  // hook had seen it.
  EXPECT_EQ(Query("SELECT count(*) FROM setting WHERE name = 'siblings.list'"), "0");

  // An object whose printers cannot be read still hands its fiscal part on, and nothing else.
  shop_->FailNext(ShopRoute::kSync, 1,
                  ShopAnswer::Json(R"({"printers":5,"fiscalOffline":{"series":"A"}})"));
  RunRounds(1);
  ASSERT_EQ(fiscal_.told.size(), 1u);
  EXPECT_EQ(fiscal_.told.at(0).terms, R"({"series":"A"})");
  EXPECT_THAT(printers_.Applied(), IsEmpty());
  // The round still counts as failed, although the fiscal keeper was served.
  EXPECT_EQ(Link().CurrentState().link, kOffline);
}

// Follows a report both ways: out as query parameters, back as what the server says it heard,
// together with the terms and the answer's date.
TEST_F(SyncTest, FiscalReportGoesOutAndWhatTheServerHeardComesBack) {
  hooks_.fiscal = &fiscal_;
  fiscal_.report = FiscalReport{"B1", 7};
  shop_->Handle(ShopRoute::kSync, [this](const ShopRequest& r) {
    ShopAnswer a = ShopAnswer::Json(
        R"({"fiscalOffline":{"series":"A",  "block":null},"fiscalReport":{"blockId":"B1","next":7}})");
    // The date comes from the answer's header, not its body, and must reach the keeper as a time.
    a.date = "Tue, 15 Dec 2026 07:00:00 GMT";
    return r.route == ShopRoute::kSync ? a : shop_->BuiltIn(r);
  });
  RunRounds(1);
  const auto sync = shop_->Requests(ShopRoute::kSync).at(0);
  EXPECT_EQ(sync.query, "fiscalBlock=B1&fiscalNumber=7");
  ASSERT_EQ(fiscal_.told.size(), 1u);
  const auto& told = fiscal_.told.at(0);
  EXPECT_EQ(told.sent->block_id, "B1");
  EXPECT_EQ(told.heard->next, 7);
  EXPECT_EQ(told.terms, R"({"series":"A",  "block":null})");  // as received
  EXPECT_EQ(told.date, *base::ParseHttpDate("Tue, 15 Dec 2026 07:00:00 GMT"));
}

// A refused report must not block the printers and the rest of the sync, so the same round asks a
// second time without it.
TEST_F(SyncTest, ARefusedFiscalReportIsDroppedAndTheSyncAskedAgain) {
  hooks_.fiscal = &fiscal_;
  fiscal_.report = FiscalReport{"B1", 7};
  // Only the first sync is refused; the second gets the standing answer.
  shop_->FailNext(ShopRoute::kSync, 1, ShopAnswer::Error(422, "bad_block", "unknown block"));
  RunRounds(1);
  const auto syncs = shop_->Requests(ShopRoute::kSync);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs.at(1).query, "");
  ASSERT_EQ(fiscal_.told.size(), 1u);
  // The keeper hears that nothing was sent, so it cannot take the answer as a confirmation of its
  // report.
  EXPECT_EQ(fiscal_.told.at(0).sent, std::nullopt);
  EXPECT_THAT(lines_->With("would not take this bridge's report").at(0),
              HasSubstr("block=B1 next=7"));
  // The refusal was dealt with inside the round, so the link does not count as offline.
  EXPECT_EQ(Link().CurrentState().link, kConnected);
}

// Four rounds lead to two calls of the hook: one for the full name and one for the null, while the
// two unreadable ones are only logged.
TEST_F(SyncTest, PublicNameIsHandedOnUnlessItCannotBeRead) {
  std::vector<std::optional<PublicName>> names;
  hooks_.on_public_name = [&](const std::optional<PublicName>& n) { names.push_back(n); };
  Answer(R"("publicName":{"label":"a1","zone":"shop.example","acme":"https://acme"})");
  RunRounds(1);
  Answer(R"("publicName":{"label":"a1"})");
  RunRounds(2);  // the same problem twice, logged once
  Answer(R"("publicName":null)");
  RunRounds(1);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at(0)->zone, "shop.example");
  // A null is passed on as nothing, so the keeper learns that the name was taken away.
  EXPECT_EQ(names.at(1), std::nullopt);
  EXPECT_EQ(lines_->With("the server's public name cannot be read; nothing changes").size(), 1u);
}

// The four rounds take one path each: a new list with a problem, the same again, the same usable
// list without the problem, and no list. Only the first hands a list on and only the first logs.
TEST_F(SyncTest, SiblingsAreKeptAndHandedOnOncePerList) {
  hooks_.offline = &offline_;
  hooks_.settings = &Store().Settings();
  hooks_.siblings = &siblings_;
  // The raw text and the usable text differ on purpose: "[1]" and "[2]" lead to the same usable
  // list, and it is the usable one that the sync compares.
  siblings_.lists["[1]"] =
      SiblingList{R"([{"id":"b2"}])", {"siblings[1] is left out: it has no id"}, true};
  siblings_.lists["[2]"] = SiblingList{R"([{"id":"b2"}])", {}, true};
  // The same list and problems twice; then the same usable list with the problems gone; then
  // no list, so that the node keeps its siblings.
  shop_->FailNext(ShopRoute::kSync, 2, ShopAnswer::Json(R"({"siblings":[1]})"));
  shop_->FailNext(ShopRoute::kSync, 1, ShopAnswer::Json(R"({"siblings":[2]})"));
  shop_->FailNext(ShopRoute::kSync, 1, ShopAnswer::Json(R"({"siblings":null})"));
  RunRounds(4);
  EXPECT_THAT(siblings_.taken, ElementsAre(R"([{"id":"b2"}])"));
  // What is stored is the usable list, not the raw one, and the last round without a list does not
  // erase it.
  EXPECT_EQ(Query("SELECT value FROM setting WHERE name = 'siblings.list'"), R"([{"id":"b2"}])");
  const auto problems = lines_->With("siblings is not all usable");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems.at(0), HasSubstr("it has no id"));
}

// A list the sync could not write is said, with what follows from it; one whose write the
// bridge's own stop cut off is not: nothing of that follows, as the next start's sync writes it.
TEST_F(SyncTest, AListWriteThatTheBridgesStopCutOffIsNotSaid) {
  CountingSettings settings{Store()};
  hooks_.offline = &offline_;
  hooks_.settings = &settings;
  hooks_.siblings = &siblings_;
  siblings_.lists["[2]"] = SiblingList{R"([{"id":"b2"}])", {}, true};
  Answer(R"("printers":[{"id":"p1","transport":"tcp","address":"10.0.0.5:9100"}],)"
         R"("siblings":[2])");
  const std::string lists[] = {"could not keep the printer list",
                               "could not keep the list of siblings"};

  // The run is stopped from within the write, which makes the failure one of the bridge's own stop
  // and not of the store.
  settings.before_write = [this] { StopRun(); };
  RunRounds(1);
  EXPECT_EQ(settings.writes, 2);
  EXPECT_EQ(Query("SELECT count(*) FROM setting WHERE name IN ('printers.list', 'siblings.list')"),
            "0");
  for (const std::string& list : lists) EXPECT_EQ(lines_->Count(list), 0) << list;

  // After a restart, the same writes failing on the disk are said.
  settings.before_write = nullptr;
  settings.write_error = base::Error("disk I/O error");
  // The new link has no list in memory, so the same siblings count as new and are written again.
  link_.reset();
  RunRounds(1);
  for (const std::string& list : lists) {
    EXPECT_EQ(lines_->Count({list, "disk I/O error"}), 1) << list;
  }
}

TEST_F(SyncTest, SiblingsOfTheLastSyncAreKnownBeforeTheFirstRound) {
  // Written straight to the store, as an earlier run of the bridge would have left it.
  ASSERT_TRUE(
      Store().Settings().SetSettings(ctx_, {{"siblings.list", B(R"([{"id":"b2"}])")}}).Ok());
  hooks_.offline = &offline_;
  hooks_.settings = &Store().Settings();
  hooks_.siblings = &siblings_;
  siblings_.lists["[2]"] = SiblingList{R"([{"id":"b2"}])", {}, true};
  // The first session is refused, so in the first round the list can only come from the store.
  shop_->FailNext(ShopRoute::kSession, 1, ShopAnswer::Error(503, "", ""));
  Answer(R"("siblings":[2])");
  // The second round gets through and brings the same usable list, which must be recognised as
  // already taken.
  RunRounds(2);
  // Taken from the store with the server out of reach, and not again for the same list.
  EXPECT_THAT(siblings_.taken, ElementsAre(R"([{"id":"b2"}])"));
  EXPECT_THAT(
      lines_->With("the siblings of the last sync are known until the server answers").at(0),
      HasSubstr("count=1"));

  // A kept list that cannot be read is logged and not handed on.
  link_.reset();
  // Cleared so that the check at the end sees only what the restarted link hands on.
  siblings_.taken.clear();
  // The text that the recording hook refuses, in place of the usable list.
  ASSERT_TRUE(Store().Settings().SetSettings(ctx_, {{"siblings.list", B("broken")}}).Ok());
  RunRounds(1);
  EXPECT_EQ(lines_->With("the list of siblings of the last sync cannot be read").size(), 1u);
  EXPECT_THAT(siblings_.taken, ElementsAre(R"([{"id":"b2"}])"));  // from the sync
}

// Goes through the life of the question: not asked without a page, answered once, refused twice,
// then answered again.
TEST_F(SyncTest, ChangesAreAskedOnlyWhileAPageWatches) {
  bool watching = false;
  std::vector<std::vector<std::string>> told;
  // Reads the variable at each call, so the test can open the page later without a new link.
  hooks_.watching = [&] { return watching; };
  hooks_.on_changed = [&](const std::vector<std::string>& kinds) { told.push_back(kinds); };
  RunRounds(2);
  EXPECT_EQ(shop_->Count(ShopRoute::kChanges), 0u);

  watching = true;
  // The empty kind between the two others must be dropped before the pages are told.
  shop_->FailNext(ShopRoute::kChanges, 1,
                  ShopAnswer::Json(R"({"cursor":"c1","changed":["orders","","menu"]})"));
  // Two refusals in a row, to show that the second is not logged; the last of the four rounds gets
  // an ordinary answer.
  shop_->FailNext(ShopRoute::kChanges, 2, ShopAnswer::Error(404, "not_found", "no route"));
  const auto waits = RunRounds(4);
  // The wait after a round is no longer than the next question of what changed.
  for (const auto& w : waits) EXPECT_LE(w.wait, seconds(30));
  const auto asked = shop_->Requests(ShopRoute::kChanges);
  ASSERT_EQ(asked.size(), 4u);
  // There is no cursor before the first answer, and the question then leaves the parameter out.
  EXPECT_FALSE(asked.at(0).HasParam("since"));
  EXPECT_EQ(asked.at(1).Param("since"), "c1");
  // The refusals and the last answer bring no kinds, so the hook is called for the first answer
  // alone.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told.at(0), ElementsAre("orders", "menu"));
  EXPECT_EQ(lines_->With("the server cannot say what changed yet").size(), 1u);
  EXPECT_EQ(lines_->With("the server says what changed again").size(), 1u);
  EXPECT_EQ(Link().CurrentState().link, kConnected);  // the changes never fail a round
}

}  // namespace
}  // namespace quarnel::uplink::testing
