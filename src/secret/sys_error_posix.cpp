/*
 * Turns an errno value into one line such as "open /a/b: no such file or directory", with the
 * reason from the standard library's generic category.
 */
#include <cctype>
#include <system_error>

#include "secret/sys_error.h"

namespace quarnel::secret {

base::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty()) {
    // tolower is undefined for negative values, hence the unsigned char.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return base::Error(std::move(text));
}

}  // namespace quarnel::secret
