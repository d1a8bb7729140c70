// The server's refusal: its text and error, its code and message read from the body, and the wait
// its Retry-After asks for, bounded to a week.
#include "uplink/refused.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/json_read.h"
#include "base/time_text.h"
#include "base/trim_space.h"

namespace quarnel::uplink {
namespace {

// Kept in seconds, so that its count, 604800, compares directly with the number in a header.
constexpr std::chrono::seconds kMaxWait = std::chrono::hours(24 * 7);

}  // namespace

// The message appears only together with a code; without one, the text is the status alone, even
// if a message was read.
std::string Refused::Text() const {
  if (!code.empty()) return fmt::format("the API answered {} {}: {}", status, code, message);
  return fmt::format("the API answered {}", status);
}

// The error carries this object as its payload, so a caller gets status, code and wait back
// without parsing the text.
base::Error Refused::AsError() const { return base::Error::WithPayload(Text(), *this); }

Refused readRefusal(int status, std::string body, std::string_view retry_after_header,
                    base::WallTime now) {
  Refused r;
  r.status = status;
  if (auto value = base::ParseJson(body); value.Ok() && value->is_object()) {
    const auto& o = value->get_object();
    // Code and message are read independently: one that is missing or not a string stays empty and
    // does not affect the other.
    if (const auto* code = o.if_contains("error"); code != nullptr && code->is_string()) {
      r.code = std::string(code->get_string());
    }
    if (const auto* msg = o.if_contains("message"); msg != nullptr && msg->is_string()) {
      r.message = std::string(msg->get_string());
    }
  }
  r.retry_after = retryAfter(retry_after_header, now);
  // Moved only now, because the parsing above still reads it.
  r.body = std::move(body);
  return r;
}

base::Duration retryAfter(std::string_view header, base::WallTime now) {
  const std::string_view value = base::TrimSpace(header);
  if (value.empty()) return base::Duration(0);
  // A sign or a point makes the value no number, so "-5" and "1.5" fall through to the date
  // parser.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    for (char c : value) {
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently. With
      // 1844674407370955161 so far, a 5 still fits and gives exactly the maximum; a 6 lowers the
      // bound to 1844674407370955160 and ends here.
      if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return kMaxWait;  // does not fit in 64 bits
      }
      seconds = seconds * 10 + digit;
    }
    // Compared while unsigned, before the conversion to a signed count of seconds: 604799 passes
    // through, 604800 and above give the week.
    if (seconds >= static_cast<std::uint64_t>(kMaxWait.count())) return kMaxWait;
    return std::chrono::seconds(seconds);
  }
  auto date = base::ParseHttpDate(value);
  if (!date.Ok() || *date <= now) return base::Duration(0);
  // The explicit type lets the difference and the limit, which may differ in unit, be compared as
  // one.
  return std::min<base::Duration>(*date - now, kMaxWait);
}

}  // namespace quarnel::uplink
