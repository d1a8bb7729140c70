// A printer's health as the bridge last saw it, and the classification of one send's result.
// Plain values; safe to copy between threads.
#pragma once

#include <cstddef>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace quarnel::printers {

// Reach: "reachable", "unreachable", "unknown".
using Reach = std::string;
inline constexpr char kReachable[] = "reachable";
inline constexpr char kUnreachable[] = "unreachable";

// Paper: "ok", "low", "out", "unknown".
using Paper = std::string;
inline constexpr char kPaperOK[] = "ok";
inline constexpr char kPaperLow[] = "low";
inline constexpr char kPaperOut[] = "out";

// Cover: "open", "closed", "unknown".
using Cover = std::string;
inline constexpr char kCoverOpen[] = "open";
inline constexpr char kCoverClosed[] = "closed";

// Reach, paper and cover all use this word for "not known".
inline constexpr char kUnknown[] = "unknown";

// The answer of a printer's status question (JSON "paper", "cover").
struct Status {
  Paper paper = kUnknown;
  Cover cover = kUnknown;
  bool operator==(const Status&) const = default;
};

// A printer's health (JSON "reach", "status", "checkedAt"). `checked_at` is when reach or status
// was last set; the zero time when never.
struct Health {
  Reach reach = kUnknown;
  Status status;
  base::WallTime checked_at = base::kZeroTime;
  bool operator==(const Health&) const = default;
};

// The health as JSON: {"reach", "status": {"paper", "cover"}, "checkedAt"}, the time in RFC 3339
// in the PC's local time with its offset (fractional seconds when there are any), the zero
// time as "0001-01-01T00:00:00Z".
void WriteHealth(base::JsonWriter& w, const Health& h);

// What one transport Send gives: the bytes that left the bridge, and an error. No error: the
// whole job went out; an error with 0 written: nothing reached the printer; an error with more:
// the job stopped part-way.
struct SendResult {
  std::size_t written = 0;
  base::Status err;
};

// The outcome of one send.
enum class Result { kSent, kNothingSent, kPartlySent };

// "sent", "nothing sent", "partly sent".
const char* String(Result r);

// No error: sent; an error with nothing written: nothing sent; else partly sent.
Result Classify(std::size_t written, const base::Status& err);
inline Result Classify(const SendResult& r) { return Classify(r.written, r.err); }

}  // namespace quarnel::printers
