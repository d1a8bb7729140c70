// The server's refusal: an answer whose status is not between 200 and 299.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::uplink {

// The payload of the error every API call gives for such an answer; callers find it anywhere
// in an error's chain with `base::As<Refused>` and branch on `status` and `code`.
struct Refused {
  int status = 0;
  std::string code;               // the answer's JSON "error"; empty when not the error object
  std::string message;            // the answer's JSON "message"; empty likewise
  base::Duration retry_after{0};  // from "Retry-After"; zero when absent or unusable
  std::string body;               // the answer's body as read (at most 32 MiB)

  // "the API answered %d %s: %s" (status, code, message) when there is a code, else
  // "the API answered %d".
  std::string Text() const;
  base::Error AsError() const;
};

// The answer's refusal: `code` and `message` from the body when it is a JSON object,
// `retry_after` from the header at `now`.
Refused readRefusal(int status, std::string body, std::string_view retry_after_header,
                    base::WallTime now);

// The wait a "Retry-After" asks for at `now`: whole seconds, or an HTTP date in one of RFC
// 9110's three forms; at most 7 days; zero when empty, unusable or not in the future.
base::Duration retryAfter(std::string_view header, base::WallTime now);

}  // namespace quarnel::uplink
