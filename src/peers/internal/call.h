// What a call to a sibling answers when it is refused: an answer outside 200-299. Callers find
// it among a call's errors with `As<Refusal>`; its text is "the sibling answered <status>
// <code>: <message>".
//
// The mark of a call that failed after some of its request was written, on any connection
// the call used (a kept one that failed, then a fresh one), with no whole answer: the sibling
// may have read the request and acted on it. A success whose body cannot be read carries it
// too, since it tells nothing of what the sibling did. A call that failed before any byte went out
// (no address, dialling, the TLS handshake or the key check) carries no such mark. Callers find it
// with `As<NoAnswer>`; the error's text is its cause's.
//
// The mark of a call that a sibling turned away on a new connection before any answer (a reset,
// or an alert refusing this bridge's certificate) while no call of this bridge's to it was ever
// answered: the sibling has not got this bridge in its siblings list yet, as at a shop's start
// before its first sync gave it the list. Such a call says nothing of whether the sibling's calls
// work. Callers find it with `As<NotYetKnown>`; the error's text is its cause's.
#pragma once

#include <string>

#include "base/clock.h"

namespace quarnel::peers {

struct Refusal {
  int status = 0;
  std::string code;     // the answer's "error", empty when the body was not {error, message}
  std::string message;  // the answer's "message"
  // The answer's "held" is false: the sibling looked the key up and holds no ticket under it
  // for that printer. A sibling of an earlier build never says so.
  bool not_held = false;
  base::Duration retry_after{0};  // "Retry-After" in whole seconds, at most 300; zero when none
};

struct NoAnswer {};

struct NotYetKnown {};

}  // namespace quarnel::peers
