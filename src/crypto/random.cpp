// Random bytes from OpenSSL's generator, its failure an error value.
#include "crypto/random.h"

#include <openssl/rand.h>

#include <limits>

namespace quarnel::crypto {

base::Result<base::Bytes> RandomBytes(std::size_t n) {
  base::Bytes out(n);
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return base::Error("the random source failed");
  }
  return out;
}

}  // namespace quarnel::crypto
