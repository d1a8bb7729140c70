#include "printers/health.h"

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

Result Classify(std::size_t written, const base::Status& err) {
  if (err.Ok()) return Result::kSent;
  return written == 0 ? Result::kNothingSent : Result::kPartlySent;
}

}  // namespace quarnel::printers
