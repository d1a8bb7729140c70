/*
 * Checks the spool's three facets against a real SQLite table. Tests put rows straight into
 * print_job over a raw connection, run one facet call through the store, and read the row back as
 * text, so that a column changed by mistake shows as well as the ones meant to change. The clock
 * stands at 1000 until a test moves it, which makes receive and finish times exact. The larger
 * tests cover the guarded state changes, the pick order, the query plans, the ticket limits and
 * what a restart does to work left half done.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "store/store.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using base::Status;
using namespace testing;  // the store's test support

// `GuardedChanges` tries its calls from the states listed here, so a state added to the enum must
// be added here too, or no change is tried from it.
constexpr State kAllStates[] = {State::kSpooled,  State::kPrinting,  State::kPrinted,
                                State::kFailed,   State::kUncertain, State::kForwarding,
                                State::kForwarded};

// The fixture reaches one database in two ways: `store_` is the code under test, `raw_` reads and
// writes the table behind its back. That lets a test start from a row that the facets would need
// several calls to produce, or would not produce at all.
class SpoolTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Set ahead of the base class's set-up, so the time is already 1000 when that runs. Rows that
    // the store receives or finishes carry this number unless the test moves the clock.
    clock_.Set(1000);
    StoreTest::SetUp();
  }

  // A row put straight into the table.
  struct Row {
    std::string key;
    std::string printer = "p1";
    State state = State::kSpooled;
    // Sets the flag, the job id "local" and the default of `reported`, but does not touch the key:
    // a test writes "local:" itself. Leaving the flag out under such a key makes a server job that
    // merely looks like a ticket.
    bool local = false;
    std::int64_t seq = 1;
    std::int64_t received = 1;
    std::int64_t finished = 0;
    int reported = -1;  // -1: 1 for a ticket, else 0
    // Not empty, so that a change which clears the detail can be told from one which keeps it.
    std::string detail = "old";
    int retryable = 0;
    std::string forwarded_to = "";
  };
  // The values go into the SQL text unescaped, so keys and details given here must hold no single
  // quote. The bytes are the one byte AA for every row, which lets a test see whether an offer
  // replaced them.
  void put(const Row& r) {
    Exec(*raw_, fmt::format("INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, "
                            "detail, retryable, reported, received_at, finished_at, local, "
                            "forwarded_to) VALUES ('{}', '{}', '{}', {}, x'AA', '{}', '{}', {}, "
                            "{}, {}, {}, {}, '{}')",
                            r.key, r.printer, r.local ? "local" : "job", r.seq, StateText(r.state),
                            r.detail, r.retryable, r.reported >= 0 ? r.reported : (r.local ? 1 : 0),
                            r.received, r.finished, r.local ? 1 : 0, r.forwarded_to));
  }
  // state|detail|retryable|reported|finished_at|forwarded_to, or "<none>".
  std::string summary(const std::string& key) {
    // Empty text leaves nothing between its bars. A fresh ticket reads "spooled||0|1|0|": no
    // detail, not retryable, reported, not finished, no sibling.
    return QueryText(*raw_,
                     "SELECT state || '|' || detail || '|' || retryable || '|' || "
                     "reported || '|' || finished_at || '|' || forwarded_to "
                     "FROM print_job WHERE key = '" +
                         key + "'");
  }
  // Joins the keys in the order answered, so one comparison checks both the choice of rows and
  // their order. A failed call gives "" like an empty list, but has been marked as a test failure
  // by then.
  std::string keys(const base::Result<std::vector<Entry>>& entries) {
    EXPECT_TRUE(entries.Ok()) << entries.Err().Text();
    std::string out;
    if (!entries.Ok()) return out;
    for (const Entry& e : *entries) out += (out.empty() ? "" : ",") + e.key;
    return out;
  }
  // The first list holds the printers whose tickets may be picked, the second those served for
  // server jobs. "none" stands for no entry; a failed call gives it too, after the expectation
  // above has failed the test.
  std::string next(const std::vector<std::string>& tickets,
                   const std::vector<std::string>& servers) {
    auto entry = store_->Printing().NextOf(ctx_, tickets, servers);
    EXPECT_TRUE(entry.Ok()) << entry.Err().Text();
    return entry.Ok() && entry->has_value() ? (*entry)->key : "none";
  }
};

// Every guarded change of one row, from every state, for a server job and for a ticket. Each
// row names the sibling "sib", as a ticket handed over once does.
TEST_F(SpoolTest, GuardedChanges) {
  struct Change {
    std::string name;
    std::function<Status(Store&, const Context&, const std::string&)> run;
    std::vector<State> from;
    // True where the call refuses a server job even in a state listed in `from`. Where it is
    // false, the row's kind plays no part in the guard.
    bool tickets_only;
    std::string after;  // {state}: the state it started in; {r}: the reported flag
  };
  // The rows start with detail "old", not retryable, finish time 0 and sibling "sib". What differs
  // from that in `after` is what the call writes, and what is equal is what it must leave alone. A
  // finish time of 1000 marks the calls that end a job.
  const Change changes[] = {
      {"Begin",
       [](Store& s, const Context& c, const std::string& k) { return s.Printing().Begin(c, k); },
       {State::kSpooled},
       false,
       "printing|old|0|{r}|0|sib"},
      {"Printed",
       [](Store& s, const Context& c, const std::string& k) { return s.Printing().Printed(c, k); },
       {State::kPrinting},
       false,
       "printed|old|0|{r}|1000|sib"},
      {"Failed",
       [](Store& s, const Context& c, const std::string& k) {
         // Failing is allowed from "spooled" as well as "printing", so a job can be failed without
         // having been begun. The `true` shows as the 1 in the third place of the expected text.
         return s.Printing().Failed(c, k, "jam", true);
       },
       {State::kPrinting, State::kSpooled},
       false,
       "failed|jam|1|{r}|1000|sib"},
      {"Uncertain",
       [](Store& s, const Context& c, const std::string& k) {
         return s.Printing().Uncertain(c, k, "cut");
       },
       {State::kPrinting},
       false,
       "uncertain|cut|0|{r}|1000|sib"},
      {"Hold",
       [](Store& s, const Context& c, const std::string& k) {
         // A held ticket goes back to "spooled" with the finish time still 0, so it can be picked
         // again. A server job that is printing is refused here, though its state is in the list.
         return s.Printing().Hold(c, k, "wait");
       },
       {State::kPrinting},
       true,
       "spooled|wait|0|{r}|0|sib"},
      {"ClaimForward",
       [](Store& s, const Context& c, const std::string& k) {
         return s.Tickets().ClaimForward(c, k);
       },
       {State::kSpooled},
       true,
       "forwarding|old|0|{r}|0|sib"},
      {"SendingTo",
       [](Store& s, const Context& c, const std::string& k) {
         // The row already names "sib", so this is not its first sending: the sibling is replaced
         // and the detail stays "old". The first sending, which clears the detail, is covered by
         // `RecoverAfterARestart`.
         return s.Tickets().SendingTo(c, k, "sib2");
       },
       {State::kForwarding},
       false,
       "forwarding|old|0|{r}|0|sib2"},
      {"Forwarded",
       [](Store& s, const Context& c, const std::string& k) {
         return s.Tickets().Forwarded(c, k, "sib2", "taken");
       },
       {State::kForwarding},
       false,
       "forwarded|taken|0|{r}|1000|sib2"},
      {"Unforward",
       [](Store& s, const Context& c, const std::string& k) {
         // The one change in this table that empties the sibling. With it gone the row is an
         // ordinary spooled ticket again, open to a local printer or to another hand-over.
         return s.Tickets().Unforward(c, k, "back");
       },
       {State::kForwarding},
       false,
       "spooled|back|0|{r}|0|"},
      {"Unanswered",
       [](Store& s, const Context& c, const std::string& k) {
         // State and sibling stay as they are and the detail alone changes. This row passes the
         // guard because it names a sibling; a claimed ticket that names none is refused, as
         // `AnUnansweredTicketIsOfferedOnlyToItsSibling` shows.
         return s.Tickets().Unanswered(c, k, "in doubt");
       },
       {State::kForwarding},
       false,
       "forwarding|in doubt|0|{r}|0|sib"},
      {"Reported",
       [](Store& s, const Context& c, const std::string& k) { return s.Spool().Reported(c, k); },
       {State::kPrinted, State::kFailed, State::kUncertain},
       false,
       "{state}|old|0|1|0|sib"},
  };
  // Counts on through all three loops, so no two rows share a key. The first change uses "1" to
  // "7" for server jobs and "local:8" to "local:14" for tickets.
  int n = 0;
  for (const Change& change : changes) {
    for (bool local : {false, true}) {
      for (State from : kAllStates) {
        std::string key = (local ? "local:" : "") + std::to_string(++n);
        SCOPED_TRACE(fmt::format("{} from {} ({})", change.name, StateText(from),
                                 local ? "ticket" : "server job"));
        put({.key = key, .state = from, .local = local, .forwarded_to = "sib"});
        // Kept to prove that a refused change writes nothing, not even a detail or a finish time.
        std::string before = summary(key);
        Status changed = change.run(*store_, ctx_, key);
        // Both conditions must hold. Hold on a printing server job matches `from` but fails the
        // second one, as `local` is false and `tickets_only` true, so a refusal is expected.
        bool allowed =
            std::find(change.from.begin(), change.from.end(), from) != change.from.end() &&
            (local || !change.tickets_only);
        if (allowed) {
          EXPECT_TRUE(changed.Ok()) << changed.Text();
          // The expected text is a format string chosen at run time, hence `fmt::runtime`. For
          // Failed on a ticket, {r} is 1 and the result is "failed|jam|1|1|1000|sib". A text that
          // leaves {state} or {r} out simply ignores that argument.
          EXPECT_EQ(summary(key),
                    fmt::format(fmt::runtime(change.after), fmt::arg("state", StateText(from)),
                                fmt::arg("r", local ? 1 : 0)));
        } else {
          // The error is checked by identity and by text: callers can compare it with
          // `ErrNotInState`, while the message must still name the key.
          EXPECT_TRUE(base::Is(changed.Err(), ErrNotInState)) << changed.Text();
          EXPECT_EQ(changed.Text(), "spool: job is not in the expected state: " + key);
          EXPECT_EQ(summary(key), before);
        }
      }
    }
    // A key without a row gives the same error as a row in the wrong state, because the guard sees
    // nothing but the number of rows changed.
    Status unknown = change.run(*store_, ctx_, "unknown");
    EXPECT_EQ(unknown.Text(), "spool: job is not in the expected state: unknown") << change.name;
    EXPECT_TRUE(base::Is(unknown.Err(), ErrNotInState));
  }
}

// The guard of Reported asks for an ended state and not for a clear `reported` flag, so repeating
// the call changes one row again and succeeds.
TEST_F(SpoolTest, ReportedAgainIsNoError) {
  put({.key = "j", .state = State::kPrinted});
  EXPECT_TRUE(store_->Spool().Reported(ctx_, "j").Ok());
  EXPECT_TRUE(store_->Spool().Reported(ctx_, "j").Ok());
}

TEST_F(SpoolTest, OfferedJobByStartingState) {
  // An offer for printer p1, job j1, seq 7 and other bytes, against a row first taken for p0
  // with seq 3, bytes AA at time 5, that had a result reported.
  const std::string held_fields = "p0|job|3|AA|5";
  // The offered values in the order of `held_fields`: the bytes 0x1b 0x40 read back as hex, and
  // the receive time is the clock's 1000.
  const std::string new_fields = "p1|j1|7|1B40|1000";
  struct Case {
    std::optional<State> from;  // none: no row
    Outcome outcome;
    std::string fields;
    std::string after;
  };
  // `fields` shows that a known key keeps the printer, job id, seq, bytes and receive time of its
  // first offer, whatever the new one says. In `after`, a failed job alone starts afresh, with its
  // detail, flags and finish time cleared. Printed and uncertain jobs have `reported` turned from
  // 1 to 0, so that their result goes to the server once more; spooled and printing ones are left
  // untouched.
  const Case cases[] = {
      {std::nullopt, Outcome::kAccepted, new_fields, "spooled||0|0|0|"},
      {State::kSpooled, Outcome::kDuplicate, held_fields, "spooled|old|1|1|9|"},
      {State::kFailed, Outcome::kRequeued, held_fields, "spooled||0|0|0|"},
      {State::kPrinting, Outcome::kSuppressed, held_fields, "printing|old|1|1|9|"},
      {State::kPrinted, Outcome::kSuppressed, held_fields, "printed|old|1|0|9|"},
      {State::kUncertain, Outcome::kSuppressed, held_fields, "uncertain|old|1|0|9|"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases become "job-1" to "job-6" in order, which is how the last check can name the
    // printed and the uncertain job as "job-5" and "job-6". They tie on finish time, printer and
    // seq, so the key orders them.
    std::string key = "job-" + std::to_string(++n);
    SCOPED_TRACE(c.from ? std::string(StateText(*c.from)) : "new");
    if (c.from) {
      put({.key = key,
           .printer = "p0",
           .state = *c.from,
           .seq = 3,
           .received = 5,
           .finished = 9,
           .reported = 1,
           .retryable = 1});
    }
    // Offers printer p1 for a row held for p0. The server's offer is not refused for that, unlike
    // a page's ticket, which gets `ErrKeyOtherPrinter`.
    auto outcome = store_->Spool().Accept(ctx_, {key, "p1", "j1", 7, {0x1b, 0x40}});
    ASSERT_TRUE(outcome.Ok()) << outcome.Err().Text();
    EXPECT_EQ(OutcomeText(*outcome), OutcomeText(c.outcome));
    EXPECT_EQ(QueryText(*raw_,
                        "SELECT printer_id || '|' || job_id || '|' || seq || '|' || "
                        "hex(bytes) || '|' || received_at FROM print_job WHERE key = '" +
                            key + "'"),
              c.fields);
    EXPECT_EQ(summary(key), c.after);
  }
  // The printed and uncertain jobs are to be reported again.
  EXPECT_EQ(keys(store_->Spool().Unreported(ctx_)), "job-5,job-6");
}

TEST_F(SpoolTest, OfferedJobRefusals) {
  put({.key = "local:t1", .local = true});
  auto under_ticket = store_->Spool().Accept(ctx_, {"local:t1", "p1", "j1", 7, {}});
  EXPECT_EQ(under_ticket.Err().Text(),
            "spool: the server offered a job under the key of a local one: local:t1");
  // The refusal must leave the page's ticket as it was, still waiting to be printed.
  EXPECT_EQ(summary("local:t1"), "spooled|old|0|1|0|");

  // Each job lacks exactly one of the three texts, so a check dropped for any one of them makes
  // this loop fail.
  for (Job job : {Job{"", "p", "j", 1, {}}, Job{"k", "", "j", 1, {}}, Job{"k", "p", "", 1, {}}}) {
    EXPECT_EQ(store_->Spool().Accept(ctx_, job).Err().Text(),
              "spool: a job needs a key, a printer id and a job id");
  }
  // No bytes at all are a job all the same, stored as an empty BLOB.
  ASSERT_TRUE(store_->Spool().Accept(ctx_, {"empty", "p", "j", 1, {}}).Ok());
  // The type and the length are joined into one text, "blob" and 0. A NULL in the column would not
  // give "blob0", so this tells empty bytes from missing ones.
  EXPECT_EQ(QueryText(*raw_,
                      "SELECT typeof(bytes) || length(bytes) FROM print_job "
                      "WHERE key = 'empty'"),
            "blob0");
}

TEST_F(SpoolTest, OutcomeText) {
  EXPECT_EQ(OutcomeText(Outcome::kAccepted), "accepted");
  EXPECT_EQ(OutcomeText(Outcome::kDuplicate), "duplicate");
  EXPECT_EQ(OutcomeText(Outcome::kRequeued), "requeued");
  EXPECT_EQ(OutcomeText(Outcome::kSuppressed), "suppressed");
  // The enum has the fixed underlying type int, so 7 is a valid value of it although no enumerator
  // has it.
  EXPECT_EQ(OutcomeText(static_cast<Outcome>(7)), "Outcome(7)");
}

// Tickets come first here because their seq is 0 and the server jobs offered to the printer have 5
// or more, not because the pick looks at the kind of a row. A server job with a negative seq goes
// ahead of them, as the next test shows.
TEST_F(SpoolTest, NextPicksTicketsFirstThenSequenceReceiveTimeAndKey) {
  put({.key = "s9", .seq = 9, .received = 1});
  // Put in before "s5a", with the same seq and receive time, so that insertion order would give
  // the wrong answer and the key has to decide.
  put({.key = "s5b", .seq = 5, .received = 2});
  put({.key = "s5a", .seq = 5, .received = 2});
  put({.key = "s5-early", .seq = 5, .received = 1});
  // Received last of the rows, yet picked first: seq is compared before receive time.
  put({.key = "local:t", .local = true, .seq = 0, .received = 50});
  put({.key = "other", .printer = "p2", .seq = 3});
  // Seq 0 would put this row ahead of the server jobs if the pick did not ask for "spooled".
  put({.key = "busy", .state = State::kPrinting, .seq = 0});

  EXPECT_EQ(next({"p1"}, {"p1"}), "local:t");
  EXPECT_EQ(next({}, {"p1"}), "s5-early");  // server jobs only
  EXPECT_EQ(next({"p1"}, {}), "none");      // nothing when no ids are served
  EXPECT_EQ(next({"p1"}, {"p1", "p2"}), "local:t");
  // Seq 3 on p2 goes ahead of seq 5 on p1: the order holds across the printers, whichever is
  // listed first.
  EXPECT_EQ(next({}, {"p1", "p2"}), "other");

  auto server = store_->Printing().NextServerOf(ctx_, {"p1"});
  ASSERT_TRUE(server.Ok());
  ASSERT_TRUE(server->has_value());
  EXPECT_EQ((*server)->key, "s5-early");

  std::vector<std::string> order;
  // Begin takes the picked job out of "spooled", so the next round finds its successor; without it
  // each round would answer the same key. The ticket list is empty, so "local:t" stays behind.
  for (int i = 0; i < 4; ++i) {
    std::string key = next({}, {"p1"});
    order.push_back(key);
    ASSERT_TRUE(store_->Printing().Begin(ctx_, key).Ok());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"s5-early", "s5a", "s5b", "s9"}));
  EXPECT_EQ(next({}, {"p1"}), "none");
}

// The pick over several printers, against the one query over all of them that states the pick
// order: spooled, a server job of a served printer or any entry of a ticket printer, by seq,
// receive time and key.
TEST_F(SpoolTest, NextOverSeveralPrintersKeepsThePickOrder) {
  put({.key = "p1-s7", .seq = 7, .received = 1});
  put({.key = "p2-s5-late", .printer = "p2", .seq = 5, .received = 9});
  put({.key = "p3-s5-b", .printer = "p3", .seq = 5, .received = 9});
  put({.key = "p3-s5-a", .printer = "p3", .seq = 5, .received = 9});
  put({.key = "p1-s5-b", .seq = 5, .received = 9});
  // A negative seq sorts before the tickets' 0. With p2 served, this server job wins even over a
  // waiting ticket, as in the cases that serve p2.
  put({.key = "p2-s-5", .printer = "p2", .seq = -5, .received = 9, .reported = 0});
  // Would win with seq -9 if a printing row could be picked.
  put({.key = "p2-s-5-busy", .printer = "p2", .state = State::kPrinting, .seq = -9});
  put({.key = "local:p1-late", .local = true, .seq = 0, .received = 8});
  put({.key = "local:p2-early", .printer = "p2", .local = true, .seq = 0, .received = 2});
  // Ties with "local:p3-a" on seq and receive time and is put in first, so the key must break the
  // tie.
  put({.key = "local:p3-b", .printer = "p3", .local = true, .seq = 0, .received = 2});
  put({.key = "local:p3-a", .printer = "p3", .local = true, .seq = 0, .received = 2});
  put({.key = "local:p4", .printer = "p4", .local = true, .seq = 0, .received = 1});
  put({.key = "local:p1-failed", .state = State::kFailed, .local = true, .seq = 0});

  // States the pick order in a single query over all printers, simple enough to be checked by eye.
  // It is compared with what the store answers for the same two lists.
  auto reference = [&](const std::vector<std::string>& tickets,
                       const std::vector<std::string>& servers) {
    // Quotes the ids for an IN list. An empty list gives "IN ()", which SQLite accepts and which
    // matches no row.
    auto list = [](const std::vector<std::string>& ids) {
      std::string text;
      for (const std::string& id : ids) text += (text.empty() ? "'" : ", '") + id + "'";
      return text;
    };
    return QueryText(*raw_,
                     fmt::format("SELECT key FROM print_job WHERE state = 'spooled' AND "
                                 "((local = 0 AND printer_id IN ({})) OR printer_id IN ({})) "
                                 "ORDER BY seq, received_at, key LIMIT 1",
                                 list(servers), list(tickets)));
  };
  // Examples: with tickets and jobs of p1 and p3, "local:p3-a" (seq 0, received 2) goes before
  // "local:p1-late" (seq 0, received 8). With p1 listed twice and p2 added, "p2-s-5" wins by its
  // seq of -5. Nothing is stored for p9, so the last case expects no entry.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {"p1"}},
      {{"p1"}, {"p1"}},
      {{}, {"p1", "p3"}},
      {{"p3"}, {"p1", "p3"}},
      {{"p1", "p3"}, {"p3", "p1"}},
      {{"p4"}, {"p1"}},  // a ticket printer the caller does not serve for server jobs
      {{"p1"}, {"p1", "p1", "p2"}},
      {{"p2"}, {"p2"}},
      {{"p9"}, {"p9"}},
  };
  for (const auto& [tickets, servers] : cases) {
    SCOPED_TRACE(::testing::PrintToString(tickets) + " " + ::testing::PrintToString(servers));
    const std::string want = reference(tickets, servers);
    EXPECT_EQ(next(tickets, servers), want == "<none>" ? "none" : want);
  }
}

// Each operation of the spool and the tickets that runs while the bridge works reads print_job
// by a key or through an index on the columns named here, never among the rows that ended, so
// it costs the same however many of them the spool keeps. Every statement it runs is looked at
// as SQLite plans it. Pruning reads the ended rows by its nature, and Recover runs once at start.
TEST_F(SpoolTest, WorkingOperationsReadOnlyTheRowsTheyAnswerWith) {
  // These are compared whole with SQLite's plan text, down to the index name and the columns bound
  // in it. Renaming an index or changing its leading columns therefore needs a change here too.
  const std::string by_key = "SEARCH print_job USING PRIMARY KEY (key=?)";
  const std::string by_printer =
      "SEARCH print_job USING INDEX print_job_queue (printer_id=? AND state=?)";
  const std::string by_state =
      "SEARCH print_job USING INDEX print_job_unreported (reported=? AND state=?)";
  const std::string by_sibling = "SEARCH print_job USING INDEX print_job_in_doubt (forwarded_to=?)";
  // The partial index holds the tickets in doubt and nothing else.
  const std::string in_doubt = "SCAN print_job USING INDEX print_job_in_doubt";
  // Handed to "gone", which the later EndUnanswered call does not list, so that call has a ticket
  // to end. "ended" stands for the finished rows that the working operations must pass by.
  put({.key = "local:doubt", .state = State::kForwarding, .local = true, .forwarded_to = "gone"});
  put({.key = "ended", .state = State::kPrinted, .finished = 5, .reported = 1});

  // The steps that read print_job in the plan of `sql`.
  auto reads = [&](const std::string& sql) {
    std::set<std::string> steps;
    // Asks SQLite for the plan over the raw connection. The statement is prepared behind EXPLAIN
    // QUERY PLAN, so it is planned but not carried out, and its parameters can stay unbound.
    auto plan = raw_->Run(ctx_, [&](Session& s) -> base::Result<std::set<std::string>> {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Prepare("EXPLAIN QUERY PLAN " + sql));
      for (;;) {
        QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
        if (!row) return steps;
        // The fourth column of a query plan row holds the readable step. Steps that do not read
        // print_job, such as a sort, are dropped below; a plain table scan is kept and so fails
        // the comparison.
        const std::string step = stmt.Text(3);
        if (step.starts_with("SEARCH print_job") || step.starts_with("SCAN print_job")) {
          steps.insert(step);
        }
      }
    });
    EXPECT_TRUE(plan.Ok()) << plan.Err().Text() << "\n" << sql;
    // A plan that could not be read must not pass for an empty set of steps, so it gives a text
    // that no expectation contains.
    return plan.Ok() ? *plan : std::set<std::string>{"<no plan>"};
  };

  // Must exist before the store is opened: it records the statements of the opening too, which the
  // first `Take` below throws away.
  StatementLog log;
  std::unique_ptr<Store> traced = OpenStore(path(), clock_);
  ASSERT_NE(traced, nullptr);
  SpoolFacet& spool = traced->Spool();
  PrintingFacet& printing = traced->Printing();
  TicketsFacet& tickets = traced->Tickets();
  // The steps reading print_job in the plans of the statements that `op` ran.
  auto expect = [&](std::string_view op, const Status& ran, const std::set<std::string>& want) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(ran.Ok()) << ran.Text();
    std::set<std::string> seen;
    std::string statements;
    for (const std::string& sql : log.Take()) {
      // Statements that do not name the table, such as those around a transaction, say nothing
      // about how its rows are read.
      if (sql.find("print_job") == std::string::npos) continue;
      seen.merge(reads(sql));
      statements += "\n" + sql;
    }
    EXPECT_EQ(seen, want) << statements;
  };
  const Job job = {"s", "p1", "j", 2, B("x")};
  log.Take();  // the store's opening
  // From here on the order matters: each change needs the state that the ones before it left. Job
  // "s" is accepted, begun, made uncertain, offered again and reported. Ticket "t" is accepted,
  // claimed, sent, left unanswered, taken back, begun, held and failed. A call moved out of this
  // order would be refused by its guard.
  expect("Accept", spool.Accept(ctx_, job).AsStatus(), {by_key});
  expect("NextOf", printing.NextOf(ctx_, {"p1"}, {"p1", "p2"}).AsStatus(), {by_printer});
  expect("Begin", printing.Begin(ctx_, "s"), {by_key});
  expect("Uncertain", printing.Uncertain(ctx_, "s", "cut"), {by_key});
  // The job is uncertain by now, so this is the suppressed path, which clears the `reported` flag
  // and so gives Unreported below a row to find.
  expect("Accept again", spool.Accept(ctx_, job).AsStatus(), {by_key});
  expect("Unreported", spool.Unreported(ctx_).AsStatus(), {by_state});
  expect("Reported", spool.Reported(ctx_, "s"), {by_key});
  expect("Waiting", printing.Waiting(ctx_).AsStatus(), {by_state});
  expect("GiveBack", printing.GiveBack(ctx_, "p2", "lent").AsStatus(), {by_printer});
  expect("AcceptLocal", tickets.AcceptLocal(ctx_, "t", "p1", B("x")).AsStatus(),
         {by_key, by_state});
  expect("LocalEntry", tickets.LocalEntry(ctx_, "t").AsStatus(), {by_key});
  expect("LocalFor", tickets.LocalFor(ctx_, {"p1"}, {}, 5).AsStatus(), {by_printer});
  // "local:u" names no ticket. It is there so that the statement with a skip list is planned as
  // well as the one without.
  expect("LocalFor, two printers", tickets.LocalFor(ctx_, {"p1", "p2"}, {"local:u"}, 5).AsStatus(),
         {by_printer});
  expect("ClaimForward", tickets.ClaimForward(ctx_, "local:t"), {by_key});
  expect("SendingTo", tickets.SendingTo(ctx_, "local:t", "sib"), {by_key});
  expect("Unanswered", tickets.Unanswered(ctx_, "local:t", "no answer"), {by_key});
  expect("UnansweredFor", tickets.UnansweredFor(ctx_, {"sib"}, {}, 5).AsStatus(), {by_sibling});
  expect("UnansweredFor, two siblings",
         tickets.UnansweredFor(ctx_, {"sib", "gone"}, {"local:u"}, 5).AsStatus(), {by_sibling});
  expect("LocalWaiting", tickets.LocalWaiting(ctx_).AsStatus(), {by_state});
  // Asks for the siblings not in a list, which gives no value to search for. A scan is accepted
  // because the partial index holds nothing but tickets in doubt.
  expect("EndUnanswered", tickets.EndUnanswered(ctx_, {"sib"}).AsStatus(), {in_doubt});
  expect("Unforward", tickets.Unforward(ctx_, "local:t", "refused"), {by_key});
  expect("Begin, a ticket", printing.Begin(ctx_, "local:t"), {by_key});
  expect("Hold", printing.Hold(ctx_, "local:t", "held"), {by_key});
  expect("Failed", printing.Failed(ctx_, "local:t", "jam", false), {by_key});
}

TEST_F(SpoolTest, EntryReadsEveryColumn) {
  clock_.Set(123456);
  ASSERT_TRUE(store_->Spool().Accept(ctx_, {"k", "p1", "j1", -4, {1, 2, 3}}).Ok());
  auto entry = store_->Printing().NextOf(ctx_, {}, {"p1"});
  ASSERT_TRUE(entry.Ok() && entry->has_value());
  // A default Entry is already spooled with empty detail, clear flags and zero finish time, so
  // what is not set below is checked against those defaults.
  Entry want;
  // Assigns the Job part through a base reference and leaves the fields that Entry adds as they
  // are.
  static_cast<Job&>(want) = {"k", "p1", "j1", -4, {1, 2, 3}};
  want.received_at = base::FromUnixMillis(123456);  // spooled, nothing else set
  EXPECT_EQ(**entry, want);
}

// A report needs every column but the job's bytes, which stay in the row.
TEST_F(SpoolTest, UnreportedReadsEveryColumnButTheBytes) {
  clock_.Set(123456);
  ASSERT_TRUE(store_->Spool().Accept(ctx_, {"k", "p1", "j1", -4, {1, 2, 3}}).Ok());
  ASSERT_TRUE(store_->Printing().Begin(ctx_, "k").Ok());
  // Moved between taking and ending the job, so that the two times differ and a mix-up of their
  // columns would show.
  clock_.Set(200000);
  ASSERT_TRUE(store_->Printing().Failed(ctx_, "k", "jam", true).Ok());
  auto ended = store_->Spool().Unreported(ctx_);
  ASSERT_TRUE(ended.Ok()) << ended.Err().Text();
  ASSERT_EQ(ended->size(), 1u);
  Entry want;
  static_cast<Job&>(want) = {"k", "p1", "j1", -4, {}};
  want.state = State::kFailed;
  want.detail = "jam";
  want.retryable = true;
  want.received_at = base::FromUnixMillis(123456);
  want.finished_at = base::FromUnixMillis(200000);
  EXPECT_EQ(ended->front(), want);
  // The entry came back with empty bytes, so the table is read directly to show that they were
  // left out of the answer and not deleted.
  EXPECT_EQ(QueryText(*raw_, "SELECT hex(bytes) FROM print_job WHERE key = 'k'"), "010203");
}

// Four rows qualify. "a9" goes before "b1" because the printer id is compared before seq, and
// "late" goes last by its finish time although it was put in first.
TEST_F(SpoolTest, UnreportedListsEndedServerJobsInOrder) {
  put({.key = "late", .state = State::kPrinted, .finished = 30});
  put({.key = "b2", .printer = "b", .state = State::kFailed, .seq = 2, .finished = 20});
  put({.key = "b1", .printer = "b", .state = State::kUncertain, .seq = 1, .finished = 20});
  put({.key = "a9", .printer = "a", .state = State::kFailed, .seq = 9, .finished = 20});
  put({.key = "done", .state = State::kPrinted, .finished = 5, .reported = 1});
  // Its `reported` is forced to 0, so that it is the `local` flag that keeps the ticket out of the
  // list and not the reported one.
  put({.key = "local:t", .state = State::kPrinted, .local = true, .finished = 5, .reported = 0});
  put({.key = "waiting", .state = State::kSpooled});
  put({.key = "going", .state = State::kPrinting});
  EXPECT_EQ(keys(store_->Spool().Unreported(ctx_)), "a9,b1,b2,late");
}

TEST_F(SpoolTest, GiveBackFailsOnlySpooledServerJobs) {
  put({.key = "s1"});
  put({.key = "s2"});
  put({.key = "printing", .state = State::kPrinting});
  put({.key = "local:t", .local = true});
  put({.key = "other", .printer = "p2"});
  auto given = store_->Printing().GiveBack(ctx_, "p1", "no queue serves this printer");
  ASSERT_TRUE(given.Ok());
  EXPECT_EQ(*given, 2);
  EXPECT_EQ(summary("s1"), "failed|no queue serves this printer|1|0|1000|");
  EXPECT_EQ(summary("printing"), "printing|old|0|0|0|");
  EXPECT_EQ(summary("local:t"), "spooled|old|0|1|0|");
  EXPECT_EQ(summary("other"), "spooled|old|0|0|0|");
  // The first call left no spooled server job on p1, so a second one finds nothing, and "s1" is
  // not failed twice.
  EXPECT_EQ(*store_->Printing().GiveBack(ctx_, "p1", "again"), 0);
}

// The two calls count differently. Waiting answers printers with something to print here, server
// jobs included. LocalWaiting counts tickets, including those that a sibling has not answered.
TEST_F(SpoolTest, WaitingAndLocalWaiting) {
  put({.key = "s", .printer = "p2"});
  put({.key = "local:a", .printer = "p1", .local = true});
  put({.key = "local:b", .printer = "p1", .local = true});
  put({.key = "local:c", .printer = "p3", .local = true});
  put({.key = "local:d", .printer = "p4", .state = State::kPrinting, .local = true});
  put({.key = "local:e", .printer = "p1", .state = State::kPrinted, .local = true, .finished = 9});
  put({.key = "local:f",
       .printer = "p5",
       .state = State::kForwarding,
       .local = true,
       .forwarded_to = "b"});
  // Claimed but with no sibling recorded, so p6 is missing from both answers below, while
  // "local:f", which names "b", makes p5 count 1.
  put({.key = "local:g", .printer = "p6", .state = State::kForwarding, .local = true});
  put({.key = "x", .printer = "p0", .state = State::kFailed});
  // A ticket whose sibling did not answer waits for that sibling, not for a printer here.
  EXPECT_EQ(*store_->Printing().Waiting(ctx_), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(*store_->Tickets().LocalWaiting(ctx_),
            (std::map<std::string, std::int64_t>{{"p1", 2}, {"p3", 1}, {"p5", 1}}));
}

// Follows one key through repeated offers by its page. A ticket that is under way is answered as
// stored, and one that failed is spooled again, so a page can send the same key again without a
// second print of a ticket still in work.
TEST_F(SpoolTest, TicketTakenAgain) {
  auto first = store_->Tickets().AcceptLocal(ctx_, "t1", "p1", {1});
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(first->key, "local:t1");
  EXPECT_EQ(first->job_id, "local");
  EXPECT_EQ(first->seq, 0);
  EXPECT_EQ(first->state, State::kSpooled);
  EXPECT_TRUE(first->reported && first->local);
  EXPECT_EQ(base::UnixMillis(first->received_at), 1000);
  EXPECT_EQ(summary("local:t1"), "spooled||0|1|0|");

  // Again with other bytes: the stored ticket, unchanged.
  clock_.Set(2000);
  ASSERT_TRUE(store_->Printing().Begin(ctx_, "local:t1").Ok());
  auto again = store_->Tickets().AcceptLocal(ctx_, "t1", "p1", {2, 2});
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again->state, State::kPrinting);
  // The bytes of the first offer stay, and so does the receive time of 1000 although the clock
  // shows 2000.
  EXPECT_EQ(again->bytes, Bytes{1});
  EXPECT_EQ(base::UnixMillis(again->received_at), 1000);

  // After a failure: spooled again.
  ASSERT_TRUE(store_->Printing().Failed(ctx_, "local:t1", "paper out", true).Ok());
  auto retried = store_->Tickets().AcceptLocal(ctx_, "t1", "p1", {3});
  ASSERT_TRUE(retried.Ok());
  EXPECT_EQ(retried->state, State::kSpooled);
  EXPECT_EQ(retried->detail, "");
  EXPECT_FALSE(retried->retryable);
  EXPECT_TRUE(base::IsZero(retried->finished_at));
  // The row itself agrees with the answer: detail, retryable flag and finish time are cleared,
  // while `reported` stays 1 as for any ticket.
  EXPECT_EQ(summary("local:t1"), "spooled||0|1|0|");

  // For another printer: refused.
  auto elsewhere = store_->Tickets().AcceptLocal(ctx_, "t1", "p2", {1});
  EXPECT_TRUE(base::Is(elsewhere.Err(), ErrKeyOtherPrinter));

  // A server job that happens to sit under "local:" + the key is not a ticket to answer.
  put({.key = "local:t2", .printer = "p1"});
  auto server_row = store_->Tickets().AcceptLocal(ctx_, "t2", "p1", {1});
  EXPECT_EQ(server_row.Err().Text(),
            "spool: a page's ticket was offered under the key of a server job: local:t2");
  // The refused offer left the server's job as it was.
  EXPECT_EQ(summary("local:t2"), "spooled|old|0|0|0|");

  EXPECT_EQ(store_->Tickets().AcceptLocal(ctx_, "", "p1", {}).Err().Text(),
            "spool: a local job needs a key and a printer id");
  EXPECT_EQ(store_->Tickets().AcceptLocal(ctx_, "k", "", {}).Err().Text(),
            "spool: a local job needs a key and a printer id");
}

TEST_F(SpoolTest, LocalEntryOnlyForTickets) {
  ASSERT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t1", "p1", {}).Ok());
  put({.key = "local:s", .printer = "p1"});
  auto ticket = store_->Tickets().LocalEntry(ctx_, "t1");
  ASSERT_TRUE(ticket.Ok() && ticket->has_value());
  EXPECT_EQ((*ticket)->key, "local:t1");
  // There is a row under "local:s", but its `local` flag is not set, so it is not shown to a page
  // as its ticket.
  EXPECT_FALSE(store_->Tickets().LocalEntry(ctx_, "s")->has_value());
  EXPECT_FALSE(store_->Tickets().LocalEntry(ctx_, "nothing")->has_value());
}

// Tickets put straight into the table: `count` waiting ones for printer `printer`.
std::string ticketRows(const std::string& prefix, const std::string& printer, int count,
                       State state = State::kSpooled) {
  // Builds one script of INSERT statements, to be run between BEGIN and COMMIT so that hundreds of
  // rows take a single transaction. Columns not named, such as detail, finish time and sibling,
  // get the table's defaults.
  std::string sql;
  for (int i = 0; i < count; ++i) {
    sql += fmt::format(
        "INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, reported, "
        "received_at, local) VALUES ('local:{}{}', '{}', 'local', 0, x'', '{}', 1, 1, 1);",
        prefix, i, printer, StateText(state));
  }
  return sql;
}

TEST_F(SpoolTest, TicketLimitOfOnePrinter) {
  // Ended tickets do not count; waiting ones of every kind do.
  std::string sql = "BEGIN;" + ticketRows("ended", "p1", 5, State::kPrinted) +
                    ticketRows("failed", "p1", 5, State::kFailed) +
                    ticketRows("cut", "p1", 5, State::kUncertain) +
                    ticketRows("fwd", "p1", 5, State::kForwarded) +
                    ticketRows("going", "p1", 10, State::kPrinting) +
                    ticketRows("handing", "p1", 10, State::kForwarding) +
                    ticketRows("wait", "p1", 78) + "COMMIT;";
  // Counted for p1 are 10 printing, 10 forwarding and 78 spooled, 98 in all; the 20 ended rows are
  // not. So "t99" and "t100" fill the printer up to 100 and "t101" is the first one refused.
  Exec(*raw_, sql);
  EXPECT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t99", "p1", {}).Ok());
  EXPECT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t100", "p1", {}).Ok());
  auto refused = store_->Tickets().AcceptLocal(ctx_, "t101", "p1", {});
  EXPECT_TRUE(base::Is(refused.Err(), ErrPrinterTicketsFull)) << refused.Err().Text();
  EXPECT_EQ(refused.Err().Text(),
            "this printer has as many of the pages' tickets waiting as it takes");
  // The full printer's held tickets are still answered, and other printers still take some.
  EXPECT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t100", "p1", {}).Ok());
  EXPECT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t1", "p2", {}).Ok());
}

TEST_F(SpoolTest, TicketLimitOfTheBridge) {
  std::string sql = "BEGIN;" + ticketRows("ended", "p0", 20, State::kPrinted);
  // Six printers with 83 tickets each make 498. That is below the 100 of any one printer, so it
  // must be the limit of 500 for the whole bridge that refuses "t501".
  for (int p = 1; p <= 6; ++p) {  // 498 waiting
    std::string printer = "p" + std::to_string(p);
    // Tickets that wait for a sibling's answer take room as well.
    sql += ticketRows(printer + "-", printer, 83, p == 6 ? State::kForwarding : State::kSpooled);
  }
  Exec(*raw_, sql + "COMMIT;");
  EXPECT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t499", "p7", {}).Ok());
  EXPECT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t500", "p7", {}).Ok());
  auto refused = store_->Tickets().AcceptLocal(ctx_, "t501", "p7", {});
  EXPECT_TRUE(base::Is(refused.Err(), ErrTooManyTickets)) << refused.Err().Text();
  EXPECT_EQ(refused.Err().Text(), "the bridge holds as many of the pages' tickets as it takes");
  EXPECT_TRUE(
      base::Is(store_->Tickets().AcceptLocal(ctx_, "t501", "p1", {}).Err(), ErrTooManyTickets));
  // A key already held is answered before the limits matter, so a page can still ask after its
  // ticket when the bridge is full.
  EXPECT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t500", "p7", {}).Ok());
  // The 20 ended, 498 waiting and 2 accepted tickets: the refused offers and the repeated one
  // added no row.
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM print_job"), 520);
}

TEST_F(SpoolTest, LocalForAndForwarding) {
  put({.key = "local:late", .printer = "sib1", .local = true, .received = 9});
  put({.key = "local:b", .printer = "sib1", .local = true, .received = 5});
  put({.key = "local:a", .printer = "sib2", .local = true, .received = 5});
  put({.key = "local:other", .printer = "mine", .local = true});
  put({.key = "server", .printer = "sib1"});
  put({.key = "local:going", .printer = "sib1", .state = State::kForwarding, .local = true});

  // "a" and "b" were both received at 5, so the key orders them across the two printers. Left out
  // are the ticket of another printer, the server job and the ticket already being handed over.
  EXPECT_EQ(keys(store_->Tickets().LocalFor(ctx_, {"sib1", "sib2"}, {}, 10)),
            "local:a,local:b,local:late");
  // The skip list is applied before the limit: with "local:a" skipped and room for one, "local:b"
  // is answered and not an empty list.
  EXPECT_EQ(keys(store_->Tickets().LocalFor(ctx_, {"sib1", "sib2"}, {"local:a"}, 1)), "local:b");
  EXPECT_EQ(keys(store_->Tickets().LocalFor(ctx_, {}, {}, 10)), "");
  EXPECT_EQ(keys(store_->Tickets().LocalFor(ctx_, {"sib1"}, {}, 0)), "");

  ASSERT_TRUE(store_->Tickets().ClaimForward(ctx_, "local:b").Ok());
  EXPECT_EQ(keys(store_->Tickets().LocalFor(ctx_, {"sib1"}, {}, 10)), "local:late");
  // The row is spooled, so it is its missing `local` flag that refuses the claim: server jobs are
  // not handed to siblings.
  EXPECT_TRUE(base::Is(store_->Tickets().ClaimForward(ctx_, "server").Err(), ErrNotInState));
}

// A ticket handed to a sibling that did not answer ("forwarding", the sibling named) waits for
// that sibling alone: nothing that prints here or hands tickets to a printer's bridge takes it,
// and a page sending it again finds it as it is.
TEST_F(SpoolTest, AnUnansweredTicketIsOfferedOnlyToItsSibling) {
  put({.key = "local:doubt-b",
       .printer = "sib-tcp",
       .state = State::kForwarding,
       .local = true,
       .seq = 0,
       .received = 1,
       .forwarded_to = "b"});
  put({.key = "local:doubt-b2",
       .printer = "other",
       .state = State::kForwarding,
       .local = true,
       .seq = 0,
       .received = 3,
       .forwarded_to = "b"});
  put({.key = "local:doubt-c",
       .printer = "sib-tcp",
       .state = State::kForwarding,
       .local = true,
       .seq = 0,
       .received = 2,
       .forwarded_to = "c"});
  put({.key = "local:waits", .printer = "sib-tcp", .local = true, .seq = 0, .received = 5});
  // Claimed, its sending not begun: no sibling's yet.
  put({.key = "local:claimed",
       .printer = "sib-tcp",
       .state = State::kForwarding,
       .local = true,
       .seq = 0,
       .received = 0});

  // The printer lent to this bridge while it stands in prints the spooled ticket only.
  EXPECT_EQ(next({"sib-tcp"}, {"sib-tcp"}), "local:waits");
  // Takes the one spooled ticket out of the way, so the checks after it show that the tickets in
  // doubt are not picked even when nothing else is left.
  ASSERT_TRUE(store_->Printing().Begin(ctx_, "local:waits").Ok());
  EXPECT_EQ(next({"sib-tcp", "other"}, {"sib-tcp", "other"}), "none");
  auto waiting = store_->Printing().Waiting(ctx_);
  ASSERT_TRUE(waiting.Ok());
  EXPECT_TRUE(waiting->empty());
  EXPECT_EQ(keys(store_->Tickets().LocalFor(ctx_, {"sib-tcp", "other"}, {}, 10)), "");

  EXPECT_EQ(keys(store_->Tickets().UnansweredFor(ctx_, {"b"}, {}, 10)),
            "local:doubt-b,local:doubt-b2");
  // The receive times 2 and 3 decide the order, not the order of the sibling ids in the call.
  EXPECT_EQ(keys(store_->Tickets().UnansweredFor(ctx_, {"c", "b"}, {"local:doubt-b"}, 10)),
            "local:doubt-c,local:doubt-b2");
  EXPECT_EQ(keys(store_->Tickets().UnansweredFor(ctx_, {"b", "c"}, {}, 1)), "local:doubt-b");
  EXPECT_EQ(keys(store_->Tickets().UnansweredFor(ctx_, {}, {}, 10)), "");
  // "local:claimed" has an empty sibling, so an empty id in the list would match it by plain
  // comparison. It must not be answered, since nothing of it has been sent.
  EXPECT_EQ(keys(store_->Tickets().UnansweredFor(ctx_, {"d", ""}, {}, 10)), "");

  auto again = store_->Tickets().AcceptLocal(ctx_, "doubt-b", "sib-tcp", {});
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  EXPECT_EQ(again->state, State::kForwarding);
  EXPECT_EQ(again->forwarded_to, "b");
  EXPECT_EQ(summary("local:doubt-b"), "forwarding|old|0|1|0|b");

  // It is claimed by nobody; a ticket never sent cannot be kept for a sibling.
  EXPECT_TRUE(base::Is(store_->Tickets().ClaimForward(ctx_, "local:doubt-b").Err(), ErrNotInState));
  // Both tickets are in state "forwarding"; the empty sibling of this one is what the guard
  // refuses.
  EXPECT_TRUE(base::Is(store_->Tickets().Unanswered(ctx_, "local:claimed", "x").Err(),
                       ErrNotInState));
}

// Kept for its sibling, a ticket is in a form that every build of schema 5 reads: an update
// that goes back after a failed trial still opens the file and lists its spool.
TEST_F(SpoolTest, ATicketWithoutAnAnswerIsKeptInTheFormSchemaFiveReads) {
  auto& tickets = store_->Tickets();
  // Both tickets are brought to the point where a hand-over has begun. They then part: "t1" is
  // marked by the Unanswered call and "t2" by the start-up, and both must end in the same form.
  for (const char* key : {"t1", "t2"}) {
    ASSERT_TRUE(tickets.AcceptLocal(ctx_, key, "sib", {1}).Ok());
    ASSERT_TRUE(tickets.ClaimForward(ctx_, std::string("local:") + key).Ok());
    ASSERT_TRUE(tickets.SendingTo(ctx_, std::string("local:") + key, "b").Ok());
  }
  ASSERT_TRUE(tickets.Unanswered(ctx_, "local:t1", "no answer").Ok());
  ASSERT_TRUE(store_->Spool().Recover(ctx_).Ok());  // t2 was being sent when the bridge stopped

  EXPECT_EQ(QueryInt(*raw_, "PRAGMA user_version"), 5);
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM print_job"), 2);
  EXPECT_EQ(QueryInt(*raw_,
                     "SELECT COUNT(*) FROM print_job WHERE state NOT IN ('spooled', 'printing', "
                     "'printed', 'failed', 'uncertain', 'forwarding', 'forwarded')"),
            0);
  EXPECT_EQ(keys(tickets.UnansweredFor(ctx_, {"b"}, {}, 10)), "local:t1,local:t2");
  // The detail was empty after the first sending, so Recover filled in its own text; "t1" keeps
  // the words given to Unanswered.
  EXPECT_EQ(summary("local:t2"),
            "forwarding|the bridge stopped while this ticket waited for the answer of its "
            "printer's own bridge, which may have printed it; it is offered to it again and not "
            "printed here|0|1|0|b");
  EXPECT_EQ(next({"sib"}, {"sib"}), "none");
}

// A sibling that left the shop's list never answers: its tickets end "uncertain", counted no
// more among the waiting ones, and pruned as any ended ticket.
TEST_F(SpoolTest, TicketsOfASiblingThatLeftEndUncertain) {
  clock_.Set(5000);
  put({.key = "local:b1",
       .printer = "p1",
       .state = State::kForwarding,
       .local = true,
       .received = 1,
       .forwarded_to = "b"});
  put({.key = "local:b2",
       .printer = "p2",
       .state = State::kForwarding,
       .local = true,
       .received = 2,
       .forwarded_to = "b"});
  put({.key = "local:c1",
       .printer = "p1",
       .state = State::kForwarding,
       .local = true,
       .forwarded_to = "c"});
  put({.key = "local:claimed", .printer = "p1", .state = State::kForwarding, .local = true});
  put({.key = "local:taken",
       .printer = "p1",
       .state = State::kForwarded,
       .local = true,
       .finished = 10,
       .forwarded_to = "b"});

  // "b" is not listed, so its two tickets end, in order of receive time. The ticket for "c" stays
  // because "c" is listed; "d" is listed without having a ticket and changes nothing.
  auto ended = store_->Tickets().EndUnanswered(ctx_, {"c", "d"});
  EXPECT_EQ(keys(ended), "local:b1,local:b2");
  const std::string detail =
      "handed to b, which did not answer and has left the shop's list; it may have printed there";
  for (const Entry& e : *ended) {
    EXPECT_EQ(e.state, State::kUncertain);
    EXPECT_EQ(e.detail, detail);
    EXPECT_EQ(base::UnixMillis(e.finished_at), 5000);
  }
  EXPECT_EQ(summary("local:b1"), "uncertain|" + detail + "|0|1|5000|b");
  // The three rows that must not change: one whose sibling is still listed, one claimed with no
  // sibling named, and one that "b" had taken and which was therefore answered.
  EXPECT_EQ(summary("local:c1"), "forwarding|old|0|1|0|c");
  EXPECT_EQ(summary("local:claimed"), "forwarding|old|0|1|0|");
  EXPECT_EQ(summary("local:taken"), "forwarded|old|0|1|10|b");
  // What is left for p1 is "local:c1". The claimed ticket is not counted, and the ended ones no
  // longer are.
  EXPECT_EQ(*store_->Tickets().LocalWaiting(ctx_),
            (std::map<std::string, std::int64_t>{{"p1", 1}}));
  EXPECT_EQ(keys(store_->Tickets().EndUnanswered(ctx_, {"c"})), "");

  // No sibling listed at all: every one of them ends.
  EXPECT_EQ(keys(store_->Tickets().EndUnanswered(ctx_, {})), "local:c1");
  // The four are b1, b2 and c1, which finished at 5000, and the ticket taken at 10. The bound is
  // 5001 because a row that finished exactly at the bound is kept.
  EXPECT_EQ(*store_->Spool().Prune(ctx_, base::FromUnixMillis(5001)), 4);
  EXPECT_EQ(summary("local:claimed"), "forwarding|old|0|1|0|");
}

TEST_F(SpoolTest, RecoverAfterARestart) {
  clock_.Set(5000);
  put({.key = "z", .printer = "p2", .state = State::kPrinting, .seq = 1});
  put({.key = "b", .printer = "p1", .state = State::kPrinting, .seq = 2});
  put({.key = "a", .printer = "p1", .state = State::kPrinting, .seq = 2});
  put({.key = "local:t", .printer = "p1", .state = State::kPrinting, .local = true, .seq = 0});
  put({.key = "local:f", .printer = "sib", .state = State::kForwarding, .local = true});
  // Its sending had begun: the sibling may hold it. Why it waited before no longer holds.
  put({.key = "local:sent", .printer = "sib", .local = true, .seq = 0, .detail = "refused"});
  ASSERT_TRUE(store_->Tickets().ClaimForward(ctx_, "local:sent").Ok());
  ASSERT_TRUE(store_->Tickets().SendingTo(ctx_, "local:sent", "b").Ok());
  // Handed over before without an answer, and the sibling's words since.
  put({.key = "local:answered", .printer = "sib", .state = State::kForwarding, .local = true,
       .received = 2, .detail = "busy; still in doubt", .forwarded_to = "b"});
  put({.key = "spooled"});

  auto recovered = store_->Spool().Recover(ctx_);
  // Ordered by printer, then seq, then key: "z" has seq 1 but comes after the seq 2 of "a" and
  // "b", as its printer is p2. The tickets that were forwarding are not answered, for they did not
  // end.
  EXPECT_EQ(keys(recovered), "local:t,a,b,z");
  for (const Entry& e : *recovered) {
    EXPECT_EQ(e.state, State::kUncertain);
    EXPECT_EQ(e.detail, "the bridge stopped while this job was being sent to the printer");
    EXPECT_EQ(base::UnixMillis(e.finished_at), 5000);
  }
  EXPECT_EQ(summary("a"),
            "uncertain|the bridge stopped while this job was being sent to the printer|0|0|5000|");
  // No sibling was recorded, so not a byte can have left: the ticket may be spooled again without
  // the risk of printing twice.
  EXPECT_EQ(summary("local:f"),
            "spooled|the bridge stopped while handing this ticket to its printer's bridge|0|1|0|");
  // SendingTo had cleared "refused", as this was the first sending, and the empty detail is what
  // makes Recover write its text. "local:answered" has a detail and keeps it.
  EXPECT_EQ(
      summary("local:sent"),
      "forwarding|the bridge stopped while this ticket waited for the answer of its printer's "
      "own bridge, which may have printed it; it is offered to it again and not printed "
      "here|0|1|0|b");
  EXPECT_EQ(summary("local:answered"), "forwarding|busy; still in doubt|0|1|0|b");
  EXPECT_EQ(summary("spooled"), "spooled|old|0|0|0|");
  // The server's jobs are reported; the ticket is not; the one never sent is offered again to
  // whoever drives its printer, the one being sent to its sibling alone.
  EXPECT_EQ(keys(store_->Spool().Unreported(ctx_)), "a,b,z");
  EXPECT_EQ(keys(store_->Tickets().LocalFor(ctx_, {"sib"}, {}, 10)), "local:f");
  EXPECT_EQ(keys(store_->Tickets().UnansweredFor(ctx_, {"b"}, {}, 10)),
            "local:sent,local:answered");
  // A start after the next keeps what the first one wrote.
  ASSERT_TRUE(store_->Tickets().Unanswered(ctx_, "local:sent", "no answer").Ok());
  ASSERT_TRUE(store_->Spool().Recover(ctx_).Ok());
  // A second start finds a detail in place and does not write over it.
  EXPECT_EQ(summary("local:sent"), "forwarding|no answer|0|1|0|b");
  EXPECT_EQ(summary("local:answered"), "forwarding|busy; still in doubt|0|1|0|b");
}

// The store's reads taken together only read: a write among them is refused and changes
// nothing.
TEST_F(SpoolTest, ReadsTakenTogetherChangeNothing) {
  put({.key = "k1"});
  // Starts as a success with 0, so the failure checked below can have come only from the call
  // inside the lambda.
  base::Result<std::int64_t> given = 0;
  // Taking the reads together succeeds as a whole: the refusal reaches the call that tried to
  // write, and its error names that call.
  ASSERT_TRUE(
      store_->ReadTogether(ctx_, [&] { given = store_->Printing().GiveBack(ctx_, "p1", "gone"); })
          .Ok());
  ASSERT_FALSE(given.Ok());
  EXPECT_EQ(given.Err().Text(),
            "GiveBack in store " + path() + ": attempt to write a readonly database");
  EXPECT_EQ(summary("k1"), "spooled|old|0|0|0|");
}

TEST_F(SpoolTest, PruneDeletesOnlyReportedEndedRows) {
  put({.key = "old-reported", .state = State::kPrinted, .finished = 10, .reported = 1});
  put({.key = "old-unreported", .state = State::kPrinted, .finished = 10, .reported = 0});
  // Finished exactly at the bound of 100 and kept: pruning takes what ended before the bound, not
  // at it.
  put({.key = "new-reported", .state = State::kPrinted, .finished = 100, .reported = 1});
  put({.key = "local:old-ticket", .state = State::kForwarded, .local = true, .finished = 10});
  put({.key = "local:waiting", .state = State::kSpooled, .local = true, .received = 0});
  put({.key = "local:going", .state = State::kForwarding, .local = true});
  // Has `reported` set and the finish time 0, which is below the bound, so it is its state alone
  // that saves it.
  put({.key = "printing", .state = State::kPrinting, .reported = 1});
  auto pruned = store_->Spool().Prune(ctx_, base::FromUnixMillis(100));
  ASSERT_TRUE(pruned.Ok());
  // "old-reported" and "local:old-ticket". The ticket counts as reported from the start, so it is
  // pruned without ever having been sent to the server.
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(QueryText(*raw_,
                      "SELECT group_concat(key, ',') FROM (SELECT key FROM print_job "
                      "ORDER BY key)"),
            "local:going,local:waiting,new-reported,old-unreported,printing");
}

// One server job from its offer to its report and back: the reported flag takes it off the
// Unreported list, and a repeated offer puts it there again without a second print.
TEST_F(SpoolTest, OfAJobsWholeLife) {
  ASSERT_TRUE(store_->Spool().Accept(ctx_, {"k", "p1", "j1", 1, {9}}).Ok());
  auto entry = store_->Printing().NextServerOf(ctx_, {"p1"});
  ASSERT_TRUE(entry.Ok() && entry->has_value());
  ASSERT_TRUE(store_->Printing().Begin(ctx_, "k").Ok());
  // Of two callers only one begins the job.
  EXPECT_TRUE(base::Is(store_->Printing().Begin(ctx_, "k").Err(), ErrNotInState));
  clock_.Set(3000);
  ASSERT_TRUE(store_->Printing().Printed(ctx_, "k").Ok());
  EXPECT_EQ(keys(store_->Spool().Unreported(ctx_)), "k");
  ASSERT_TRUE(store_->Spool().Reported(ctx_, "k").Ok());
  EXPECT_EQ(keys(store_->Spool().Unreported(ctx_)), "");
  // The server offers it again: suppressed, and its result is reported again.
  EXPECT_EQ(*store_->Spool().Accept(ctx_, {"k", "p1", "j1", 1, {9}}), Outcome::kSuppressed);
  EXPECT_EQ(keys(store_->Spool().Unreported(ctx_)), "k");
}

}  // namespace
}  // namespace quarnel::store
