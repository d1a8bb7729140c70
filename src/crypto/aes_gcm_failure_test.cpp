// OpenSSL failing on its own while a box is opened, after it deciphered the box: a fault that no
// input provokes, put in by this program standing in for OpenSSL's tag setting (the other
// calls go on to OpenSSL). It also watches where OpenSSL deciphers to and what is wiped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/testing/hex.h"

namespace {

using Span = std::pair<std::uintptr_t, std::size_t>;  // an address and a length

struct OpenSslWatch {
  bool fail_tag = false;
  std::vector<Span> deciphered;
  std::vector<Span> wiped;
};
OpenSslWatch* watch = nullptr;  // set by the one test that watches

template <typename F>
F openSsl(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  static const auto real =
      openSsl<int (*)(EVP_CIPHER_CTX*, int, int, void*)>("EVP_CIPHER_CTX_ctrl");
  if (watch != nullptr && watch->fail_tag && type == EVP_CTRL_GCM_SET_TAG) return 0;
  return real(ctx, type, arg, ptr);
}

extern "C" int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                                 const unsigned char* in, int inl) {
  static const auto real =
      openSsl<int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int)>(
          "EVP_DecryptUpdate");
  const int done = real(ctx, out, outl, in, inl);
  if (watch != nullptr && out != nullptr && done == 1 && *outl > 0) {
    watch->deciphered.emplace_back(reinterpret_cast<std::uintptr_t>(out),
                                   static_cast<std::size_t>(*outl));
  }
  return done;
}

extern "C" void OPENSSL_cleanse(void* ptr, size_t len) {
  static const auto real = openSsl<void (*)(void*, size_t)>("OPENSSL_cleanse");
  if (watch != nullptr) watch->wiped.emplace_back(reinterpret_cast<std::uintptr_t>(ptr), len);
  real(ptr, len);
}

namespace quarnel::crypto {
namespace {

// Whether every deciphered byte lies in bytes wiped afterwards.
bool allWiped(const OpenSslWatch& w) {
  for (const auto& [at, n] : w.deciphered) {
    bool covered = false;
    for (const auto& [from, m] : w.wiped) covered = covered || (from <= at && at + n <= from + m);
    if (!covered) return false;
  }
  return true;
}

TEST(AesGcmFailureTest, WhatWasDecipheredIsWipedOnEveryFailure) {
  const base::Bytes key(kAesGcmKeySize, 7);
  const base::Bytes nonce(kAesGcmNonceSize, 9);
  base::Result<base::Bytes> sealed =
      SealAesGcm(key, nonce, testing::BytesOf("a ticket of the kitchen"));
  ASSERT_TRUE(sealed.Ok()) << sealed.Err().Text();
  base::Bytes forged = *sealed;
  forged.back() ^= 1;
  const struct {
    const char* name;
    bool fail_tag;
    const base::Bytes& box;
    const char* error;  // empty: the box does not open
  } cases[] = {
      {"OpenSSL fails after deciphering", true, *sealed, "the cipher failed"},
      {"the tag does not match", false, forged, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSslWatch w;
    w.fail_tag = c.fail_tag;
    watch = &w;
    const base::Result<std::optional<base::Bytes>> opened = OpenAesGcm(key, nonce, c.box);
    watch = nullptr;
    if (*c.error != '\0') {
      EXPECT_EQ(opened.AsStatus().Text(), c.error);
    } else {
      ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
      EXPECT_FALSE(opened->has_value());
    }
    ASSERT_FALSE(w.deciphered.empty());
    EXPECT_TRUE(allWiped(w));
  }
}

}  // namespace
}  // namespace quarnel::crypto
