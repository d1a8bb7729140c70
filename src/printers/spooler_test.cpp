// The queue transport's logic against a scripted spooler.
#include "printers/spooler.h"

#include <gtest/gtest.h>

#include "printers/internal/spooler_words.h"
#include "printers/testing/fake_spooler.h"

namespace quarnel::printers {
namespace {

using namespace std::chrono_literals;
using winspool::kJobDeleting;
using winspool::kJobError;
using winspool::kJobPaused;
using winspool::kJobPrinted;
using winspool::kJobPrinting;

// Three bytes, hence the 3 expected as written wherever the job counts as printed or its fate is
// unknown.
const Bytes kJob = {'a', 'b', 'c'};

fake::Queue queueNamed(std::string name) {
  fake::Queue q;
  q.name = std::move(name);
  return q;
}

// Limits short enough for a test.
SpoolerOptions quickOptions(base::Duration wait = 60ms) {
  // `wait` is well below `printing_for`, so the text "after 60ms" or "after 200ms" shows which
  // limit ended a case. `status_limit` keeps its default of 10 s.
  return {.wait = wait, .printing_for = 200ms, .poll_every = 2ms, .confirm_for = 30ms};
}

// The defaults match the queue name that nearly all the scripts here use.
Spooler quick(std::shared_ptr<PrintSpooler> spool, std::string queue = "Receipts",
              SpoolerOptions options = quickOptions(), SpoolerHooks hooks = {}) {
  return Spooler(std::move(queue), std::move(spool), options, std::move(hooks));
}

// A job that waits at the head of a paused queue and is held, then taken out, when asked.
fake::Queue heldQueue() {
  fake::Queue q = queueNamed("Receipts");
  // Gives a waiting job a reason for being held, which decides the verdict if it then vanishes.
  q.printer.status = winspool::kPrinterPaused;
  // The last look of a script stands for the later ones as well, so this job waits for as long as
  // it is polled.
  q.looks = {fake::Waiting()};
  q.after_pause = {fake::WithStatus(kJobPaused)};
  q.after_delete = {fake::Gone()};
  return q;
}

// One scripted queue and the result that `Send` must give for it. The fields with defaults are
// changed only by the cases about stopping and deadlines.
struct VerdictCase {
  const char* name;
  fake::Queue queue;
  std::size_t written;
  std::string error;  // empty: printed
  bool stopping = false;
  // Has to agree with the "60ms" spelled out in kAfterWait.
  base::Duration wait = 60ms;
  std::optional<base::Duration> deadline;
};

const std::string kHead = "print queue \"Receipts\": ";
// Ends before the bracket with the job's words, which each case adds from its own last look.
const std::string kAfterWait = kHead + "after 60ms the job was still in the queue ";
const std::string kTakenOut =
    "; the spooler had not started sending it, and it was taken out: nothing was sent";
const std::string kOnPaperUnknown = "; what is on paper is unknown";

std::vector<VerdictCase> verdictCases() {
  std::vector<VerdictCase> cases;
  // The case just added, to be changed before the next is added.
  auto add = [&](const char* name, fake::Queue q, std::size_t written,
                 std::string error) -> VerdictCase& {
    // The reference returned points into the vector and is invalid once another case makes the
    // vector grow.
    cases.push_back({name, std::move(q), written, std::move(error), false, 60ms, std::nullopt});
    return cases.back();
  };
  // Works on a copy of the queue, so a case can vary heldQueue() by one detail without affecting
  // the others.
  auto with = [](fake::Queue q, auto change) {
    change(q);
    return q;
  };

  // `Send` uses up the first look before it writes; following begins with the second. The same
  // holds for the scripts below.
  add("printed",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(), fake::Printing(), fake::Printed()};
           }),
      3, "");
  // No finished bit is ever seen, but the job had started without a problem, so leaving the queue
  // counts as printed.
  add("printing then left the queue",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(), fake::Printing(), fake::Gone()};
           }),
      3, "");
  // At position 1 of a ready queue no reason is recorded, and the job is assumed to have printed
  // between two looks.
  add("left from the head of an untroubled queue",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(1), fake::Gone()};
           }),
      3, "");
  // Position 3 means 3 - 1 = 2 jobs ahead. A job that vanishes from there cannot be assumed
  // printed.
  add("left while others were ahead",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(3), fake::Gone()};
           }),
      3, kHead + "the job left the queue while 2 other jobs were ahead of it" + kOnPaperUnknown);
  // The error bit outweighs the fact that the job had started printing.
  add("left after a problem",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Printing(), fake::WithStatus(kJobPrinting | kJobError), fake::Gone()};
           }),
      3,
      kHead + "the job left the queue after the spooler reported printing, error; 0 of 0 pages" +
          kOnPaperUnknown);
  // The job was marked for deletion with no finished bit, and the transport had not asked for that
  // itself.
  add("taken out by someone else",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(), fake::WithStatus(kJobDeleting), fake::Gone()};
           }),
      3, kHead + "the job was taken out of the queue by someone else" + kOnPaperUnknown);
  // Status 0 with a text is ambiguous, so the verdict quotes the text instead of claiming a print.
  add("left after being described only by a text",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(), fake::WithStatus(0, "Sending"), fake::Gone()};
           }),
      3,
      kHead + "the job left the queue after the spooler described it only as \"Sending\"" +
          kOnPaperUnknown);
  // A foreign document under the job's number is treated like a job that left; nothing was holding
  // it, so it counts as printed.
  add("its number now names another document",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(), fake::OtherDocument("Other")};
           }),
      3, "");
  // The two looks with both bits must not end the following. Only the last look, free of the
  // error, gives success.
  add("printed with an error is not printed",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(), fake::WithStatus(kJobPrinted | kJobError),
                        fake::WithStatus(kJobPrinted | kJobError), fake::Printed()};
           }),
      3, "");

  // The full path of a take-back: pause, a look that shows the job held, deletion, and a look that
  // no longer finds it. That allows the 0.
  add("held and taken back", heldQueue(), 0, kAfterWait + "(waiting; 0 of 0 pages)" + kTakenOut);
  // The error bit stops the progress clock although the printing bit is still set, so the 60 ms
  // limit applies and not the 200 ms one.
  add("started and uncertain",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Printing(), fake::WithStatus(kJobPrinting | kJobError)};
           }),
      3,
      kAfterWait +
          "(printing, error; 0 of 0 pages); the spooler had started sending it, so it was taken "
          "out" +
          kOnPaperUnknown);
  // Each look renews the progress time, so `wait` never runs out and only `printing_for` ends the
  // case.
  add("printing without trouble is followed until its limit",
      with(queueNamed("Receipts"), [](fake::Queue& q) { q.looks = {fake::Printing()}; }), 3,
      kHead +
          "after 200ms the job was still in the queue (printing; 0 of 0 pages); the spooler had "
          "started sending it, so it was taken out" +
          kOnPaperUnknown);
  // The text alone keeps the job off the path that pauses it first: it may already be on its way
  // to the printer.
  add("described only by a text",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(), fake::WithStatus(0, "Sending")};
           }),
      3,
      kAfterWait +
          "(waiting (\"Sending\"); 0 of 0 pages); the spooler described it only as \"Sending\", "
          "which may mean it was being sent, so it was taken out" +
          kOnPaperUnknown);
  // The deletion fails and the job is still listed, so the account names the failure instead of
  // saying it was taken out.
  add("started and could not be deleted",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Printing(), fake::WithStatus(kJobPrinting | kJobError)};
             q.delete_err = base::Error("access denied");
           }),
      3,
      kAfterWait +
          "(printing, error; 0 of 0 pages); the spooler had started sending it, and it could not "
          "be taken out (access denied)" +
          kOnPaperUnknown);
  // Here the look after the failed deletion finds the job gone. The verdict then speaks of how it
  // left, and the give-up text disappears.
  add("started, not deleted, but gone",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Printing(), fake::WithStatus(kJobPrinting | kJobError)};
             q.delete_err = base::Error("access denied");
             q.after_failed_delete = {fake::Gone()};
           }),
      3,
      kHead + "the job left the queue after the spooler reported printing, error; 0 of 0 pages" +
          kOnPaperUnknown);
  // Failed looks are repeated until the 60 ms are over. The error then names the spooler's failure
  // rather than the time that passed.
  add("the spooler stops answering",
      with(queueNamed("Receipts"),
           [](fake::Queue& q) {
             q.looks = {fake::Waiting(), fake::Failing("the call failed")};
           }),
      3, kHead + "the spooler stopped answering about the job: the call failed" + kOnPaperUnknown);
  // The job still looks unstarted, but without a successful pause that proves nothing about the
  // moment of deletion, so 3 is reported.
  add("the job could not be paused",
      with(heldQueue(), [](fake::Queue& q) { q.pause_err = base::Error("not now"); }), 3,
      kAfterWait +
          "(waiting; 0 of 0 pages); it could not be held in the queue (not now), so the spooler "
          "may have picked it while it was taken out" +
          kOnPaperUnknown);
  // The look after the pause shows printing, so the hold came too late.
  add("the spooler starts it while it is taken out",
      with(heldQueue(), [](fake::Queue& q) { q.after_pause = {fake::Printing()}; }), 3,
      kAfterWait +
          "(waiting; 0 of 0 pages); the spooler started sending it in the moment it was to be "
          "taken out" +
          kOnPaperUnknown);
  // Nothing has been printed, yet the result is 3 and not 0, because the paused job can still
  // print if someone resumes it.
  add("held, not deleted, and still there",
      with(heldQueue(), [](fake::Queue& q) { q.delete_err = base::Error("access denied"); }), 3,
      kAfterWait +
          "(waiting; 0 of 0 pages); it was held before the spooler started sending it, and could "
          "not be taken out (access denied): it is left paused in the queue, and prints if "
          "someone resumes it");
  // The first look after the pause shows the job held, the second follows the failed deletion and
  // finds it gone. Held until it vanished, it was not sent.
  add("held, not deleted, but someone took it out",
      with(heldQueue(),
           [](fake::Queue& q) {
             q.delete_err = base::Error("access denied");
             q.after_pause = {fake::WithStatus(kJobPaused), fake::Gone()};
           }),
      0,
      kAfterWait +
          "(waiting; 0 of 0 pages); it was held before the spooler started sending it, and "
          "someone else took it out: nothing was sent");
  // The job stays listed with no sign of deletion for the whole 30 ms of confirmation, so it has
  // to be reported as left behind.
  add("held, deleted, still listed",
      with(heldQueue(), [](fake::Queue& q) { q.after_delete = {fake::WithStatus(kJobPaused)}; }), 3,
      kAfterWait +
          "(waiting; 0 of 0 pages); the spooler accepted taking it out and still lists it: it is "
          "left paused in the queue, and prints if someone resumes it");
  // Still listed when the confirmation time ends, but marked as being deleted, which is enough to
  // report 0.
  add("held, deleted, being taken out",
      with(heldQueue(),
           [](fake::Queue& q) { q.after_delete = {fake::WithStatus(kJobPaused | kJobDeleting)}; }),
      0,
      kAfterWait +
          "(waiting; 0 of 0 pages); the spooler had not started sending it, and it is being taken "
          "out: nothing was sent");
  // The first confirming look shows the job still held, the second shows it printing. That
  // contradicts the hold, so the paper is unknown.
  add("held, deleted, then shown as started",
      with(heldQueue(),
           [](fake::Queue& q) {
             q.after_delete = {fake::WithStatus(kJobPaused), fake::Printing()};
           }),
      3,
      kAfterWait + "(waiting; 0 of 0 pages); the spooler shows it as started although it was held" +
          kOnPaperUnknown);
  // The job vanishes at the pause after its document was complete, so it is judged like any job
  // that left: by the reason of the last look, the stopped queue.
  add("held, and left the queue when it was paused",
      with(heldQueue(), [](fake::Queue& q) { q.after_pause = {fake::Gone()}; }), 3,
      kHead +
          "the job left the queue while the queue is stopped in CUPS (cupsenable starts it again)" +
          kOnPaperUnknown);

  VerdictCase& stopping_held = add("told to stop while held", heldQueue(), 0,
                                   kHead +
                                       "the bridge is stopping the job was still in the queue "
                                       "(waiting; 0 of 0 pages)" +
                                       kTakenOut);
  stopping_held.stopping = true;
  stopping_held.wait = 10s;  // taken back at once, not after the wait
  // The stop is already set when following begins. The first look there shows printing, so the job
  // is allowed to finish; a waiting look in that place would have it taken back.
  VerdictCase& stopping_printing =
      add("told to stop while printing",
          with(queueNamed("Receipts"),
               [](fake::Queue& q) {
                 q.looks = {fake::Waiting(), fake::Printing(), fake::Printing(), fake::Printed()};
               }),
          3, "");
  stopping_printing.stopping = true;
  // The deadline of 30 ms is shorter than both `wait` and `printing_for`, so the end of the
  // context must be what gives the job up. The confirmation still runs afterwards and yields the
  // 0.
  VerdictCase& deadline = add("the send's time ran out", heldQueue(), 0,
                              kHead +
                                  "the bridge could wait no longer the job was still in the "
                                  "queue (waiting; 0 of 0 pages)" +
                                  kTakenOut);
  deadline.wait = 10s;
  deadline.deadline = 30ms;
  return cases;
}

TEST(SpoolerTest, FollowAndTakeBackVerdicts) {
  for (VerdictCase& c : verdictCases()) {
    SCOPED_TRACE(c.name);
    // A new spooler for each case, since the script is used up and the calls are recorded as it
    // runs.
    auto spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{c.queue});
    Spooler s = quick(spool, "Receipts", quickOptions(c.wait));
    base::Context base_ctx = c.deadline ? base::Context::Background().WithTimeout(*c.deadline)
                                        : base::Context::Background();
    SendContext ctx = WithJobName(base_ctx, "ticket 5 (j5)");
    if (c.stopping) {
      base::Context stop = base::Context::Background().WithCancel();
      // Cancelled before `Send`, so no timing is involved in when the stop is seen.
      stop.Cancel();
      ctx = WithStopping(ctx, stop);
    }
    const auto start = std::chrono::steady_clock::now();
    SendResult r = s.Send(ctx, kJob);
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_EQ(r.written, c.written);
    // Catches a case that sits out its 10 s `wait` instead of reacting to the stop or the
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(spool->Called("start Quarnel ticket 5 (j5)"));
    // In each case the whole job was handed over first, even where the result then reports 0 as
    // written.
    EXPECT_EQ(spool->Written(), kJob);
    // The handle is closed last, after any pausing, deleting or confirming.
    EXPECT_EQ(spool->Calls().back(), "close");
  }
}

// Cases in which the job is not handed over whole, so a take-back follows without the queue having
// been watched to the end.
struct WriteCase {
  const char* name;
  fake::Queue queue;
  std::size_t written;
  std::string error;
};

TEST(SpoolerTest, WritingAndEndingVerdicts) {
  const std::string stopped_after = "print queue \"Receipts\" stopped taking the job after ";
  auto limited = [](fake::Queue q, std::size_t limit, std::uint32_t attributes) {
    // The fake takes this many bytes in total and then fails the write.
    q.take_limit = limit;
    q.printer.attributes = attributes;
    // The first confirming look finds the job being deleted, the second finds it gone. The text
    // must be that of the second, as time remains to wait for it.
    q.after_delete = {fake::WithStatus(kJobPaused | kJobDeleting), fake::Gone()};
    return q;
  };
  fake::Queue end_fails = heldQueue();
  end_fails.end_err = base::Error("the spooler refused the end");
  // The same 2 bytes give 2 on a direct queue, which prints while it is written to, and 0 on an
  // ordinary one, where the job was still held. With 0 bytes taken, the cause stands alone.
  const WriteCase cases[] = {
      {"nothing taken", limited(heldQueue(), 0, 0), 0,
       stopped_after + "0 of 3 bytes: the spooler's port is gone"},
      {"part taken on a direct queue", limited(heldQueue(), 2, winspool::kAttributeDirect), 2,
       stopped_after +
           "2 of 3 bytes: the spooler's port is gone; the spooler had started sending it, so it "
           "was taken out" +
           kOnPaperUnknown},
      {"part taken, not yet sent, taken back", limited(heldQueue(), 2, 0), 0,
       stopped_after + "2 of 3 bytes: the spooler's port is gone" + kTakenOut},
      {"the end refused, taken back", end_fails, 0,
       "print queue \"Receipts\" did not take the end of the job: the spooler refused the end" +
           kTakenOut},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{c.queue});
    SendResult r = quick(spool).Send(base::Context::Background(), kJob);
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_EQ(r.written, c.written);
    EXPECT_TRUE(spool->Called("delete 7"));
    // Holds for both routes: End is called by the take-back after a broken write, and by `Send`
    // itself when it is End that fails.
    EXPECT_TRUE(spool->Called("end"));
  }
}

TEST(SpoolerTest, ANewJobThatCannotBeFollowedIsNotSent) {
  fake::Queue other = queueNamed("Receipts");
  // Already the first look, the one before writing, finds a foreign document.
  other.looks = {fake::OtherDocument("Other")};
  fake::Queue failing = queueNamed("Receipts");
  failing.looks = {fake::Failing("the call failed")};
  const std::pair<fake::Queue, std::string> cases[] = {
      {other,
       "print queue \"Receipts\": the new job 7 cannot be followed, so it was not sent: the queue "
       "does not list the job: its number now belongs to the document \"Other\""},
      {failing,
       "print queue \"Receipts\": the new job 7 cannot be followed, so it was not sent: the call "
       "failed"},
  };
  for (const auto& [queue, error] : cases) {
    auto spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{queue});
    SendResult r = quick(spool).Send(base::Context::Background(), kJob);
    EXPECT_EQ(r.err.Text(), error);
    EXPECT_EQ(r.written, 0u);
    // The point of looking first: the job is dropped before a single byte is handed over.
    EXPECT_TRUE(spool->Written().empty());
    EXPECT_TRUE(spool->Called("delete 7"));
    EXPECT_TRUE(spool->Called("end"));
  }
  // Beyond the text, the error must still be recognisable as ErrJobNotListed through the layers
  // wrapped around it.
  auto spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{other});
  EXPECT_TRUE(base::Is(quick(spool).Send(base::Context::Background(), kJob).err.Err(),
                       winspool::ErrJobNotListed));
}

TEST(SpoolerTest, OpensTheListedQueueWhateverItsCase) {
  // The Ü makes sure that folding goes beyond ASCII, and the queue in front of it that the search
  // does not simply take the first name.
  auto spool = std::make_shared<fake::PrintSpooler>(
      std::vector<fake::Queue>{queueNamed("Kitchen"), queueNamed("EPSON TM Ü")});
  SendResult r = quick(spool, "epson tm ü").Send(base::Context::Background(), kJob);
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_TRUE(spool->Called("open EPSON TM Ü"));
  // Without a job name the document is named after the bridge alone.
  EXPECT_TRUE(spool->Called("start Quarnel"));

  // The beginning of a name is not a match; the whole name has to agree.
  r = quick(spool, "EPSON").Send(base::Context::Background(), kJob);
  EXPECT_EQ(r.err.Text(),
            "print queue \"EPSON\" could not be opened: this PC has no printer with that name");
  EXPECT_EQ(r.written, 0u);

  // A failed listing must be told apart from a list that lacks the queue.
  auto unlisted = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{},
                                                       base::Error("the spooler is not running"));
  r = quick(unlisted).Send(base::Context::Background(), kJob);
  EXPECT_EQ(r.err.Text(),
            "print queue \"Receipts\" could not be opened: the printers of this PC could not be "
            "listed: the spooler is not running");
}

TEST(SpoolerTest, EmptyDataStartsNoDocument) {
  auto spool =
      std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{queueNamed("Receipts")});
  SendResult r = quick(spool).Send(base::Context::Background(), {});
  EXPECT_TRUE(r.err.Ok());
  EXPECT_EQ(r.written, 0u);
  // The exact list proves that no document was started, while the queue was still looked up,
  // opened and closed.
  EXPECT_EQ(spool->Calls(), (std::vector<std::string>{"names", "open Receipts", "close"}));
}

TEST(SpoolerTest, TracesEachChangeOnce) {
  fake::Queue q = queueNamed("Receipts");
  // Five looks make four lines, because the second equals the first in both job and reason.
  q.looks = {fake::Waiting(2), fake::Waiting(2), fake::Waiting(1), fake::Printing(),
             fake::Printed()};
  auto spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{q});
  std::vector<std::string> lines;
  // The hook runs on the thread that calls `Send`, so the vector needs no lock.
  Spooler s = quick(spool, "Receipts", quickOptions(),
                    {.trace = [&](const std::string& line) { lines.push_back(line); }});
  ASSERT_TRUE(s.Send(base::Context::Background(), kJob).err.Ok());
  // Position 2 gives "1 other jobs"; at position 1 the reason is gone, which alone would also
  // count as a change. The printed job shows two words because two bits are set, 0x1000 and
  // 0x0080.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "job 7: waiting; 0 of 0 pages [status 0x0000, position 2]; 1 other jobs "
                       "were ahead of it",
                       "job 7: waiting; 0 of 0 pages [status 0x0000, position 1]",
                       "job 7: printing; 0 of 0 pages [status 0x0010, position 1]",
                       "job 7: printed, sent to the printer; 0 of 0 pages [status 0x1080, "
                       "position 1]",
                   }));
}

TEST(SpoolerWordsTest, JobWords) {
  winspool::Job job;
  EXPECT_EQ(jobWords(job), "waiting; 0 of 0 pages");
  // The expected words come in the fixed order of `jobWords`, not in the order in which the bits
  // are combined here.
  job.status = winspool::kJobRenderingLocally | kJobPaused | winspool::kJobSpooling;
  // Quotes inside the text must come out escaped within the quoted text.
  job.text = "Toner \"low\"";
  job.pages_printed = 1;
  job.total_pages = 2;
  EXPECT_EQ(jobWords(job), "spooling, paused, rendering (\"Toner \\\"low\\\"\"); 1 of 2 pages");
}

TEST(SpoolerTest, SendTimeout) {
  Spooler s("Receipts", std::make_shared<WindowsSpooler>());
  // 120 s of following, 2 s of confirming and 15 s on top, from the default options.
  EXPECT_EQ(s.SendTimeout(), 137s);
}

// `want` is compared in the failing cases too, where it is read from the error's payload.
struct StatusCase {
  const char* name;
  std::uint32_t status;
  std::uint32_t attributes;
  printers::Status want;
  std::string error;
};

TEST(SpoolerTest, StatusOfTheQueue) {
  const std::string head = "print queue \"Receipts\": ";
  // Paper out or an open door alone is no error. In the last case the text lists the stops in a
  // fixed order, while the lack of paper appears only in the payload.
  const StatusCase cases[] = {
      {"ready", 0, 0, {kUnknown, kUnknown}, ""},
      {"paper out and door open",
       winspool::kPrinterPaperOut | winspool::kPrinterDoorOpen,
       0,
       {kPaperOut, kCoverOpen},
       ""},
      {"paused",
       winspool::kPrinterPaused,
       0,
       {kUnknown, kUnknown},
       head + "the queue is stopped in CUPS (cupsenable starts it again)"},
      {"offline by attribute",
       0,
       winspool::kAttributeWorkOffline,
       {kUnknown, kUnknown},
       head + "CUPS shows the printer as offline"},
      {"every stop at once, with paper out",
       winspool::kPrinterPaused | winspool::kPrinterOffline | winspool::kPrinterError |
           winspool::kPrinterNotAvailable | winspool::kPrinterUserIntervention |
           winspool::kPrinterPaperJam | winspool::kPrinterServerOffline |
           winspool::kPrinterPendingDeletion | winspool::kPrinterPaperOut,
       0,
       {kPaperOut, kUnknown},
       head +
           "the queue is stopped in CUPS (cupsenable starts it again), CUPS shows the printer as "
           "offline, CUPS reports an error on the printer, CUPS reports the printer as not "
           "available, CUPS says the printer needs a person, CUPS reports a paper jam, the print "
           "server is offline, the queue is being removed from CUPS"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Queue q = queueNamed("Receipts");
    q.printer.status = c.status;
    q.printer.attributes = c.attributes;
    auto spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{q});
    auto st = quick(spool).Status(base::Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(st.Ok()) << st.Err().Text();
      EXPECT_EQ(*st, c.want);
    } else {
      ASSERT_FALSE(st.Ok());
      EXPECT_EQ(st.Err().Text(), c.error);
      // Checked before the dereference below; a stopped queue that could be asked must carry its
      // paper and cover.
      ASSERT_NE(base::As<printers::Status>(st.Err()), nullptr);
      EXPECT_EQ(*base::As<printers::Status>(st.Err()), c.want);
    }
  }

  fake::Queue broken = queueNamed("Receipts");
  // Here the queue opens but cannot be asked, so the error tells of the failed question and not of
  // a stopped queue.
  broken.printer_err = base::Error("access denied");
  auto spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{broken});
  EXPECT_EQ(quick(spool).Status(base::Context::Background()).Err().Text(),
            "print queue \"Receipts\" could not be asked: access denied");
  spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{});
  EXPECT_EQ(quick(spool).Status(base::Context::Background()).Err().Text(),
            "print queue \"Receipts\" could not be opened: this PC has no printer with that name");
}

TEST(SpoolerTest, AStatusQuestionThatHangsIsGivenUp) {
  fake::Queue q = queueNamed("Receipts");
  // Far longer than the 50 ms limit set below and than the 1 s bound on the call, so waiting for
  // the answer would fail the test.
  q.printer_delay = 2s;
  auto spool = std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{q});
  SpoolerOptions limited = quickOptions();
  limited.status_limit = 50ms;
  Spooler s = quick(spool, "Receipts", limited);
  const auto start = std::chrono::steady_clock::now();
  auto st = s.Status(base::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Text(), "print queue \"Receipts\" did not answer within 50ms");

  // The caller's own end cuts the wait too.
  auto ctx = base::Context::Background().WithTimeout(20ms);
  // This transport has the default limit of 10 s, so the 20 ms of the context end the wait. The
  // temporary transport is destroyed right after, perhaps before its question has finished; the
  // question holds its own copies of what it uses.
  st = quick(spool).Status(ctx);
  ASSERT_FALSE(st.Ok());
  // The cause has to stay recognisable, so that a caller can tell its own deadline from a queue
  // that did not answer.
  EXPECT_TRUE(base::Is(st.Err(), base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace quarnel::printers
