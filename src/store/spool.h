// The print spool's types and error values (the table print_job).
//
// Server jobs and the pages' tickets share the spool. A ticket is a row with `local` set,
// the key "local:" followed by the page's key, job id "local", sequence 0 and `reported`
// set (it is never reported to the server).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace quarnel::store {

// A server print job as offered.
struct Job {
  std::string key;  // the server's idempotency key
  std::string printer_id;
  std::string job_id;
  std::int64_t seq = 0;
  Bytes bytes;
};

enum class State {
  kSpooled,     // waiting to be printed
  kPrinting,    // being sent
  kPrinted,
  kFailed,
  kUncertain,   // sending stopped after some bytes were written
  kForwarding,  // a ticket being handed to the sibling that drives its printer
  kForwarded,   // a ticket that sibling has taken
};

// "spooled", "printing", ...: the text kept in the table.
std::string_view StateText(State state);

// A spooled job as read back.
struct Entry : Job {
  State state = State::kSpooled;
  std::string detail;
  bool retryable = false;
  bool reported = false;
  bool local = false;
  std::string forwarded_to;
  base::TimePoint received_at;
  base::TimePoint finished_at;  // the zero time while the job has not ended
};

// The spool's answer to an offered server job.
enum class Outcome : int { kAccepted = 0, kDuplicate = 1, kRequeued = 2, kSuppressed = 3 };

// "accepted", "duplicate", "requeued", "suppressed"; "Outcome(7)" for any other value.
std::string OutcomeText(Outcome outcome);

// The payload of Accept's refusals that no retry changes (a job without a key, printer id or
// job id; a job offered under a page's ticket's key): the server link refuses such a job.
struct UnusableJob {};

// "spool: job is not in the expected state", wrapped with the key: a guarded change found
// no row under the key in a state it starts from.
extern const base::Error ErrNotInState;
// "this key was used for a job on another printer"
extern const base::Error ErrKeyOtherPrinter;
// "the bridge holds as many of the pages' tickets as it takes" (500 waiting)
extern const base::Error ErrTooManyTickets;
// "this printer has as many of the pages' tickets waiting as it takes" (100 for one printer)
extern const base::Error ErrPrinterTicketsFull;

}  // namespace quarnel::store
