// The text of the front handler's information page and the host it links to. Internal to the
// package; pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::lan {

// The information page's HTML for the bridge `name` (already trimmed; may be empty) and its
// secure address ("" when there is none). The values are escaped for HTML first, then every
// placeholder of the template is replaced in one pass, so a value that holds a placeholder
// stays as it is.
std::string phonePage(std::string_view name, std::string_view secure);

// The host of a Host header without its port: "192.168.1.20:47611" gives "192.168.1.20",
// "[fd00::1]:47611" gives "fd00::1"; a text without a port loses one leading "[" and one
// trailing "]".
std::string hostOnly(std::string_view host);

}  // namespace quarnel::lan
