/*
 * Checks the status document and the found answer by comparing whole JSON texts, so a missing,
 * extra or misplaced key fails a test. A fake core and a fake store stand in for the running
 * bridge: their fields decide what is reported, and the store also records the order of its reads
 * and can make a chosen one fail or hang. The tests build the plain structs from these, write them
 * through the real writer and compare the text. Fixed times and a fixed zone keep the results the
 * same on every machine.
 */
#include "app/status.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "support/zone_scope.h"

namespace quarnel::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Times in the tests are written in UTC.
class StatusTest : public ::testing::Test {
 protected:
  // The writer formats times in the local zone, so the expected texts ending in "Z" hold only
  // while this is in force. As a fixture member it is made anew for each test.
  const quarnel::testing::ZoneScope zone_{"UTC"};
};

// Takes milliseconds, so 1'780'000'000'500 is half a second past 20:26:40 and is written as
// "20:26:40.5Z".
base::WallTime at(std::int64_t unix_ms) { return base::FromUnixMillis(unix_ms); }

std::string JsonOf(const Status& s) {
  base::JsonWriter w;
  WriteStatus(w, s);
  return w.Take();
}

// Makes a part that writes ready JSON as it stands. The text is captured by value, so the part may
// outlive the argument it was made from.
JsonPart raw(std::string text) {
  return [text](base::JsonWriter& w) { w.Raw(text); };
}

class FakeCore : public CoreReport {
 public:
  // This time is 1000 seconds later than the `since` the cases pass in, so the expected text shows
  // which of the two was used: 20:26:40 is the core's, 20:10:00 the supervisor's.
  LinkState link{"starting", "", at(1'780'000'000'000)};
  std::map<std::string, JsonPart> printers;
  std::optional<JsonPart> peers;

  LinkState Link() const override { return link; }
  std::map<std::string, JsonPart> Printers() const override { return printers; }
  JsonPart LAN() const override { return raw(R"({"rootTrusted":false,"ready":false,"pages":0})"); }
  std::optional<JsonPart> Peers() const override { return peers; }
};

const Pairing kPairing{"b-1", "Counter", "https://shop.example"};

TEST_F(StatusTest, KeysOfEachPhase) {
  // The cases below keep pointers to both cores, so these have to live until the loop is done.
  FakeCore core;
  FakeCore core_with_node;
  core_with_node.link = {"offline", "dial tcp: <refused> & gone", at(1'780'000'000'500)};
  // p2 is added before p1 on purpose of the check: the expected text has them in id order.
  core_with_node.printers["p2"] = raw(R"({"reach":"reachable"})");
  core_with_node.printers["p1"] = raw(R"({"reach":"unknown"})");
  core_with_node.peers = raw(R"({"siblings":[],"standingIn":[]})");

  struct Case {
    const char* name;
    StatusInputs in;
    std::string want;
  };
  const base::WallTime since = at(1'779'999'000'000);
  // The inputs are given in field order: since, pairing, enabled, core. The second case passes a
  // core without a pairing and expects the same text as the first, so the core must add nothing.
  const std::vector<Case> cases = {
      {"unpaired",
       {since, std::nullopt, true, nullptr},
       R"({"product":"Quarnel","version":"0.5.1","phase":"unpaired",)"
       R"("since":"2026-05-28T20:10:00Z"})"},
      {"unpaired with a core is still unpaired",
       {since, std::nullopt, true, &core},
       R"({"product":"Quarnel","version":"0.5.1","phase":"unpaired",)"
       R"("since":"2026-05-28T20:10:00Z"})"},
      {"disabled",
       {since, kPairing, false, nullptr},
       R"({"product":"Quarnel","version":"0.5.1","phase":"disabled","name":"Counter",)"
       R"("origin":"https://shop.example","since":"2026-05-28T20:10:00Z"})"},
      {"running, the core failed to build",
       {since, kPairing, true, nullptr},
       R"({"product":"Quarnel","version":"0.5.1","phase":"running","name":"Counter",)"
       R"("origin":"https://shop.example","since":"2026-05-28T20:10:00Z"})"},
      {"running, the core just started",
       {since, kPairing, true, &core},
       R"({"product":"Quarnel","version":"0.5.1","phase":"running","name":"Counter",)"
       R"("origin":"https://shop.example","link":"starting","since":"2026-05-28T20:26:40Z",)"
       R"("lan":{"rootTrusted":false,"ready":false,"pages":0}})"},
      {"running with printers and a node",
       {since, kPairing, true, &core_with_node},
       R"({"product":"Quarnel","version":"0.5.1","phase":"running","name":"Counter",)"
       R"("origin":"https://shop.example","link":"offline",)"
       R"("detail":"dial tcp: \u003crefused\u003e \u0026 gone",)"
       R"("since":"2026-05-28T20:26:40.5Z",)"
       R"("printers":{"p1":{"reach":"unknown"},"p2":{"reach":"reachable"}},)"
       R"("lan":{"rootTrusted":false,"ready":false,"pages":0},)"
       R"("peers":{"siblings":[],"standingIn":[]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonOf(status(c.in)), c.want) << c.name;
  }
}

// Reads that answer from fields; `fail_at` names the read that fails, `hang_at` the one that
// waits for its context to end. Every read must run inside `Together`.
class FakeSource : public OfflineSource {
 public:
  std::string fail_at;
  std::string hang_at;
  std::int64_t waiting = 3;
  Stranded stranded{2, at(1'700'000'000'000)};
  // One printer for each way a ticket is judged: p1 is in the core's map in the full test, "sib"
  // is a sibling's, and "gone" belongs to neither.
  std::map<std::string, std::int64_t> tickets{{"p1", 1}, {"gone", 4}, {"sib", 2}};
  std::int64_t copies = 5;
  base::WallTime documents_at = at(1'780'000'000'000);
  // The last three numbers are the block's first, last and next: 101 to 150 are still free, which
  // makes 50 left.
  std::optional<NumberBlock> block = NumberBlock{"blk-7", "A", 1, 150, 101};
  std::vector<std::string> reads;

  base::Result<std::int64_t> IntentsWaiting(const base::Context& ctx,
                                            const std::string& bridge_id) override {
    EXPECT_EQ(bridge_id, "b-1");
    QUARNEL_RETURN_IF_ERROR(read("IntentsWaiting", ctx));
    return waiting;
  }
  base::Result<Stranded> StrandedIntents(const base::Context& ctx,
                                         const std::string& bridge_id) override {
    EXPECT_EQ(bridge_id, "b-1");
    QUARNEL_RETURN_IF_ERROR(read("StrandedIntents", ctx));
    return stranded;
  }
  base::Result<std::map<std::string, std::int64_t>> LocalWaiting(
      const base::Context& ctx) override {
    QUARNEL_RETURN_IF_ERROR(read("LocalWaiting", ctx));
    return tickets;
  }
  base::Result<std::int64_t> CopiesWaiting(const base::Context& ctx) override {
    QUARNEL_RETURN_IF_ERROR(read("CopiesWaiting", ctx));
    return copies;
  }
  base::Result<base::WallTime> DocumentsAt(const base::Context& ctx) override {
    QUARNEL_RETURN_IF_ERROR(read("DocumentsAt", ctx));
    return documents_at;
  }
  base::Result<std::optional<NumberBlock>> Block(const base::Context& ctx) override {
    QUARNEL_RETURN_IF_ERROR(read("Block", ctx));
    return block;
  }
  // Has no error to return, so it does not go through `read` and does the recording and the check
  // itself; `fail_at` and `hang_at` have no effect on it.
  std::optional<JsonPart> Receipts(const base::Context&, const std::string&) override {
    reads.push_back("Receipts");
    EXPECT_TRUE(together_) << "Receipts";
    return raw(R"({"on":false,"numbersLeft":0,"waiting":0})");
  }
  void Together(const base::Context&, const std::function<void()>& run) override {
    ++together_calls;
    // True only while the reads run, so one made before or after this call fails the expectation
    // in `read`.
    together_ = true;
    run();
    together_ = false;
  }
  int together_calls = 0;

 private:
  bool together_ = false;

  base::Status read(const std::string& what, const base::Context& ctx) {
    // Recorded before the read can hang or fail, so a failed read counts too: a failure at "Block"
    // leaves six names.
    reads.push_back(what);
    EXPECT_TRUE(together_) << what;
    if (what == hang_at) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Nobody notifies this condition and its predicate stays false, so only the end of the
      // context ends the wait. A test that hangs a read therefore relies on a deadline.
      ctx.Wait(lock, cv, [] { return false; });
      return ctx.Err();
    }
    if (what == fail_at) return base::Error("disk I/O error");
    return base::OkStatus();
  }
};

// Wraps the offline part in a default document, writes that and cuts the part out again.
// `"offline":` is 10 characters long, and the last character dropped is the document's own closing
// brace; this works because offline is the last member.
std::string JsonOf(const OfflineStatus& o) {
  Status s;
  s.offline = o;
  std::string text = JsonOf(s);
  std::size_t start = text.find(R"("offline":)") + 10;
  return text.substr(start, text.size() - start - 1);
}

// 90.9 seconds after the fake's documents were taken, so the expected age of 90 also shows that
// the fraction is dropped.
const base::WallNowFn kNow = [] { return at(1'780'000'090'900); };

TEST_F(StatusTest, OfflinePartWithEveryRead) {
  FakeSource source;
  std::map<std::string, JsonPart> printers{{"p1", raw("{}")}};
  // Of the 1 + 4 + 2 = 7 waiting tickets only the 4 for "gone" are stranded, since p1 is in the
  // map and "sib" is in the siblings' list.
  OfflineStatus o =
      offlineStatus(base::Context::Background(), source, "b-1", &printers, {"sib"}, kNow);
  EXPECT_EQ(JsonOf(o), R"({"intentsWaiting":3,"documentsAt":"2026-05-28T20:26:40Z",)"
                     R"("documentsAgeSeconds":90,"numbersLeft":50,"numberBlock":"blk-7",)"
                     R"("strandedIntents":2,"strandedSince":"2023-11-14T22:13:20Z",)"
                     R"("ticketsWaiting":7,"strandedTickets":4,"copiesWaiting":5,)"
                     R"("receipts":{"on":false,"numbersLeft":0,"waiting":0}})");
  // The order matters: a failure hides every read behind it, so moving a read changes what a
  // partial answer can show.
  EXPECT_EQ(source.reads,
            (std::vector<std::string>{"IntentsWaiting", "StrandedIntents", "LocalWaiting",
                                      "CopiesWaiting", "DocumentsAt", "Block", "Receipts"}));
  EXPECT_EQ(source.together_calls, 1);
}

TEST_F(StatusTest, OfflinePartWithNothingHeld) {
  FakeSource source;
  // A count of zero has to take "strandedSince" out of the text as well.
  source.stranded = {};
  source.documents_at = base::kZeroTime;
  source.block.reset();
  // Switched off: no printers map, so no ticket counts as stranded.
  OfflineStatus o = offlineStatus(base::Context::Background(), source, "b-1", nullptr, {}, kNow);
  EXPECT_EQ(JsonOf(o),
            R"({"intentsWaiting":3,"numbersLeft":0,"strandedIntents":0,"ticketsWaiting":7,)"
            R"("strandedTickets":0,"copiesWaiting":5,)"
            R"("receipts":{"on":false,"numbersLeft":0,"waiting":0}})");

  // The next number, 151, is past the last, 150. Nothing is left, but the block is still held, so
  // its id is still reported.
  source.block = NumberBlock{"blk-8", "A", 1, 150, 151};  // every number handed out
  o = offlineStatus(base::Context::Background(), source, "b-1", nullptr, {}, kNow);
  EXPECT_EQ(o.numbers_left, 0);
  EXPECT_EQ(o.number_block, "blk-8");
}

TEST_F(StatusTest, TheFirstFailedReadEndsThePart) {
  struct Case {
    const char* fail_at;
    std::string problem;
    // How many reads are expected, the failed one included.
    std::size_t reads;
  };
  const std::vector<Case> cases = {
      {"IntentsWaiting", "the offline actions cannot be counted: disk I/O error", 1},
      {"StrandedIntents", "the offline actions cannot be counted: disk I/O error", 2},
      {"LocalWaiting", "the pages' tickets cannot be counted: disk I/O error", 3},
      {"CopiesWaiting", "the siblings' intents cannot be counted: disk I/O error", 4},
      {"DocumentsAt", "the documents cannot be read: disk I/O error", 5},
      {"Block", "the block of order numbers cannot be read: disk I/O error", 6},
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.fail_at = c.fail_at;
    OfflineStatus o = offlineStatus(base::Context::Background(), source, "b-1", nullptr, {}, kNow);
    EXPECT_EQ(o.problem, c.problem);
    EXPECT_EQ(source.reads.size(), c.reads) << c.fail_at << ": reads after the failure";
    // The receipts come last, so a failure at any of the six places leaves them out.
    EXPECT_FALSE(o.receipts.has_value()) << c.fail_at;
  }

  // What was read before the failure stays; what comes after stays zero.
  FakeSource source;
  // The fake does hold documents and a block, but their reads come after this one: the text has no
  // "documentsAt" or "numberBlock", and "numbersLeft" is 0.
  source.fail_at = "CopiesWaiting";
  OfflineStatus o = offlineStatus(base::Context::Background(), source, "b-1", nullptr, {}, kNow);
  EXPECT_EQ(JsonOf(o),
            R"({"intentsWaiting":3,"numbersLeft":0,"strandedIntents":2,)"
            R"("strandedSince":"2023-11-14T22:13:20Z","ticketsWaiting":7,"strandedTickets":0,)"
            R"("copiesWaiting":0,)"
            R"("problem":"the siblings' intents cannot be counted: disk I/O error"})");
}

TEST_F(StatusTest, ABusyStoreEndsThePartAtTheDeadline) {
  FakeSource source;
  source.hang_at = "IntentsWaiting";
  // The reads' own limit is 2 seconds; a caller's earlier deadline holds too.
  base::Context ctx = base::Context::Background().WithTimeout(milliseconds(30));
  OfflineStatus o = offlineStatus(ctx, source, "b-1", nullptr, {}, kNow);
  // The text after the colon is the context's own error, which the hanging read passes on once its
  // wait ends.
  EXPECT_EQ(o.problem, "the offline actions cannot be counted: context deadline exceeded");
  // The fake would have answered 3; a read that was cut short leaves the field at zero.
  EXPECT_EQ(o.intents_waiting, 0);
  EXPECT_FALSE(o.receipts.has_value());
}

TEST_F(StatusTest, FoundAnswer) {
  // Nothing was searched yet: both times are zero and there are no problems, so those keys are
  // missing, while "printers" is still written as an empty array.
  Found unpaired;
  unpaired.as = raw(R"({"user":"root","elevated":true,"service":false})");
  unpaired.not_searching = notSearching(false, true);
  base::JsonWriter w;
  WriteFound(w, unpaired);
  EXPECT_EQ(w.Take(),
            R"({"as":{"user":"root","elevated":true,"service":false},)"
            R"("notSearching":"this bridge is not paired with a shop, and searches for printers )"
            R"(only while it works for one","printers":[]})");

  Found searched;
  searched.as = raw("{}");
  searched.at = at(1'780'000'000'000);
  // One second before `at`, so that two swapped times would show in the text.
  searched.swept_at = at(1'779'999'999'000);
  searched.printers = {raw(R"({"name":"a"})"), raw(R"({"name":"b"})")};
  searched.problems = {"serial ports: none"};
  base::JsonWriter w2;
  WriteFound(w2, searched);
  EXPECT_EQ(w2.Take(),
            R"({"as":{},"at":"2026-05-28T20:26:40Z","sweptAt":"2026-05-28T20:26:39Z",)"
            R"("printers":[{"name":"a"},{"name":"b"}],"problems":["serial ports: none"]})");

  // Paired and enabled, yet without a core: the text can name neither the pairing nor the switch
  // as the cause.
  EXPECT_EQ(notSearching(true, true), "this bridge is not running");
  EXPECT_EQ(notSearching(true, false),
            "this bridge is switched off, and searches for printers only while it is switched on");
}

}  // namespace
}  // namespace quarnel::app
