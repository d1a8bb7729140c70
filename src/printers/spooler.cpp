// The print-queue transport: a job sent as one RAW document, followed in the spooler's queue until
// it is printed or leaves, taken back out when given up on, and the queue's status.
#include "printers/spooler.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/abandonable.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "printers/internal/spooler_words.h"

namespace quarnel::printers {
namespace {

using base::SteadyClock;
using winspool::ErrJobNotListed;

// Job status masks.
constexpr std::uint32_t kStartedBits =
    winspool::kJobPrinting | winspool::kJobPrinted | winspool::kJobRestart | winspool::kJobComplete;
// A job that shows one of these without a problem bit ends the following as printed. They are part
// of kStartedBits too, so a finished job also counts as started.
constexpr std::uint32_t kFinishedBits = winspool::kJobPrinted | winspool::kJobComplete;
constexpr std::uint32_t kProblemBits = winspool::kJobError | winspool::kJobOffline |
                                       winspool::kJobPaperOut | winspool::kJobBlockedDevq |
                                       winspool::kJobUserIntervention;
// Someone is removing the job. When a finished bit is set as well, `left` ignores the removal and
// treats the job as printed.
constexpr std::uint32_t kTakenOutBits = winspool::kJobDeleting | winspool::kJobDeleted;
// With one of these set, a job that still shows as printing makes no progress in `follow`, so the
// shorter `wait` limit runs against it.
constexpr std::uint32_t kStuckBits = kProblemBits | kTakenOutBits | winspool::kJobPaused;

// Largest single write. `Send` looks at its context between pieces, so this bounds how much is
// handed over after the context ends. A 70000-byte job goes as 65536 and then 4464 bytes.
constexpr std::size_t kPiece = 65536;

// Whether two texts are equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const base::DecodedRune ra = base::DecodeRune(a);
    const base::DecodedRune rb = base::DecodeRune(b);
    // Simple folding maps one code point to one code point, so the texts can be walked in step.
    // Their byte widths may still differ, which is why each side advances by its own width.
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  // The loop stops when either text runs out. Both must be used up, or "EPSON" would match "EPSON
  // TM".
  return a.empty() && b.empty();
}

// Tells a job that left the queue from a spooler that failed to answer. The two lead to quite
// different verdicts, so test this before treating a failed look as an error.
bool notListed(const base::Status& s) { return !s.Ok() && base::Is(s.Err(), ErrJobNotListed); }

// "<cause>; <detail>; what is on paper is unknown".
base::Error unknownOnPaper(const base::Error& cause, std::string_view detail) {
  return base::WrapText(cause,
                        fmt::format("{}; {}; what is on paper is unknown", cause.Text(), detail));
}

// "<cause>; <detail>".
base::Error andThen(const base::Error& cause, std::string_view detail) {
  return base::WrapText(cause, fmt::format("{}; {}", cause.Text(), detail));
}

// Opens the first queue the spooler lists whose name equals `queue` without regard to case, by
// its listed name.
base::Result<std::unique_ptr<SpoolerQueue>> openListed(PrintSpooler& spool,
                                                       const std::string& queue) {
  auto names = spool.Names();
  if (!names.Ok()) return base::Wrap(names.Err(), "the printers of this PC could not be listed");
  for (const std::string& name : *names) {
    // The first match decides, and the queue is opened by the spooler's own spelling rather than
    // the configured one.
    if (equalFold(name, queue)) return spool.Open(name);
  }
  return base::Error("this PC has no printer with that name");
}

// Closes the queue on every way out.
struct Closing {
  // A reference, so the queue must outlive this guard. Declare the guard after the owner of the
  // queue: locals are destroyed in reverse order, and Close then runs first.
  SpoolerQueue& queue;
  ~Closing() { (void)queue.Close(); }
};

}  // namespace

// What the Spooler knows of the one job it is sending.
struct Spooler::JobWatch {
  std::string document;
  // Zero makes the first successful look leave a trace line even if the job equals a default one.
  int looks = 0;           // successful looks
  winspool::Job last;      // the last successful look
  // Never goes back to false. `Send` also sets it for a direct queue, where no look need have
  // shown the start.
  bool started = false;    // the spooler has begun sending the job to the printer
  bool described = false;  // the spooler once described the job only by a text
  // Feeds the verdict when the job vanishes: an empty reason means nothing was known to hold it,
  // so leaving the queue is taken as printing.
  std::string reason;      // why the job was held at the last look; empty once started
};

// One Send after its document was started: the handle, the job and its watch.
struct Spooler::SendRun {
  const Spooler& sp;
  const SendContext& ctx;
  SpoolerQueue& q;
  std::uint32_t id;
  JobWatch w;
  // Set when writing broke off, because the document is then still open. After `Send` has called
  // End itself it stays empty, so End is not called twice.
  std::function<void()> end;  // the end step of a take-back; empty when none

  std::string queueText() const { return base::Quote(sp.queue_); }

  // Takes one look at the job and folds it into the watch. A failed look returns before touching
  // `w`, so the verdicts that follow rest on the last successful look.
  base::Status look() {
    auto job = q.Job(id);
    if (!job.Ok()) return job.Err();
    // The spooler may give a job's number to a later job. A different document name therefore
    // counts as our job having left, and wrapping ErrJobNotListed lets `notListed` recognise it.
    if (job->document != w.document) {
      return base::WrapText(ErrJobNotListed,
                            fmt::format("{}: its number now belongs to the document {}",
                                        ErrJobNotListed.Text(), base::Quote(job->document)));
    }
    // Printed pages prove a start even when no status bit shows it.
    const bool started_now = (job->status & kStartedBits) != 0 || job->pages_printed > 0;
    std::string reason;
    if (!started_now) {
      // The nearest cause wins: the job's own pause, then the jobs ahead, then the state of the
      // queue. Position 3 gives "2 other jobs". If the queue cannot be asked, the reason stays
      // empty.
      if ((job->status & winspool::kJobPaused) != 0) {
        reason = "the job was paused";
      } else if (job->position > 1) {
        reason = fmt::format("{} other jobs were ahead of it", job->position - 1);
      } else if (auto printer = q.Printer(); printer.Ok()) {
        reason = queueHoldingText(*printer);
      }
    }
    // This compares with the previous look, so it has to run before `w` is updated below. A job
    // that does not change adds no line at each poll.
    if (sp.hooks_.trace && (w.looks == 0 || *job != w.last || reason != w.reason)) {
      std::string line = fmt::format("job {}: {} [status 0x{:04X}, position {}]", id,
                                     jobWords(*job), job->status, job->position);
      if (!reason.empty()) line += "; " + reason;
      sp.hooks_.trace(line);
    }
    ++w.looks;
    w.last = *job;
    w.started = w.started || started_now;
    // Status 0 with a text leaves open whether sending has begun. Once seen, it rules out the
    // claim that nothing was sent.
    w.described = w.described || (job->status == 0 && !job->text.empty());
    w.reason = started_now ? "" : reason;
    return base::OkStatus();
  }

  // Where a take-back deletes the job, this comes after the attempt, so that the document is not
  // completed while its job has yet to be deleted.
  void runEnd() {
    if (end) end();
  }

  // Waits poll_every, or until the context ends or (when `watch_stop`) the stop signal fires.
  void pause(const std::optional<base::Context>& stopping, bool watch_stop) {
    // Declared before `on_stop` and so destroyed after it: the callback writes into this struct by
    // reference.
    struct Stop {
      base::Mutex mu;
      std::condition_variable_any cv;
      bool seen GUARDED_BY(mu) = false;
    } stop;
    base::CancelCallback on_stop;
    // `follow` passes false once it has seen the stop. A job that is still printing is then polled
    // at the usual interval instead of being woken by a signal already dealt with.
    if (watch_stop && stopping) {
      on_stop = stopping->OnCancel([&] {
        {
          // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
          // check of `seen` and its going to sleep.
          base::MutexLock lock(stop.mu);
          stop.seen = true;
        }
        stop.cv.notify_all();
      });
    }
    base::MutexLock lock(stop.mu);
    ctx.WaitFor(lock, stop.cv, sp.options_.poll_every,
                [&]() REQUIRES(stop.mu) { return stop.seen; });
  }

  // The verdict on a job that left the queue, by what was last seen of it; none: printed.
  static std::optional<std::string> left(const JobWatch& w) {
    const std::uint32_t status = w.last.status;
    // Problems come first and outweigh the finished bits: a job last seen as both printed and in
    // error does not count as printed.
    if ((status & kProblemBits) != 0) {
      return "the job left the queue after the spooler reported " + jobWords(w.last);
    }
    if ((status & kTakenOutBits) != 0 && (status & kFinishedBits) == 0) {
      return std::string("the job was taken out of the queue by someone else");
    }
    if (status == 0 && !w.last.text.empty()) {
      return "the job left the queue after the spooler described it only as " +
             base::Quote(w.last.text);
    }
    // A waiting job with nothing holding it may be printed entirely between two looks, so its
    // disappearance counts as success.
    if (w.started || w.reason.empty()) return std::nullopt;
    return "the job left the queue while " + w.reason;
  }

  // Turns a disappearance into a result. The full count goes with an error as well, since a count
  // above 0 tells the caller that paper may have been used.
  SendResult gone(const JobWatch& judged, std::size_t count) {
    if (sp.hooks_.trace) sp.hooks_.trace(fmt::format("job {}: no longer in the queue", id));
    const std::optional<std::string> verdict = left(judged);
    if (!verdict) return {count, base::OkStatus()};
    const base::Error why(*verdict);
    return {count,
            base::WrapText(why, fmt::format("print queue {}: {}; what is on paper is unknown",
                                            queueText(), why.Text()))};
  }

  SendResult follow(std::size_t count) {
    const auto start = SteadyClock::now();
    // `start` bounds the whole following by `printing_for`; `progress` moves forward with each
    // look at a job that prints without trouble, and `wait` is measured from it.
    auto progress = start;
    const std::optional<base::Context>& stopping = Stopping(ctx);
    bool stop_seen = false;
    base::Status last_look;
    std::string give_up;
    for (;;) {
      last_look = look();
      if (notListed(last_look)) return gone(w, count);
      // A finished bit beside a problem bit does not end the loop. The job is followed on until
      // the problem clears, the job leaves or a limit runs out.
      if (last_look.Ok() && (w.last.status & kFinishedBits) != 0 &&
          (w.last.status & kProblemBits) == 0) {
        return {count, base::OkStatus()};
      }
      const bool progressing = last_look.Ok() && (w.last.status & winspool::kJobPrinting) != 0 &&
                               (w.last.status & kStuckBits) == 0;
      const auto now = SteadyClock::now();
      if (progressing) progress = now;
      // Kept across rounds, so a job that is printing when the stop arrives may go on, and is
      // given up on at the first look that shows no progress.
      if (stopping && stopping->Done()) stop_seen = true;
      // The order picks the wording when several limits have passed. A failed look does not end
      // the loop by itself; the spooler has until one of these limits to answer again.
      if (ctx.Done()) {
        give_up = "the bridge could wait no longer";
      } else if (stop_seen && !progressing) {
        give_up = "the bridge is stopping";
      } else if (now - start >= sp.options_.printing_for) {
        give_up = "after " + base::DurationText(sp.options_.printing_for);
      } else if (now - progress >= sp.options_.wait) {
        give_up = "after " + base::DurationText(sp.options_.wait);
      }
      if (!give_up.empty()) break;
      pause(stopping, !stop_seen);
    }
    // Without a current look there is no telling whether the job started, so the take-back with
    // its finer verdicts is skipped. The job is still asked to be deleted, and that outcome is not
    // reported.
    if (!last_look.Ok()) {
      (void)q.DeleteJob(id);
      return {count, base::WrapText(last_look.Err(),
                                    fmt::format("print queue {}: the spooler stopped answering "
                                                "about the job: {}; what is on paper is unknown",
                                                queueText(), last_look.Err().Text()))};
    }
    return takeBack(
        count, true,
        base::Error(fmt::format("print queue {}: {} the job was still in the queue ({})",
                                queueText(), give_up, jobWords(w.last))));
  }

  // Withdraws the job and judges what may have been printed. `following` says that the document
  // was handed over whole; only then can a job that vanished have been printed properly.
  SendResult takeBack(std::size_t count, bool following, const base::Error& cause) {
    // The spooler took no byte, so nothing can be on paper and the cause alone is the answer.
    if (count == 0) {
      (void)q.DeleteJob(id);
      runEnd();
      return {0, cause};
    }
    std::string account;
    if (w.started) {
      account = "the spooler had started sending it";
    } else if (w.described) {
      account = fmt::format("the spooler described it only as {}, which may mean it was being sent",
                            base::Quote(w.last.text));
    } else {
      return takeBackHeld(count, following, cause);
    }
    const base::Status deleted = q.DeleteJob(id);
    runEnd();
    // The order of the conditions matters: `look` runs only after a failed deletion. If the job
    // has left by then, it is judged by the last successful look.
    if (!deleted.Ok() && following && notListed(look())) return gone(w, count);
    const std::string detail = deleted.Ok() ? account + ", so it was taken out"
                                            : fmt::format("{}, and it could not be taken out ({})",
                                                          account, deleted.Text());
    return {count, unknownOnPaper(cause, detail)};
  }

  // Takes back a job that the spooler had not been seen to start.
  SendResult takeBackHeld(std::size_t count, bool following, const base::Error& cause) {
    // Pause first, look second. A job seen as not started after a successful pause is held, and
    // that is what allows the later answers to report 0 bytes.
    const base::Status paused = q.PauseJob(id);
    const JobWatch before = w;
    const base::Status seen = look();
    if (notListed(seen)) {
      runEnd();
      if (following) return gone(before, count);
      return {count, unknownOnPaper(cause, "it left the queue before its document was whole")};
    }
    if (!seen.Ok()) {
      (void)q.DeleteJob(id);
      runEnd();
      return {count,
              unknownOnPaper(
                  cause, fmt::format("the spooler stopped answering about it ({})", seen.Text()))};
    }
    // The job began between the last look of the caller and the pause, so the pause came too late
    // to prove anything.
    if (w.started || w.described) {
      (void)q.DeleteJob(id);
      runEnd();
      return {count, unknownOnPaper(cause,
                                    "the spooler started sending it in the moment it was to be "
                                    "taken out")};
    }
    // Checked only after the look, because a job that left or started gives a more exact answer
    // than the failed pause. Without the hold, the job may start at any moment before the
    // deletion.
    if (!paused.Ok()) {
      (void)q.DeleteJob(id);
      runEnd();
      return {count, unknownOnPaper(cause, fmt::format("it could not be held in the queue ({}), so "
                                                       "the spooler may have picked it while it "
                                                       "was taken out",
                                                       paused.Text()))};
    }
    const base::Status deleted = q.DeleteJob(id);
    runEnd();
    if (!deleted.Ok()) {
      // Held and then gone without our deletion: someone else removed it, and as it was paused
      // nothing was sent.
      if (notListed(look())) {
        return {0, andThen(cause,
                           "it was held before the spooler started sending it, and someone "
                           "else took it out: nothing was sent")};
      }
      // Nothing was printed yet, but the count is not 0: the job can still print later, and a
      // caller that sent it again could get it twice.
      return {count,
              andThen(cause, fmt::format("it was held before the spooler started sending it, and "
                                         "could not be taken out ({}): it is left paused in the "
                                         "queue, and prints if someone resumes it",
                                         deleted.Text()))};
    }
    // An accepted deletion may take a while to show. The loop watches for up to `confirm_for`
    // until the job is no longer listed.
    const auto until = SteadyClock::now() + sp.options_.confirm_for;
    for (;;) {
      const base::Status confirm = look();
      if (notListed(confirm)) {
        return {0, andThen(cause,
                           "the spooler had not started sending it, and it was taken out: "
                           "nothing was sent")};
      }
      // A failed look is passed over here and tried again until the time is up.
      if (confirm.Ok() && (w.started || w.described)) {
        return {count,
                unknownOnPaper(cause, "the spooler shows it as started although it was held")};
      }
      if (SteadyClock::now() >= until) {
        // Uses the last successful look. A job marked as being deleted was held before it started,
        // so it counts as not sent even while it is still listed.
        if ((w.last.status & kTakenOutBits) != 0) {
          return {0, andThen(cause,
                             "the spooler had not started sending it, and it is being taken "
                             "out: nothing was sent")};
        }
        return {count, andThen(cause,
                               "the spooler accepted taking it out and still lists it: it is "
                               "left paused in the queue, and prints if someone resumes it")};
      }
      // A plain sleep rather than `pause`: the confirmation runs its course even when the context
      // has already ended.
      std::this_thread::sleep_for(sp.options_.poll_every);
    }
  }
};

Spooler::Spooler(std::string queue, std::shared_ptr<PrintSpooler> spool, SpoolerOptions options,
                 SpoolerHooks hooks)
    : queue_(std::move(queue)),
      spool_(std::move(spool)),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {}

std::optional<base::Duration> Spooler::SendTimeout() const {
  // With the defaults 120 + 2 + 15 = 137 s. The limits of `follow` and of the confirmation thus
  // run out before this one, provided the other steps take less than 15 s.
  return options_.printing_for + options_.confirm_for + std::chrono::seconds(15);
}

SendResult Spooler::Send(const SendContext& ctx, const Bytes& bytes) {
  const std::string quoted = base::Quote(queue_);
  auto opened = openListed(*spool_, queue_);
  if (!opened.Ok()) {
    return {0, base::Wrap(opened.Err(), fmt::format("print queue {} could not be opened", quoted))};
  }
  SpoolerQueue& q = **opened;
  Closing closing{q};
  // Tested after opening, so an empty job to an unknown queue still fails, while a known queue
  // gets no empty document.
  if (bytes.empty()) return {0, base::OkStatus()};

  auto printer = q.Printer();
  // A direct queue sends to the printer while the job is being written. When the queue cannot be
  // asked, it is taken for direct, so that a broken-off job is not wrongly reported as unsent.
  const bool direct = !printer.Ok() || (printer->attributes & winspool::kAttributeDirect) != 0;
  std::string document = "Quarnel";
  if (!JobName(ctx).empty()) document += " " + JobName(ctx);

  auto id = q.StartRaw(document);
  if (!id.Ok()) {
    return {
        0, base::Wrap(id.Err(), fmt::format("print queue {} did not take a new document", quoted))};
  }
  SendRun run{*this, ctx, q, *id, {}, {}};
  // Must be set before the first look, which compares the job's document with this name.
  run.w.document = document;
  // The job is looked at before a byte is written. If it cannot be followed, it can still be
  // dropped with nothing sent.
  const base::Status first = run.look();
  if (!first.Ok()) {
    (void)q.DeleteJob(*id);
    (void)q.End();
    return {0, base::Wrap(first.Err(), fmt::format("print queue {}: the new job {} cannot be "
                                                   "followed, so it was not sent",
                                                   quoted, *id))};
  }

  std::size_t written = 0;
  base::Status stop;
  while (written < bytes.size()) {
    if (ctx.Done()) {
      stop = ctx.Err();
      break;
    }
    const std::size_t n = std::min(kPiece, bytes.size() - written);
    std::size_t taken = 0;
    const base::Status wrote = q.Write(bytes.data() + written, n, taken);
    // Added before the error is examined, since a failed write may have taken part of the piece.
    written += taken;
    if (!wrote.Ok()) {
      stop = wrote;
      break;
    }
    // Success with no bytes taken would otherwise repeat the same write forever.
    if (taken == 0) {
      stop = base::Error("the spooler took no bytes");
      break;
    }
  }
  // From here on a take-back reports the paper as unknown, even if no look ever showed the job as
  // started.
  if (direct && written > 0) run.w.started = true;
  if (!stop.Ok()) {
    run.end = [&q] { (void)q.End(); };
    return run.takeBack(written, false,
                        base::Wrap(stop.Err(), fmt::format("print queue {} stopped taking the job "
                                                           "after {} of {} bytes",
                                                           quoted, written, bytes.size())));
  }
  const base::Status ended = q.End();
  if (!ended.Ok()) {
    // `run.end` is left empty because End has just been tried. The job is withdrawn as not whole,
    // hence `following` is false.
    return run.takeBack(written, false,
                        base::Wrap(ended.Err(), fmt::format("print queue {} did not take the end "
                                                            "of the job",
                                                            quoted)));
  }
  return run.follow(bytes.size());
}

namespace {

// Owns the opened queue through its by-value parameter, which outlives the local guard that closes
// it.
base::Result<printers::Status> askQueue(base::Result<std::unique_ptr<SpoolerQueue>> opened,
                                        const std::string& quoted) {
  if (!opened.Ok()) {
    return base::Wrap(opened.Err(), fmt::format("print queue {} could not be opened", quoted));
  }
  SpoolerQueue& q = **opened;
  Closing closing{q};
  auto printer = q.Printer();
  if (!printer.Ok()) {
    return base::Wrap(printer.Err(), fmt::format("print queue {} could not be asked", quoted));
  }
  printers::Status status;
  if ((printer->status & winspool::kPrinterPaperOut) != 0) status.paper = kPaperOut;
  if ((printer->status & winspool::kPrinterDoorOpen) != 0) status.cover = kCoverOpen;
  const std::string why = queueStoppedText(*printer);
  if (!why.empty()) {
    // Paper and cover travel with the error, so the caller can still show them for a stopped
    // queue.
    return base::Error::WithPayload(fmt::format("print queue {}: {}", quoted, why), status);
  }
  return status;
}

}  // namespace

base::Result<printers::Status> Spooler::Status(const base::Context& ctx) {
  const std::string quoted = base::Quote(queue_);
  // The question owns what it touches, so that it may outlive this call when the spooler hangs;
  // it closes the queue it opened itself.
  auto answer = base::RunAbandonable<base::Result<printers::Status>>(
      ctx, SteadyClock::now() + options_.status_limit, [spool = spool_, queue = queue_, quoted] {
        // Listing and opening happen inside the task too, so a hang in either falls under the same
        // time limit as the question itself.
        return askQueue(openListed(*spool, queue), quoted);
      });
  if (answer) return *std::move(answer);
  // No answer came. An ended context is reported by its own cause, which callers can test for;
  // otherwise the time limit was what ran out.
  if (ctx.Done()) {
    return base::Wrap(ctx.Cause(), fmt::format("print queue {} could not be asked", quoted));
  }
  return base::Error(fmt::format("print queue {} did not answer within {}", quoted,
                                 base::DurationText(options_.status_limit)));
}

}  // namespace quarnel::printers
