// The text of a send's result, a printer's health as JSON, and the classification of a send by the
// bytes written and its error.
#include "printers/health.h"

#include "base/time_text.h"

namespace quarnel::printers {

const char* String(Result r) {
  switch (r) {
    case Result::kSent:
      return "sent";
    case Result::kNothingSent:
      return "nothing sent";
    case Result::kPartlySent:
      return "partly sent";
  }
  return "sent";
}

void WriteHealth(base::JsonWriter& w, const Health& h) {
  w.BeginObject();
  w.Key("reach").String(h.reach);
  w.Key("status").BeginObject();
  w.Key("paper").String(h.status.paper);
  w.Key("cover").String(h.status.cover);
  w.EndObject();
  w.Key("checkedAt")
      .String(base::IsZero(h.checked_at) ? base::FormatRfc3339Utc(h.checked_at)
                                         : base::FormatRfc3339Local(h.checked_at));
  w.EndObject();
}

Result Classify(std::size_t written, const base::Status& err) {
  if (err.Ok()) return Result::kSent;
  return written == 0 ? Result::kNothingSent : Result::kPartlySent;
}

}  // namespace quarnel::printers
