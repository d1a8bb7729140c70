// How the states CUPS gives over IPP read as the spooler's status bits of winspool.h. This is
// the one place that decides it; the Linux spooler calls only these.
//
// Jobs: pending is waiting (no bit), pending-held paused, processing printing, processing-stopped
// printing but paused, canceled deleted, aborted an error, completed printed and complete; a job
// still being received is spooling (CUPS holds it meanwhile: not a pause). Printers: stopped is
// paused, not accepting jobs is not available, and the state reasons add paper, door, jam and
// offline bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::winspool {

// IPP's "job-state" values.
enum class IppJobState : int {
  kPending = 3,
  kHeld = 4,
  kProcessing = 5,
  kStopped = 6,
  kCanceled = 7,
  kAborted = 8,
  kCompleted = 9,
};

// IPP's "printer-state" values.
enum class IppPrinterState : int { kIdle = 3, kProcessing = 4, kStopped = 5 };

// The job status bits for a job's "job-state" and "job-state-reasons".
std::uint32_t jobStatusOf(int state, const std::vector<std::string>& reasons);

// Whether the job has ended (canceled, aborted or completed): CUPS keeps such a job in its
// history, where the Windows spooler drops it from the queue.
bool jobEnded(int state);

// The printer status bits for a queue's "printer-state", "printer-state-reasons" and
// "printer-is-accepting-jobs". A reason counts with or without its "-report", "-warning" or
// "-error" suffix.
std::uint32_t printerStatusOf(int state, const std::vector<std::string>& reasons,
                              bool accepting_jobs);

}  // namespace quarnel::winspool
