#include "printers/escpos.h"

namespace quarnel::printers {

Status realTimeStatus(const AskFn& ask) {
  Status st;
  std::optional<std::uint8_t> cause = ask(kAskOfflineCause);
  if (!cause) return st;
  st.cover = (*cause & 0x04) ? kCoverOpen : kCoverClosed;
  std::optional<std::uint8_t> sensor = ask(kAskPaperSensor);
  if (!sensor) {
    st.paper = (*cause & 0x20) ? kPaperOut : kUnknown;
  } else if (*sensor & 0x60) {
    st.paper = kPaperOut;
  } else if (*sensor & 0x0C) {
    st.paper = kPaperLow;
  } else {
    st.paper = kPaperOK;
  }
  return st;
}

}  // namespace quarnel::printers
