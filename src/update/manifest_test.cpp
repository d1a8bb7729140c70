/*
 * Pins down which manifests Verify accepts, which strings count as versions and which builds For
 * hands out. The Verify cases sign their own bytes with the test key, so a malformed manifest gets
 * past the signature check and fails at the step under test. The For cases build a Manifest by
 * hand and need no signature. Refusals are matched by their error text, which also shows which
 * check answered, so a changed message or order of checks breaks these tables.
 */
#include "update/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/update_key.h"

namespace quarnel::update {
namespace {

using quarnel::testing::kTestUpdateKey;
using quarnel::testing::SignWithTestKey;

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Has the shape For asks of a hash, 64 lower-case hex digits. Nothing is downloaded here, so it
// need not match any file.
const std::string kSha(64, 'a');

// The rows follow the order of Verify's checks: key, signature, reading, version shape. Each row
// passes the checks before the one it names.
TEST(VerifyTest, RefusesInOrder) {
  const base::Bytes good = bytesOf(R"({"version":"0.6.0","artifacts":{}})");
  base::Bytes changed = good;
  // Index 13 is the first dot of the version, so the text becomes "076.0". That would also fail
  // VersionShaped, and the expected signature error shows that the signature is judged first.
  changed[13] = '7';  // one byte changed after signing
  const base::Bytes bad_json = bytesOf(R"({"version":)");
  const base::Bytes bad_type = bytesOf(R"({"version":6})");
  // The version is well formed, so the fractional size is the only thing left to refuse.
  const base::Bytes bad_size = bytesOf(R"({"version":"1.0.0","artifacts":{"x":{"size":1.5}}})");
  const base::Bytes bad_shape = bytesOf(R"({"version":"0.6"})");
  const base::Bytes bad_suffix = bytesOf(R"({"version":"0.6.0-"})");
  struct Case {
    std::string name;
    base::Bytes manifest;
    base::Bytes signature;
    std::string key;
    // Compared as a prefix, because a reading error is followed by the text of its cause.
    std::string error;
  };
  // The rows with a bad key carry a valid signature, so the key alone is at fault. The "other key"
  // row gets past the key check and fails only at the signature.
  const Case cases[] = {
      {"no key", good, SignWithTestKey(good), "",
       "this build has no update key and takes no updates"},
      {"key not base64", good, SignWithTestKey(good), "not base64!",
       "the built-in update key is not an Ed25519 public key"},
      {"key of 31 bytes", good, SignWithTestKey(good),
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       "the built-in update key is not an Ed25519 public key"},
      {"changed after signing", changed, SignWithTestKey(good), kTestUpdateKey,
       "the update manifest's signature does not match"},
      {"short signature", good, base::Bytes(63), kTestUpdateKey,
       "the update manifest's signature does not match"},
      {"other key", good, SignWithTestKey(good), "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=",
       "the update manifest's signature does not match"},
      {"not JSON", bad_json, SignWithTestKey(bad_json), kTestUpdateKey,
       "the update manifest cannot be read: "},
      {"version not a text", bad_type, SignWithTestKey(bad_type), kTestUpdateKey,
       "the update manifest cannot be read: "},
      {"size not an integer", bad_size, SignWithTestKey(bad_size), kTestUpdateKey,
       "the update manifest cannot be read: "},
      {"two numbers", bad_shape, SignWithTestKey(bad_shape), kTestUpdateKey,
       "the update manifest names a version of the wrong shape: \"0.6\""},
      {"empty suffix", bad_suffix, SignWithTestKey(bad_suffix), kTestUpdateKey,
       "the update manifest names a version of the wrong shape: \"0.6.0-\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(c.manifest, c.signature, c.key);
    // ASSERT leaves the whole test, so the rows after a failing one do not run.
    ASSERT_FALSE(m.Ok());
    EXPECT_THAT(m.Err().Text(), ::testing::StartsWith(c.error));
  }
}

TEST(VerifyTest, ReadsASignedManifest) {
  // The raw string pieces join into one JSON object around kSha. The "extra" member shows that
  // unknown members are ignored.
  const base::Bytes text =
      bytesOf(R"({"version":"0.6.0-beta.1","extra":true,"artifacts":{"linux/amd64":)"
              R"({"url":"https://dl.example/q","sha256":")" +
              kSha + R"(","size":1234}}})");
  auto m = Verify(text, SignWithTestKey(text), kTestUpdateKey);
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(m->version, "0.6.0-beta.1");
  // Asserted first because `at` throws when the key is absent.
  ASSERT_EQ(m->artifacts.count("linux/amd64"), 1u);
  EXPECT_EQ(m->artifacts.at("linux/amd64").size, 1234);
}

TEST(VersionShapedTest, FollowsThePattern) {
  for (const char* v : {"0.5.1", "10.20.30", "0.6.0-beta.1", "1.2.3-rc", "1.2.3-a.b.9"}) {
    EXPECT_TRUE(VersionShaped(v)) << v;
  }
  // The strings break different rules: "v1.2.3" and "../../x" have no leading digit, "1.2" lacks
  // its third part, "1.2.3 " continues with something other than "-", and "1.2.3-a_b" and
  // "1.2.3-../x" use a character the suffix does not allow.
  for (const char* v : {"", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-", "1.2.3-a_b", "1.2.3-../x",
                        "../../x", "1..3", "1.2.3 ", "1.2.3/x"}) {
    EXPECT_FALSE(VersionShaped(v)) << v;
  }
}

TEST(ForTest, ChecksTheBuild) {
  struct Case {
    std::string url;
    std::string sha256;
    std::int64_t size;
    std::string error;  // empty: accepted
  };
  // Each refused row departs from an acceptable build in one respect. The sizes sit on both sides
  // of the limits: 1 and kMaxArtifactSize pass, while 0 and kMaxArtifactSize + 1 fail.
  const Case cases[] = {
      {"https://dl.example/q", kSha, 1, ""},
      {"https://dl.example/q", kSha, kMaxArtifactSize, ""},
      {"http://127.0.0.1/q", kSha, 5, ""},
      {"http://127.0.0.1:8080/q", kSha, 5, ""},
      {"http://localhost:8080/q", kSha, 5, ""},
      {"HTTPS://dl.example/q", kSha, 5, ""},
      {"http://dl.example/q", kSha, 5,
       "version 0.6.0: the linux/amd64 build must be fetched over https"},
      {"http://127.0.0.2/q", kSha, 5,
       "version 0.6.0: the linux/amd64 build must be fetched over https"},
      {"http://[::1]:80/q", kSha, 5,
       "version 0.6.0: the linux/amd64 build must be fetched over https"},
      {"ftp://dl.example/q", kSha, 5,
       "version 0.6.0: the linux/amd64 build must be fetched over https"},
      {"file:///etc/passwd", kSha, 5,
       "version 0.6.0: the address of the linux/amd64 build is not a URL"},
      {"not a url", kSha, 5, "version 0.6.0: the address of the linux/amd64 build is not a URL"},
      {"", kSha, 5, "version 0.6.0: the address of the linux/amd64 build is not a URL"},
      {"https://dl.example/q", kSha, 0,
       "version 0.6.0: the linux/amd64 build has no usable hash or size"},
      {"https://dl.example/q", kSha, -1,
       "version 0.6.0: the linux/amd64 build has no usable hash or size"},
      {"https://dl.example/q", kSha, kMaxArtifactSize + 1,
       "version 0.6.0: the linux/amd64 build has no usable hash or size"},
      {"https://dl.example/q", std::string(64, 'A'), 5,
       "version 0.6.0: the linux/amd64 build has no usable hash or size"},
      {"https://dl.example/q", std::string(63, 'a'), 5,
       "version 0.6.0: the linux/amd64 build has no usable hash or size"},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the URL and size identify the one that failed.
    SCOPED_TRACE(c.url + " " + std::to_string(c.size));
    // Filled by position, so the field order of Manifest and Artifact matters: url and sha256 are
    // both strings, and swapping them would still compile.
    Manifest m{"0.6.0", {{"linux/amd64", {c.url, c.sha256, c.size}}}};
    auto a = m.For("linux/amd64");
    if (c.error.empty()) {
      EXPECT_TRUE(a.Ok()) << a.Err().Text();
    } else {
      ASSERT_FALSE(a.Ok());
      EXPECT_EQ(a.Err().Text(), c.error);
    }
  }
  // A build for another platform is no substitute: the key has to match exactly.
  Manifest other{"0.6.0", {{"windows/amd64", {"https://dl.example/q", kSha, 5}}}};
  EXPECT_EQ(other.For("linux/amd64").Err().Text(), "version 0.6.0 has no build for linux/amd64");
}

}  // namespace
}  // namespace quarnel::update
