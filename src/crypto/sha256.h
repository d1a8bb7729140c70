// SHA-256 of a text, whole or in pieces, from any thread, for every package.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"
#include "crypto/handles.h"

namespace quarnel::crypto {

inline constexpr std::size_t kSha256Size = 32;

using Sha256Digest = std::array<unsigned char, kSha256Size>;

Sha256Digest Sha256(std::string_view text);

// The SHA-256 of a text given in pieces as they arrive (a download as it is written). One
// thread at a time uses one.
class Sha256Stream {
 public:
  // A stream that has taken nothing yet; an error when OpenSSL cannot start one.
  static base::Result<Sha256Stream> Begin();

  void Add(std::string_view piece);
  // The digest of every piece added; the stream takes no more after it.
  Sha256Digest Finish();

 private:
  explicit Sha256Stream(DigestPtr md) : md_(std::move(md)) {}
  DigestPtr md_;
};

}  // namespace quarnel::crypto
