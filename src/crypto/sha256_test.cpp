#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "crypto/sha1.h"
#include "crypto/testing/hex.h"

namespace quarnel::crypto {
namespace {

using base::HexEncode;

// The known answers of FIPS 180-2, whole and in pieces: a stream cut anywhere, and in pieces of
// any size, gives the one-shot digest.
TEST(Sha256Test, TheStreamGivesTheOneShotDigestWhereverItIsCut) {
  const struct {
    const char* name;
    std::string text;
    const char* digest_hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(Sha256(c.text)), c.digest_hex);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64},
                                    std::size_t{65}, std::size_t{4096}, c.text.size() + 1}) {
      if (c.text.size() > 100000 && piece < 64) continue;  // the million by bytes takes long
      base::Result<Sha256Stream> stream = Sha256Stream::Begin();
      ASSERT_TRUE(stream.Ok());
      stream->Add("");  // an empty piece changes nothing
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        stream->Add(std::string_view(c.text).substr(at, piece));
      }
      EXPECT_EQ(HexEncode(stream->Finish()), c.digest_hex) << "pieces of " << piece;
    }
  }
}

TEST(Sha1Test, GivesTheKnownAnswer) {
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace quarnel::crypto
