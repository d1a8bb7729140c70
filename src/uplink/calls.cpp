// The error an uplink call gets when the server refuses its session: a 503 "session_refused" with
// the server's message.
#include "uplink/internal/calls.h"

#include "uplink/refused.h"

namespace quarnel::uplink {

base::Error Calls::sessionRefused(const base::Error& unauthorized) {
  Refused refused;
  refused.status = 503;
  refused.code = "session_refused";
  refused.message = base::As<Refused>(unauthorized)->message;
  return refused.AsError();
}

}  // namespace quarnel::uplink
