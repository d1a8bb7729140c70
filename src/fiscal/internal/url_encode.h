// The percent-encoding of the QR address's names and values.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::fiscal {

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case hex); a space as
// "%20", never "+".
// Appended to `out`.
void appendRawURLEncoded(std::string& out, std::string_view s);

}  // namespace quarnel::fiscal
