// The tables that turn CUPS's job and printer states and state reasons into the spooler's status
// bits, and whether a job's state has ended.
#include "winspool/internal/ipp_states.h"

#include <string_view>

#include "winspool/winspool.h"

namespace quarnel::winspool {
namespace {

// Status words are built by joining two table lookups with OR: the bits of the one row for the
// state and those of the rows matching the reasons. A state or reason without a row adds no bits
// and is no error, so a value CUPS sends that the tables lack goes unreported. The tables are
// constant, so the functions share no changing state and need no order of calls.
struct StateBits {
  int state;
  std::uint32_t bits;
};

struct ReasonBits {
  std::string_view reason;
  std::uint32_t bits;
};

constexpr StateBits kJobStates[] = {
    {static_cast<int>(IppJobState::kPending), 0},
    {static_cast<int>(IppJobState::kHeld), kJobPaused},
    {static_cast<int>(IppJobState::kProcessing), kJobPrinting},
    {static_cast<int>(IppJobState::kStopped), kJobPrinting | kJobPaused},
    {static_cast<int>(IppJobState::kCanceled), kJobDeleted},
    {static_cast<int>(IppJobState::kAborted), kJobError},
    {static_cast<int>(IppJobState::kCompleted), kJobPrinted | kJobComplete},
};

constexpr ReasonBits kJobReasons[] = {
    {"job-incoming", kJobSpooling},
};

// Idle and processing have no row and so read as 0.
constexpr StateBits kPrinterStates[] = {
    {static_cast<int>(IppPrinterState::kStopped), kPrinterPaused},
};

// Several keywords may share a bit; since bits are joined with OR, "door-open" together with
// "cover-open" sets `kPrinterDoorOpen` just as one of them does.
constexpr ReasonBits kPrinterReasons[] = {
    {"paused", kPrinterPaused},
    {"media-empty", kPrinterPaperOut},
    {"media-needed", kPrinterPaperOut},
    {"media-jam", kPrinterPaperJam},
    {"input-tray-missing", kPrinterPaperProblem},
    {"door-open", kPrinterDoorOpen},
    {"cover-open", kPrinterDoorOpen},
    {"interlock-open", kPrinterDoorOpen},
    {"offline", kPrinterOffline},
    {"shutdown", kPrinterNotAvailable},
};

constexpr std::string_view kSeverities[] = {"-report", "-warning", "-error"};

// Cuts at most one suffix, so "media-empty-warning" becomes "media-empty" and the severity itself
// is lost. The result is a view into `reason`, whose text must outlive it.
std::string_view withoutSeverity(std::string_view reason) {
  for (std::string_view suffix : kSeverities) {
    if (reason.size() > suffix.size() && reason.ends_with(suffix)) {
      return reason.substr(0, reason.size() - suffix.size());
    }
  }
  return reason;
}

template <std::size_t N>
std::uint32_t stateBits(const StateBits (&table)[N], int state) {
  for (const StateBits& row : table) {
    if (row.state == state) return row.bits;
  }
  return 0;
}

template <std::size_t N>
std::uint32_t reasonBits(const ReasonBits (&table)[N], const std::vector<std::string>& reasons) {
  std::uint32_t bits = 0;
  for (const std::string& reason : reasons) {
    const std::string_view keyword = withoutSeverity(reason);
    for (const ReasonBits& row : table) {
      if (row.reason == keyword) bits |= row.bits;
    }
  }
  return bits;
}

}  // namespace

std::uint32_t jobStatusOf(int state, const std::vector<std::string>& reasons) {
  // Looked up before the state because the held case depends on it: held with "job-incoming"
  // returns `kJobSpooling` alone, while processing with the same reason gives `kJobPrinting |
  // kJobSpooling`.
  const std::uint32_t from_reasons = reasonBits(kJobReasons, reasons);
  // CUPS holds a job while its document is still coming in; that is spooling, not a pause.
  if (state == static_cast<int>(IppJobState::kHeld) && (from_reasons & kJobSpooling) != 0) {
    return from_reasons;
  }
  return stateBits(kJobStates, state) | from_reasons;
}

// A stopped job is not ended, although it is not printing either.
bool jobEnded(int state) {
  return state == static_cast<int>(IppJobState::kCanceled) ||
         state == static_cast<int>(IppJobState::kAborted) ||
         state == static_cast<int>(IppJobState::kCompleted);
}

std::uint32_t printerStatusOf(int state, const std::vector<std::string>& reasons,
                              bool accepting_jobs) {
  std::uint32_t bits = stateBits(kPrinterStates, state) | reasonBits(kPrinterReasons, reasons);
  // The "shutdown" reason sets this same bit, so the bit alone does not tell which of the two
  // caused it.
  if (!accepting_jobs) bits |= kPrinterNotAvailable;
  return bits;
}

}  // namespace quarnel::winspool
