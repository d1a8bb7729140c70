#include "control/guard.h"

#include <openssl/crypto.h>

namespace quarnel::control {

bool guardPasses(const http::Headers& headers, std::string_view token,
                 std::string_view listener_address) {
  const std::string& control = headers.Get(kControlHeader);
  if (control.empty()) return false;
  if (!token.empty() && (control.size() != token.size() ||
                         CRYPTO_memcmp(control.data(), token.data(), token.size()) != 0)) {
    return false;
  }
  if (!headers.Get("Origin").empty()) return false;
  return headers.Get("Host") == listener_address;
}

}  // namespace quarnel::control
