#include "winspool/internal/ipp_states.h"

#include <gtest/gtest.h>

#include "winspool/winspool.h"

namespace quarnel::winspool {
namespace {

struct JobCase {
  IppJobState state;
  std::vector<std::string> reasons;
  std::uint32_t status;
  bool ended;
};

TEST(IppStatesTest, JobStates) {
  const JobCase cases[] = {
      {IppJobState::kPending, {"none"}, 0, false},
      {IppJobState::kPending, {"job-incoming"}, kJobSpooling, false},
      {IppJobState::kHeld, {"job-hold-until-specified"}, kJobPaused, false},
      {IppJobState::kHeld, {"job-incoming"}, kJobSpooling, false},
      {IppJobState::kProcessing, {"job-printing"}, kJobPrinting, false},
      {IppJobState::kStopped, {"printer-stopped"}, kJobPrinting | kJobPaused, false},
      {IppJobState::kCanceled, {"job-canceled-by-user"}, kJobDeleted, true},
      {IppJobState::kAborted, {"aborted-by-system"}, kJobError, true},
      {IppJobState::kCompleted, {"job-completed-successfully"}, kJobPrinted | kJobComplete, true},
  };
  for (const JobCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(jobStatusOf(static_cast<int>(c.state), c.reasons), c.status);
    EXPECT_EQ(jobEnded(static_cast<int>(c.state)), c.ended);
  }
  // A state IPP does not define reads as waiting.
  EXPECT_EQ(jobStatusOf(0, {}), 0u);
}

struct PrinterCase {
  IppPrinterState state;
  std::vector<std::string> reasons;
  bool accepting;
  std::uint32_t status;
};

TEST(IppStatesTest, PrinterStates) {
  const PrinterCase cases[] = {
      {IppPrinterState::kIdle, {"none"}, true, 0},
      {IppPrinterState::kProcessing, {"connecting-to-device"}, true, 0},
      {IppPrinterState::kStopped, {"paused"}, true, kPrinterPaused},
      {IppPrinterState::kIdle, {}, false, kPrinterNotAvailable},
      {IppPrinterState::kIdle, {"media-empty-error"}, true, kPrinterPaperOut},
      {IppPrinterState::kIdle, {"media-needed-warning"}, true, kPrinterPaperOut},
      {IppPrinterState::kIdle, {"media-low-report"}, true, 0},
      {IppPrinterState::kIdle, {"media-jam-error"}, true, kPrinterPaperJam},
      {IppPrinterState::kIdle, {"input-tray-missing"}, true, kPrinterPaperProblem},
      {IppPrinterState::kIdle, {"door-open-error"}, true, kPrinterDoorOpen},
      {IppPrinterState::kIdle, {"cover-open-warning"}, true, kPrinterDoorOpen},
      {IppPrinterState::kIdle, {"interlock-open"}, true, kPrinterDoorOpen},
      {IppPrinterState::kIdle, {"offline-report"}, true, kPrinterOffline},
      {IppPrinterState::kIdle, {"shutdown"}, true, kPrinterNotAvailable},
      {IppPrinterState::kStopped,
       {"paused", "media-empty-error", "cover-open-error"},
       false,
       kPrinterPaused | kPrinterPaperOut | kPrinterDoorOpen | kPrinterNotAvailable},
      // A severity suffix alone is no keyword; a keyword is matched whole.
      {IppPrinterState::kIdle, {"-error", "media-empty-something"}, true, 0},
  };
  for (const PrinterCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reasons));
    EXPECT_EQ(printerStatusOf(static_cast<int>(c.state), c.reasons, c.accepting), c.status);
  }
}

}  // namespace
}  // namespace quarnel::winspool
