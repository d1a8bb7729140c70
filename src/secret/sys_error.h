// Errors of system calls in the platform's words: "op path: reason", the reason in lower case.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::secret {

base::Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace quarnel::secret
