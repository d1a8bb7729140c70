/*
 * Makes P-256 keys, sends their public halves through the raw point form and checks that both
 * sides reach the same secret. A second test spoils a good point in one way at a time and expects
 * each to be refused.
 */
#include "crypto/p256.h"

#include <gtest/gtest.h>

#include "crypto/x509.h"

namespace quarnel::crypto {
namespace {

TEST(P256Test, BothSidesAgreeOnTheSecretThroughTheirRawPoints) {
  const KeyPtr own = NewP256Key().Value();
  const KeyPtr peer = NewP256Key().Value();
  const base::Bytes own_point = P256Point(own.get()).Value();
  const base::Bytes peer_point = P256Point(peer.get()).Value();
  ASSERT_EQ(own_point.size(), kP256PointSize);
  EXPECT_EQ(own_point[0], 4);
  const KeyPtr own_public = P256PublicKey(own_point).Value();
  const KeyPtr peer_public = P256PublicKey(peer_point).Value();
  EXPECT_EQ(P256Point(own_public.get()).Value(), own_point);

  const base::Result<base::Bytes> one = EcdhSecret(own.get(), peer_public.get());
  const base::Result<base::Bytes> other = EcdhSecret(peer.get(), own_public.get());
  ASSERT_TRUE(one.Ok() && other.Ok());
  EXPECT_EQ(one->size(), kEcdhSecretSize);
  EXPECT_EQ(*one, *other);
  // Agreeing with its own public key must give something else, so the peer's key does count.
  EXPECT_NE(*one, EcdhSecret(own.get(), own_public.get()).Value());
}

TEST(P256Test, APublicKeyIsOnlyAnUncompressedPointOnTheCurve) {
  const base::Bytes good = P256Point(NewP256Key().Value().get()).Value();
  base::Bytes off_curve = good;
  // Byte 64 is the last of y, so y moves by one while x stays.
  off_curve[64] ^= 1;
  base::Bytes compressed(good.begin(), good.begin() + 33);
  // The prefix is 2 for an even y and 3 for an odd one, so this is a proper compressed point,
  // refused for its form alone.
  compressed[0] = 2 + (good[64] & 1);
  base::Bytes other_prefix = good;
  other_prefix[0] = 6;
  const struct {
    const char* name;
    base::Bytes point;
  } cases[] = {
      {"off the curve", off_curve},
      {"compressed", compressed},
      {"a hybrid prefix", other_prefix},
      {"cut short", base::Bytes(good.begin(), good.end() - 1)},
      {"a byte more",
       [&] {
         base::Bytes longer = good;
         longer.push_back(0);
         return longer;
       }()},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(P256PublicKey(c.point).Ok()) << c.name;
}

}  // namespace
}  // namespace quarnel::crypto
