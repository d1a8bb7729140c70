/*
 * Checks which chains are accepted for a domain, that a certificate survives being written to its
 * kept form and read back, and that only ECDSA keys are taken. Chains are issued afresh in the
 * tests, then recombined or damaged so that one check fails at a time. Errors are compared by
 * their text: in full where this package words it all, by their beginning where a lower layer adds
 * the rest. Sealing depends on a machine key, which the fixture points at a file in its own
 * temporary directory for each test.
 */
#include "publicname/internal/certificate.h"

#include <gtest/gtest.h>

#include "lanca/testing/lanca.h"
#include "publicname/testing/publicname.h"
#include "support/temp_dir.h"

namespace quarnel::publicname::internal {
namespace {

using publicname::testing::IssueChain;

const base::WallTime kNow = base::WallClock::now();
const base::WallTime kEnd = kNow + std::chrono::hours(24 * 90);

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { lanca::testing::UseMachineKey(dir_.File("machine.key")); }
  // The environment outlives the fixture, so the variable is removed before the directory it
  // refers to goes away.
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }
  quarnel::testing::TempDir dir_{"publicname-cert-XXXXXX"};
};

TEST_F(CertificateTest, CheckChainWantsTheWildcardAloneAndItsIssuer) {
  struct Case {
    std::string names;
    std::string error;
  } cases[] = {
      {"DNS:*.shop-7.bridges.test", ""},
      {"DNS:*.SHOP-7.Bridges.Test", ""},
      {"DNS:*.shop-7.bridges.test,IP:192.168.1.20",
       R"(it is for ["*.shop-7.bridges.test"], not for "*.shop-7.bridges.test" alone)"},
      {"DNS:*.shop-7.bridges.test,DNS:shop-7.bridges.test",
       R"(it is for ["*.shop-7.bridges.test" "shop-7.bridges.test"], not for "*.shop-7.bridges.test" alone)"},
      {"DNS:*.other.bridges.test",
       R"(it is for ["*.other.bridges.test"], not for "*.shop-7.bridges.test" alone)"},
      {"", R"(it is for [], not for "*.shop-7.bridges.test" alone)"},
  };
  for (const Case& c : cases) {
    const Held held = IssueChain(c.names, kNow, kEnd);
    // An accepted chain gives an OK status, whose text is empty, so the first two rows expect "".
    EXPECT_EQ(checkChain(*held, "shop-7.bridges.test").Text(), c.error) << c.names;
  }

  const Held held = IssueChain("DNS:*.shop-7.bridges.test", kNow, kEnd);
  // `checkChain` reads only the leaf and the chain, so these hand-made values leave the key and
  // the TLS certificate unset.
  HeldCertificate alone{.chain = {held->chain[0]}};
  // The leaf has to be parsed by hand, since the names are read from it and not from the chain's
  // first block.
  alone.leaf = std::move(crypto::ParseCertificate(held->chain[0])).Value();
  EXPECT_EQ(checkChain(alone, "shop-7.bridges.test").Text(), "it came without its issuer");

  // An issuer that did not sign the leaf.
  const Held other = IssueChain("DNS:*.shop-7.bridges.test", kNow, kEnd);
  HeldCertificate mixed{.chain = {held->chain[0], other->chain[1]}};
  mixed.leaf = std::move(crypto::ParseCertificate(held->chain[0])).Value();
  // `rfind` with position 0 matches only at the very start, so this is a prefix test; OpenSSL's
  // own reason follows the colon.
  EXPECT_EQ(checkChain(mixed, "shop-7.bridges.test")
                .Text()
                .rfind("its chain does not hold together: ", 0),
            0u);
  HeldCertificate broken{.chain = {held->chain[0], base::Bytes{1, 2, 3}}};
  broken.leaf = std::move(crypto::ParseCertificate(held->chain[0])).Value();
  EXPECT_EQ(checkChain(broken, "shop-7.bridges.test")
                .Text()
                .rfind("an issuer in its chain cannot be read: ", 0),
            0u);
}

TEST_F(CertificateTest, TheKeptFormReadsBackAndNeedsThisMachine) {
  const Held held = IssueChain("DNS:*.shop-7.bridges.test", kNow, kEnd);
  auto kept = certificateSettings(*held);
  ASSERT_TRUE(kept.Ok()) << kept.Err().Text();
  const std::string pem(kept->chain.begin(), kept->chain.end());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // A blank line would show that a block was written with a header part or that blocks were spaced
  // apart.
  EXPECT_EQ(pem.find("\n\n"), std::string::npos);

  auto back = readCertificate(kept->chain, kept->key);
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  EXPECT_EQ((*back)->chain, held->chain);
  EXPECT_EQ((*back)->not_after, held->not_after);

  // A block of another type between the certificates is skipped.
  const std::size_t second = pem.find("-----BEGIN CERTIFICATE-----", 1);
  const std::string with_other = pem.substr(0, second) +
                                 "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" +
                                 pem.substr(second);
  auto skipped = readCertificate(base::Bytes(with_other.begin(), with_other.end()), kept->key);
  ASSERT_TRUE(skipped.Ok()) << skipped.Err().Text();
  EXPECT_EQ((*skipped)->chain.size(), 2u);

  // Another certificate's key is not this one's.
  const Held other = IssueChain("DNS:*.shop-7.bridges.test", kNow, kEnd);
  // This key is sealed under the same machine key, so it opens and parses; only the comparison
  // with the leaf can refuse it.
  auto other_kept = certificateSettings(*other);
  ASSERT_TRUE(other_kept.Ok());
  EXPECT_EQ(readCertificate(kept->chain, other_kept->key).AsStatus().Text(),
            "the certificate is not for this bridge's key");

  // Sealed under another machine's key.
  lanca::testing::UseMachineKey(dir_.File("other-machine.key"));
  // `kept` is unchanged and read back earlier, so the new machine key alone makes this fail. The
  // switch comes after the other reads because they need the first key.
  EXPECT_EQ(readCertificate(kept->chain, kept->key)
                .AsStatus()
                .Text()
                .rfind("its key cannot be opened on this machine: open: ", 0),
            0u);
  // The empty chain is refused before the key is looked at, so a null key will do.
  EXPECT_EQ(certificate({}, nullptr).AsStatus().Text(), "the certificate chain is empty");
}

TEST_F(CertificateTest, ParseKeyWantsAnEcdsaKey) {
  // An Ed25519 key encodes as valid PKCS #8 and parses, so it gets as far as the key type check,
  // while the three bytes below already fail at parsing.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  crypto::KeyPtr ed_key(ed);
  EXPECT_EQ(parseKey(*crypto::Pkcs8Der(ed_key.get())).AsStatus().Text(),
            "the key is not an ECDSA key");
  EXPECT_EQ(parseKey({1, 2, 3}).AsStatus().Text().rfind("the key cannot be read: ", 0), 0u);
}

}  // namespace
}  // namespace quarnel::publicname::internal
