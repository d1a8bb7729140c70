// Errors of failed system calls: "what: reason", the reason being the system's text for an
// errno value in lower case ("open /var/lib/quarnel/bridge.db: permission denied").
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::base {

// The system's text for `err`, first letter in lower case, as error texts are written.
std::string SysReason(int err);

// "what: reason"; `what` names the call and what it touched ("mkdir /var/lib/quarnel").
Error SysError(std::string_view what, int err);

// The cause of a read, write or wait on a descriptor that ran into its deadline ("i/o
// timeout"); the one value every package's sockets and ports test with `Is`.
extern const Error ErrIOTimeout;

}  // namespace quarnel::base
