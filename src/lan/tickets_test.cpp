/*
 * Drives the pages' ticket calls over HTTP on loopback and compares the answers with their exact
 * text. Tests hand tickets over with `Call`, move them on by hand through the store's facets, and
 * read the state back with a GET; the last one lets a real printer manager and a fake printer do
 * the moving. The store's facets name a page's ticket "local:" and its key, while the HTTP calls
 * and `AcceptLocal` take the bare key. Wakes gather in `woken_`, and their count shows which
 * repeats set printing going again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/escpos/fake_printer.h"
#include "lan/testing/offline.h"
#include "printers/manager.h"
#include "printers/store_roles.h"
#include "support/eventually.h"

namespace quarnel::lan {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Problem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The bytes are encoded here, but the key goes in unescaped: "a\\tb" reaches the parser as the
// JSON escape for a tab, so the key it yields holds a real control character.
std::string Ticket(const std::string& key, const std::string& printer, std::string_view bytes) {
  return R"({"key":")" + key + R"(","printerId":")" + printer + R"(","bytesBase64":")" +
         base::Base64Encode(bytes, base::Base64::kStd) + "\"}";
}

std::string State(std::string_view state) { return R"({"state":")" + std::string(state) + "\"}\n"; }

// The answer to a GET, which carries the detail; the answer to a POST has the state alone, as
// `State` writes it.
std::string Told(std::string_view state, std::string_view detail) {
  return R"({"state":")" + std::string(state) + R"(","detail":")" + std::string(detail) + "\"}\n";
}

class TicketsTest : public test::OfflineCallsTest {
 protected:
  // Returns a copy made under the lock, since the server may add a wake while a test compares.
  std::vector<std::string> Woken() {
    base::MutexLock lock(woken_mu_);
    return woken_;
  }
};

TEST_F(TicketsTest, RefusalsComeInTheirOrder) {
  const std::string bad_key =
      Problem("invalid_key", "key must be the page's own key for this job, at most 200 characters");
  const std::string unknown =
      Problem("unknown_printer",
              "printerId must be one of this bridge's printers or of its sibling bridges'");
  const std::string bad_bytes =
      Problem("invalid_bytes", "bytesBase64 must be the ticket's bytes in base64");
  const std::string too_large = Problem("payload_too_large", "a ticket is at most 64 KB");
  // No GET could follow a ticket whose key holds a "/".
  const std::string slash = Problem("invalid_key",
                                    "key must not hold a slash: the ticket is followed at "
                                    "/lan/v1/print/ and its key, which a slash would split");
  const std::string largest(65536, 'x');
  // Some bodies are wrong in several ways to pin the order: the first has an empty key, an unknown
  // printer and no bytes, and is answered for its key. The two kinds of 413 differ: 65537 decoded
  // bytes fail the ticket's limit, while 98304 characters plus the JSON around them fail the
  // body's limit before anything is parsed.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {Ticket("", "p-far", ""), 422, bad_key},
      {Ticket("a\\tb", "p-own", "x"), 422, bad_key},
      {Ticket("t/1", "p-own", "x"), 422, slash},
      {Ticket("t\\/1", "p-own", "x"), 422, slash},  // an escaped "/" is one all the same
      {Ticket("t-1", "p-far", ""), 422, unknown},
      {Ticket("t-1", "", "x"), 422, unknown},
      {Ticket("t-1", "p-own", ""), 422, bad_bytes},
      {R"({"key":"t-1","printerId":"p-own","bytesBase64":"QQ"})", 422, bad_bytes},  // no fill
      {R"({"key":"t-1","printerId":"p-own","bytesBase64":"QQ=\n="})", 422, bad_bytes},
      {R"({"key":"t-1","printerId":"p-own","bytesBase64":"-_8="})", 422, bad_bytes},  // URL-safe
      {Ticket("t-1", "p-own", largest + "x"), 413, too_large},
      {R"({"key":"t-1","printerId":"p-own","bytesBase64":")" + std::string(98304, 'A') + "\"}", 413,
       Problem("payload_too_large", "the body is larger than this call takes")},
      {R"({"key":1})", 400, Problem("invalid_body", "the body is not the JSON this call takes")},
      {Ticket("t-1", "p-own", largest), 200, State("spooled")},
  };
  // The cases share one store, so their order matters: just the last is taken, which leaves "t-1"
  // free until then and gives the single wake and the ticket that the GET below follows.
  for (const Case& c : cases) {
    const Answer a = Call("POST", "/lan/v1/print", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 100);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 100);
  }
  EXPECT_THAT(Woken(), ElementsAre("p-own"));

  // A grant without write may follow tickets but not hand them over.
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("t-2", "p-own", "x"), Grant(false, "")).status,
            403);
  EXPECT_EQ(Call("GET", "/lan/v1/print/t-1", "", Grant(false, "")).body, Told("spooled", ""));
}

TEST_F(TicketsTest, FollowingATicketByItsKey) {
  ASSERT_EQ(Call("POST", "/lan/v1/print", Ticket("t-1", "p-own", "x")).status, 200);
  const std::string bad_path =
      Problem("invalid_key", "the path ends with the page's key for the job, which holds no slash");
  // The key is judged after decoding: an empty key, a second segment, a "%2F" that turns into a
  // slash, and a "%20" that turns into a leading space.
  for (const std::string path :
       {"/lan/v1/print/", "/lan/v1/print/t-1/x", "/lan/v1/print/t%2F1", "/lan/v1/print/%20t-1"}) {
    const Answer a = Call("GET", path);
    EXPECT_EQ(a.status, 422) << path;
    EXPECT_EQ(a.body, bad_path) << path;
  }
  // A well-formed key that holds nothing is 404, unlike the malformed ones above.
  EXPECT_EQ(Call("GET", "/lan/v1/print/t-2").body,
            Problem("unknown_job", "this bridge holds no ticket under that key"));
  // "%2D" decodes to "-", so this finds "t-1".
  EXPECT_EQ(Call("GET", "/lan/v1/print/t%2D1").body, Told("spooled", ""));
  EXPECT_EQ(Call("POST", "/lan/v1/print/t-1").status, 405);
  // The key is the page's key, not the spool's.
  EXPECT_EQ(Call("GET", "/lan/v1/print/local:t-1").status, 404);
}

TEST_F(TicketsTest, ATicketForASiblingsPrinterIsSpooledAndToldAsTheSiblingTookIt) {
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("s-1", "p-sib", "x")).body, State("spooled"));
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("s-2", "p-sib", "x")).body, State("spooled"));
  EXPECT_THAT(Woken(), ElementsAre("p-sib", "p-sib"));
  // "s-1" is bound to "p-sib" by now, and a key cannot move to another printer.
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("s-1", "p-own", "x")).body,
            Problem("key_used", "this key was used for a ticket on another printer"));

  store::TicketsFacet& tickets = store_->Tickets();
  ASSERT_TRUE(tickets.ClaimForward(ctx_, "local:s-1").Ok());
  // A page is not told of forwarding: `told` gives "spooled" for that state too.
  EXPECT_EQ(Call("GET", "/lan/v1/print/s-1").body, Told("spooled", ""));
  ASSERT_TRUE(tickets.Forwarded(ctx_, "local:s-1", "b-2", "printed").Ok());
  // The state the sibling gave is kept as the entry's detail; `told` moves it into "state" and
  // writes the detail anew with the bridge's name.
  EXPECT_EQ(Call("GET", "/lan/v1/print/s-1").body,
            Told("printed", "handed to the printer's own bridge, b-2"));
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("s-1", "p-sib", "x")).body, State("printed"));
  // Handed over without an answer, it waits for that sibling and is told as waiting.
  ASSERT_TRUE(tickets.ClaimForward(ctx_, "local:s-2").Ok());
  ASSERT_TRUE(tickets.SendingTo(ctx_, "local:s-2", "b-2").Ok());
  ASSERT_TRUE(tickets.Unanswered(ctx_, "local:s-2", "no answer yet").Ok());
  EXPECT_EQ(Call("GET", "/lan/v1/print/s-2").body, Told("spooled", "no answer yet"));
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("s-2", "p-sib", "x")).body, State("spooled"));
  // Still "forwarding" for that sibling, it is handed over again as it stands.
  ASSERT_TRUE(tickets.Forwarded(ctx_, "local:s-2", "b-2", "").Ok());
  // An empty state from the sibling is told as "spooled".
  EXPECT_EQ(Call("GET", "/lan/v1/print/s-2").body,
            Told("spooled", "handed to the printer's own bridge, b-2"));
  // Still the two wakes of the first posts. The repeat of "s-2" was answered "spooled", but its
  // stored state was forwarding, and only a stored "spooled" wakes.
  EXPECT_EQ(Woken().size(), 2u);
}

TEST_F(TicketsTest, AFailedTicketSentAgainIsSpooledAgainAndWakesItsPrinter) {
  ASSERT_EQ(Call("POST", "/lan/v1/print", Ticket("t-1", "p-own", "x")).status, 200);
  ASSERT_TRUE(store_->Printing().Begin(ctx_, "local:t-1").Ok());
  // A repeat during printing reports the state and changes nothing.
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("t-1", "p-own", "x")).body, State("printing"));
  ASSERT_TRUE(store_->Printing().Failed(ctx_, "local:t-1", "paper out", true).Ok());
  EXPECT_EQ(Call("GET", "/lan/v1/print/t-1").body, Told("failed", "paper out"));
  // The pages' call does no lookup of held keys, so the failed ticket goes to `AcceptLocal`, which
  // takes it again under the same key, even with other bytes.
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("t-1", "p-own", "other bytes")).body,
            State("spooled"));
  // Taking it again also clears the old detail, "paper out".
  EXPECT_EQ(Call("GET", "/lan/v1/print/t-1").body, Told("spooled", ""));
  // One wake for the first post and one for the post after the failure; the repeat while printing
  // added none.
  EXPECT_THAT(Woken(), ElementsAre("p-own", "p-own"));
}

TEST_F(TicketsTest, FullSpoolsAreRefused) {
  // Filled through the store directly; 100 waiting tickets are as many as one printer may have, so
  // "t-100" is one too many.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(store_->Tickets()
                    .AcceptLocal(ctx_, "t-" + std::to_string(i), "p-own", base::Bytes{'x'})
                    .Ok());
  }
  const Answer backlog = Call("POST", "/lan/v1/print", Ticket("t-100", "p-own", "x"));
  EXPECT_EQ(backlog.status, 429);
  EXPECT_THAT(backlog.head, HasSubstr("Retry-After: 30"));
  EXPECT_EQ(backlog.body,
            Problem("printer_backlog",
                    "this printer has as many of the pages' tickets waiting as it takes"));
  // The limit just met is the printer's own: another printer still takes a ticket.
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("u-0", "p-sib", "x")).body, State("spooled"));
  // With "u-0" this makes 400 tickets beside the 100 of "p-own", 500 in all. Spread over five
  // printers, 399 tickets come to at most 80 each, below the limit of 100, so no `AcceptLocal`
  // here fails for its printer.
  for (int i = 1; i < 400; ++i) {
    ASSERT_TRUE(store_->Tickets()
                    .AcceptLocal(ctx_, "u-" + std::to_string(i), "x-" + std::to_string(i % 5),
                                 base::Bytes{'x'})
                    .Ok());
  }
  // The 501st ticket. "p-sib" holds just one, so it is the limit of the whole spool that refuses
  // it.
  const Answer full = Call("POST", "/lan/v1/print", Ticket("u-400", "p-sib", "x"));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body,
            Problem("storage_full", "the bridge holds as many of the pages' tickets as it takes"));
}

TEST_F(TicketsTest, ATicketPrintsAndIsFollowedToPrinted) {
  fakes::FakePrinter printer;
  // The deleter does nothing because the fixture still owns the store; this pointer and the
  // manager's copies must be gone before the fixture lets the store go.
  std::shared_ptr<store::Store> shared(store_.get(), [](store::Store*) {});
  printers::Manager manager(std::make_shared<printers::StoreRoles>(shared),
                            base::Logger::Discard());
  printers::Config own;
  own.id = "p-own";
  own.transport = "tcp";
  own.address = printer.Addr();
  own.no_status_query = true;
  manager.Apply(ctx_, {own});
  {
    base::MutexLock lock(woken_mu_);
    // This refers to the local `manager` and runs under `woken_mu_`, so it has to be cleared
    // before the test's locals go.
    on_wake_ = [&](const std::string& id) { manager.Wake(ctx_, id); };
  }
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("t-1", "p-own", "\x1b@hello\n")).body,
            State("spooled"));
  // ESC, "@", the five letters of "hello" and the newline make 8 bytes.
  ASSERT_TRUE(printer.WaitReceived(8, 10s));
  // The bytes can reach the printer before the store has the ticket as printed, so the state is
  // polled.
  EXPECT_TRUE(quarnel::testing::Eventually(
      [&] { return Call("GET", "/lan/v1/print/t-1").body == Told("printed", ""); }));
  // The key still stands for the printed ticket, so sending it again prints no second copy and
  // wakes nobody.
  EXPECT_EQ(Call("POST", "/lan/v1/print", Ticket("t-1", "p-own", "\x1b@hello\n")).body,
            State("printed"));
  EXPECT_EQ(Woken().size(), 1u);
  manager.Stop();
  EXPECT_EQ(printer.AllReceived(), base::Bytes(std::string_view("\x1b@hello\n").begin(),
                                               std::string_view("\x1b@hello\n").end()));
  // The server runs on until `TearDown`, after `manager` is gone, so the callback that refers to
  // it is dropped here. The lock is declared later than `manager` and so is released before it is
  // destroyed.
  base::MutexLock lock(woken_mu_);
  on_wake_ = nullptr;
}

}  // namespace
}  // namespace quarnel::lan
