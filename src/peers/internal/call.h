// What a call to a sibling answers when it is refused: an answer outside 200-299. Callers find
// it among a call's errors with `As<Refusal>`; its text is "the sibling answered <status>
// <code>: <message>".
#pragma once

#include <string>

#include "base/clock.h"

namespace quarnel::peers {

struct Refusal {
  int status = 0;
  std::string code;     // the answer's "error", empty when the body was not {error, message}
  std::string message;  // the answer's "message"
  base::Duration retry_after{0};  // "Retry-After" in whole seconds, at most 300; zero when none
};

}  // namespace quarnel::peers
