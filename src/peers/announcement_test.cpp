/*
 * Checks the announcement from signing to reading back, with no socket and no real clock. The
 * fixture signs one good announcement and encodes it; the tests then alter the struct to break its
 * signature, or the JSON text to trip a single check of the reader. Reading and verifying are
 * tested apart, since the reader does not look at the signature's validity: an altered datagram
 * can still be read. The clock tests move the reader's time and leave the datagram as it is.
 */
#include "peers/announcement.h"

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "crypto/ed25519.h"
#include "peers/internal/reading.h"
#include "peers/testing/peers.h"

namespace quarnel::peers {
namespace {

// A whole second, so formatting the time without a fraction loses nothing and the differences
// below come out exact.
const base::WallTime kNow = base::FromUnixMillis(1'790'000'000'000);

// Changes the first match only. The expectation guards against a case that silently tests an
// unaltered datagram after the JSON form changes.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The members are initialised in the order declared, and each needs the one before: the key signs
// good_, which is encoded into text_. Every test gets a new key, so the signature differs between
// runs but its length does not.
class AnnouncementTest : public ::testing::Test {
 protected:
  testing::TestKey key_ = testing::NewKey();
  Announcement good_ = *Announce(key_.key, "bridge-a", kNow, 42, 47613,
                                 {"192.168.1.20", "10.0.0.2"}, 7);
  std::string text_ = EncodeAnnouncement(good_);
};

TEST_F(AnnouncementTest, SignedTextAndJsonForm) {
  EXPECT_EQ(AnnounceText("b", "2026-01-02T03:04:05Z", 9, 47613, {"10.0.0.1", "10.0.0.2"}, 3),
            "quarnel-peer-announce-v01\nb\n2026-01-02T03:04:05Z\n9\n47613\n10.0.0.1,10.0.0.2\n3");
  EXPECT_EQ(AnnounceText("b", "t", 1, 2, {}, 0), "quarnel-peer-announce-v01\nb\nt\n1\n2\n\n0");
  EXPECT_EQ(good_.at.size(), 20u);
  // 64 bytes make 22 groups of four Base64 characters, padding included.
  EXPECT_EQ(good_.signature.size(), 88u);
  EXPECT_EQ(text_.rfind(R"({"v":1,"bridgeId":"bridge-a","at":")", 0), 0u) << text_;
  auto read = readAnnouncement(text_, kNow);
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(read->announcement, good_);
  crypto::PublicKey raw{};
  // The second half of the 64-byte pairing key is its public key.
  std::copy(key_.key.begin() + 32, key_.key.end(), raw.begin());
  auto pub = crypto::Ed25519PublicKey(raw);
  ASSERT_TRUE(pub.Ok());
  EXPECT_TRUE(verifyAnnouncement(good_, pub->get()));
  // Cutting four characters leaves valid Base64 of 61 bytes, so that case reaches the signature
  // check instead of failing to decode.
  for (auto mutate : std::vector<std::function<void(Announcement&)>>{
           [](Announcement& a) { a.seq++; }, [](Announcement& a) { a.rev++; },
           [](Announcement& a) { a.addresses.pop_back(); },
           [](Announcement& a) { a.signature = a.signature.substr(4); }}) {
    Announcement a = good_;
    mutate(a);
    EXPECT_FALSE(verifyAnnouncement(a, pub->get()));
  }
  auto stranger = crypto::Ed25519PublicKey([] {
    const testing::TestKey other = testing::NewKey();
    crypto::PublicKey k{};
    std::copy(other.key.begin() + 32, other.key.end(), k.begin());
    return k;
  }());
  EXPECT_FALSE(verifyAnnouncement(good_, stranger->get()));
}

TEST_F(AnnouncementTest, EachCheckRefusesItsMutation) {
  // The extra member costs 9 characters besides its filling, which brings the datagram to exactly
  // 1200 bytes, the largest size accepted.
  const std::string padded = replace(text_, R"("v":1,)", R"("v":1,"pad":")" +
                                                             std::string(1200 - text_.size() - 9, 'x') + R"(",)");
  ASSERT_EQ(padded.size(), 1200u);
  EXPECT_TRUE(readAnnouncement(padded, kNow).Ok());
  const std::string at = good_.at;
  struct Case {
    std::string datagram;
    std::string error;
  };
  // Each case crosses one limit: one more x makes 1201 bytes, seven added addresses make 9, and 41
  // characters before the 88 of the signature make 129. The last time is valid RFC 3339 but 32
  // characters long.
  const std::vector<Case> cases = {
      {replace(padded, "x\"", "xx\""), "too large"},
      {"[1]", "not an announcement"},
      {"{\"v\":1", "not an announcement"},
      {replace(text_, "\"seq\":42", "\"seq\":-1"), "not an announcement"},
      {replace(text_, "\"seq\":42", "\"seq\":\"42\""), "not an announcement"},
      {replace(text_, R"("v":1)", R"("v":2)"), "not version 1"},
      {replace(text_, R"("bridgeId":"bridge-a")", R"("bridgeId":"")"), "no bridge id"},
      {replace(text_, R"("bridgeId":"bridge-a")", "\"bridgeId\":\"" + std::string(65, 'b') + "\""),
       "no bridge id"},
      {replace(text_, "47613", "0"), "no peer port"},
      {replace(text_, "47613", "65536"), "no peer port"},
      {replace(text_, R"("10.0.0.2")", R"("10.0.0.2","10.0.0.3","10.0.0.4","10.0.0.5","10.0.0.6","10.0.0.7","10.0.0.8","10.0.0.9")"),
       "too many addresses"},
      {replace(text_, R"("rev":7)", R"("rev":-7)"), "not an announcement"},
      {replace(text_, R"("signature":")", "\"signature\":\"" + std::string(41, 'A')), "not an announcement"},
      {replace(text_, "10.0.0.2", "10.0.0.02"), "an address that is not IPv4"},
      {replace(text_, "10.0.0.2", "fe80::1"), "an address that is not IPv4"},
      {replace(text_, "10.0.0.2", "::ffff:10.0.0.2"), "an address that is not IPv4"},
      {replace(text_, at, "yesterday"), "no time"},
      {replace(text_, at, at.substr(0, 19) + ".123456+02:00"), "no time"},
  };
  for (const Case& c : cases) {
    auto read = readAnnouncement(c.datagram, kNow);
    ASSERT_FALSE(read.Ok()) << c.datagram;
    EXPECT_EQ(read.Err().Text(), c.error) << c.datagram;
  }
}

TEST_F(AnnouncementTest, TimesOfAnyRfc3339FormWithinFiveMinutes) {
  const std::string at = good_.at;
  // The first form is 26 characters, just at the limit; the second names the same instant with a
  // +02:00 offset.
  for (const std::string& other :
       {at.substr(0, 19) + ".12345Z", base::FormatRfc3339(kNow, std::chrono::hours(2), base::Fraction::kNone)}) {
    auto read = readAnnouncement(replace(text_, at, other), kNow);
    EXPECT_TRUE(read.Ok()) << other;
  }
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The limit itself is accepted on both sides.
  for (base::Duration off : {base::Duration(minutes(5)), base::Duration(-minutes(5))}) {
    EXPECT_TRUE(readAnnouncement(text_, kNow + off).Ok());
  }
  // The reader's clock is one second past the limit behind the sender's, so apart is negative. The
  // refusal must still hand over the whole announcement.
  auto ahead = readAnnouncement(text_, kNow - minutes(5) - seconds(1));
  ASSERT_FALSE(ahead.Ok());
  EXPECT_TRUE(base::Is(ahead.Err(), errClockApart));
  const ReadAnnouncement* got = base::As<ReadAnnouncement>(ahead.Err());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->announcement, good_);
  EXPECT_EQ(got->apart, -(minutes(5) + seconds(1)));
}

}  // namespace
}  // namespace quarnel::peers
