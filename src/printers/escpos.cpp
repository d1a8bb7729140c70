// The ESC/POS real-time status exchange: the offline cause and paper sensor asked, and the cover
// and paper states read from the answers.
#include "printers/internal/escpos.h"

namespace quarnel::printers {

Status realTimeStatus(const AskFn& ask) {
  Status st;
  std::optional<std::uint8_t> cause = ask(kAskOfflineCause);
  if (!cause) return st;
  st.cover = (*cause & kCoverOpenBit) ? kCoverOpen : kCoverClosed;
  std::optional<std::uint8_t> sensor = ask(kAskPaperSensor);
  if (!sensor) {
    st.paper = (*cause & kPaperEndStopBit) ? kPaperOut : kUnknown;
  } else if (*sensor & kPaperEndBits) {
    st.paper = kPaperOut;
  } else if (*sensor & kPaperNearEndBits) {
    st.paper = kPaperLow;
  } else {
    st.paper = kPaperOK;
  }
  return st;
}

}  // namespace quarnel::printers
