// The system's text for an errno value in lower case, and the errors built from it.
#include "base/sys_error.h"

#include <cctype>
#include <system_error>

namespace quarnel::base {

const Error ErrIOTimeout("i/o timeout");

std::string SysReason(int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error SysError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += SysReason(err);
  return Error(std::move(text));
}

}  // namespace quarnel::base
