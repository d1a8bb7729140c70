/*
 * Makes authorities and leaves at a fixed time and judges them mostly from outside, by what
 * `openssl x509 -text` prints and whether `openssl verify` accepts the chain. The fixture gives a
 * test its own machine key before an authority is made, since making one seals the intermediate's
 * key. DER from `Make` or `Leaf` goes through `Pem` into the test's directory, where the commands
 * read it. Where the package itself would refuse to sign something, the tests call
 * `internal::Sign` with keys they hold. `Ours`, `Stale` and `Signable` are called directly on
 * tables of good and bad input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "http/testing/http.h"
#include "lanca/authority.h"
#include "lanca/internal/profiles.h"
#include "lanca/internal/stored.h"
#include "lanca/testing/lanca.h"
#include "netif/ip.h"
#include "support/run_command.h"

namespace quarnel::lanca {
namespace {

using quarnel::testing::RunCommand;
using testing::At;
using testing::Days;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixed, so that the dates OpenSSL prints can be compared as literal text. It falls on a whole
// second, as certificate times do, so the equality checks on `not_after` lose nothing to rounding.
const base::WallTime kNow = At("2026-12-15T10:00:00Z");

Bytes ip(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// The name entry is borrowed from `cert`, so the text is copied out before the certificate is
// freed. The type check matters because the bytes are compared with UTF-8 literals.
std::string commonName(const Bytes& der) {
  auto cert = crypto::ParseCertificate(der);
  EXPECT_TRUE(cert.Ok());
  X509_NAME* name = X509_get_subject_name(cert->get());
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseMachineKey(dir_.File("machine.key")); }
  // The environment belongs to the whole process, so the variable is removed before the next test.
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }

  // Returns null after a failed creation: an ASSERT cannot be used in a function that returns a
  // value, so the EXPECT records the failure and the caller goes on.
  std::shared_ptr<const Authority> Make(std::string_view name, base::WallTime now = kNow) {
    auto created = internal::Create(name, now);
    EXPECT_TRUE(created.Ok()) << created.Err().Text();
    return created.Ok() ? created->authority : nullptr;
  }
  // A second call with the same `file` writes to the same path, so a path stands for the latest
  // certificate only. The commands finish before the next call, which is what makes the reuse
  // work.
  std::string Pem(std::string_view file, const Bytes& der) {
    const std::string path = dir_.File(file);
    testing::WritePem(path, der);
    return path;
  }
  // `openssl verify` of a leaf against the root, through the intermediate, for one address.
  quarnel::testing::Ran Verify(const Authority& a, const Bytes& leaf, const std::string& address) {
    // Only the root is a trust anchor; `-untrusted` merely offers the intermediate for building
    // the chain. `-verify_ip` also demands that the leaf names `address`, so a nonzero status can
    // mean a bad chain or just a missing name.
    return RunCommand("openssl verify -x509_strict -purpose sslserver -CAfile " +
                      Pem("root.pem", a.RootDer()) + " -untrusted " +
                      Pem("intermediate.pem", a.IntermediateDer()) + " -verify_ip " + address +
                      " " + Pem("leaf.pem", leaf));
  }
  std::string Text(const Bytes& der) {
    return RunCommand("openssl x509 -noout -text -in " + Pem("text.pem", der)).out;
  }

  quarnel::testing::TempDir dir_{"lanca-certs"};
};

TEST_F(CertificatesTest, TheProfilesAreTheAuthorityOfThisPCsPrivateNames) {
  auto a = Make("Counter 1");
  const std::string root = Text(a->RootDer());
  EXPECT_THAT(root, HasSubstr("Subject: CN = Quarnel local root (Counter 1), O = Quarnel, "
                              "OU = quarnel-lan-root-v1"));
  EXPECT_THAT(root, HasSubstr("Issuer: CN = Quarnel local root (Counter 1)"));
  // A path length of 1 leaves room for one CA below the root; the intermediate's 0, checked below,
  // lets it sign leaves but no further CA.
  EXPECT_THAT(root, HasSubstr("CA:TRUE, pathlen:1"));
  EXPECT_THAT(root, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(root, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  const std::string intermediate = Text(a->IntermediateDer());
  EXPECT_THAT(intermediate, HasSubstr("Subject: CN = Quarnel local intermediate (Counter 1), "
                                      "O = Quarnel, OU = quarnel-lan-intermediate-v1"));
  EXPECT_THAT(intermediate, HasSubstr("Issuer: CN = Quarnel local root (Counter 1)"));
  EXPECT_THAT(intermediate, HasSubstr("CA:TRUE, pathlen:0"));
  for (const std::string& ca : {root, intermediate}) {
    EXPECT_THAT(ca, HasSubstr("X509v3 Basic Constraints: critical"));
    EXPECT_THAT(ca, HasSubstr("Certificate Sign, CRL Sign"));
    EXPECT_THAT(ca, HasSubstr("TLS Web Server Authentication"));
    // Compared as one block, so a changed mask, another order or a range slipped in between fails
    // the test.
    EXPECT_THAT(ca, HasSubstr("X509v3 Name Constraints: critical\n"
                              "                Permitted:\n"
                              "                  DNS:localhost\n"
                              "                  IP:127.0.0.0/255.0.0.0\n"
                              "                  IP:10.0.0.0/255.0.0.0\n"
                              "                  IP:172.16.0.0/255.240.0.0\n"
                              "                  IP:192.168.0.0/255.255.0.0\n"));
    EXPECT_THAT(ca, HasSubstr("Not Before: Dec 14 10:00:00 2026 GMT"));
    // 3650 days after `kNow`: ten calendar years would end on 15 December 2036, and the leap days
    // of 2028, 2032 and 2036 bring that back by three.
    EXPECT_THAT(ca, HasSubstr("Not After : Dec 12 10:00:00 2036 GMT"));
  }

  auto leaf = a->Leaf({ip({192, 168, 77, 20})}, kNow);
  ASSERT_TRUE(leaf.Ok()) << leaf.Err().Text();
  const std::string text = Text(leaf->der);
  EXPECT_THAT(text, HasSubstr("Subject: CN = Quarnel, O = Quarnel\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = Quarnel local intermediate (Counter 1)"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("Digital Signature"));
  EXPECT_THAT(text, HasSubstr("DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.77.20"));
  EXPECT_THAT(text, Not(HasSubstr("Name Constraints")));
  // 90 days after `kNow`: 16 left in December, 31 in January, 28 in February and 15 in March.
  EXPECT_THAT(text, HasSubstr("Not After : Mar 15 10:00:00 2027 GMT"));

  // Chained to the root for loopback, "localhost" and the private address it names.
  for (const std::string address : {"127.0.0.1", "192.168.77.20"}) {
    const quarnel::testing::Ran ran = Verify(*a, leaf->der, address);
    EXPECT_EQ(ran.status, 0) << address << ": " << ran.out;
  }
  EXPECT_NE(Verify(*a, leaf->der, "192.168.77.21").status, 0);
}

TEST_F(CertificatesTest, TheNameConstraintsRefuseALeafForAPublicAddress) {
  // An intermediate of the same profile whose key the test holds signs what the bridge never
  // would.
  auto root_key = crypto::NewP256Key();
  auto key = crypto::NewP256Key();
  auto leaf_key = crypto::NewP256Key();
  using internal::Kind;
  // One profile is changed step by step for the three certificates, so they share their dates. A
  // null issuer makes the first one its own issuer.
  internal::Profile p{.kind = Kind::kRoot,
                      .common_name = "Quarnel local root",
                      .not_before = kNow - Days(1),
                      .not_after = kNow + Days(3650),
                      .ips = {}};
  auto root = internal::Sign(p, root_key->get(), nullptr, root_key->get());
  p.kind = Kind::kIntermediate;
  p.common_name = "Quarnel local intermediate";
  auto inter = internal::Sign(p, key->get(), root->get(), root_key->get());
  p.kind = Kind::kLeaf;
  p.common_name = "Quarnel";
  p.ips = {{127, 0, 0, 1}, {8, 8, 8, 8}};
  auto leaf = internal::Sign(p, leaf_key->get(), inter->get(), key->get());
  ASSERT_TRUE(leaf.Ok()) << leaf.Err().Text();
  // Takes over the certificates and the key, so it has to come after the last `Sign` that uses
  // them.
  const Authority a(std::move(*root), std::move(*inter), std::move(*key));
  const quarnel::testing::Ran ran = Verify(a, crypto::CertificateDer(leaf->get()), "127.0.0.1");
  EXPECT_NE(ran.status, 0);
  EXPECT_THAT(ran.out, HasSubstr("permitted subtree violation"));
}

TEST_F(CertificatesTest, TheBridgesNameIsCleanedAndKeptWhole) {
  struct Case {
    std::string name;
    std::string root;
  };
  // 45 letters of two bytes each, five over the limit; the expected name keeps 80 bytes, which is
  // 40 letters.
  const std::string forty_greek = [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "Ω";
    return s;
  }();
  // 40 characters of four bytes each, 160 bytes in all, kept whole: the limit counts characters,
  // not bytes.
  const std::string forty_emoji = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xF0\x9F\x8D\x95";  // U+1F355
    return s;
  }();
  const std::string fifty(50, 'x');
  // Unprintable characters are dropped, not replaced: the tab in "Bar\tKiosk" leaves no space
  // behind. The control character, the stray byte 0xff and the zero-width space vanish likewise.
  // That literal is split because "\xffB" would read as one longer hex escape.
  const Case cases[] = {
      {"Counter 1", "Quarnel local root (Counter 1)"},
      {"   ", "Quarnel local root"},
      {"", "Quarnel local root"},
      {"  Bar\tKiosk\n ", "Quarnel local root (BarKiosk)"},
      {"A\x01\xff"
       "B\u200b",
       "Quarnel local root (AB)"},
      {fifty, "Quarnel local root (" + fifty.substr(0, 40) + ")"},
      {forty_greek, "Quarnel local root (" + forty_greek.substr(0, 80) + ")"},
      {forty_emoji, "Quarnel local root (" + forty_emoji + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto a = Make(c.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(commonName(a->RootDer()), c.root);
    // The intermediate's longer prefix takes the whole name too (69 characters at most).
    EXPECT_EQ(
        commonName(a->IntermediateDer()),
        "Quarnel local intermediate" + c.root.substr(std::string("Quarnel local root").size()));
  }
  // The longest names still give a listener a leaf that chains.
  auto a = Make(forty_emoji);
  auto leaf = a->Leaf({}, kNow);
  ASSERT_TRUE(leaf.Ok()) << leaf.Err().Text();
  EXPECT_EQ(Verify(*a, leaf->der, "127.0.0.1").status, 0);
}

TEST_F(CertificatesTest, ALeafNamesLoopbackAndThePrivateAddressesOnce) {
  auto a = Make("Counter 1");
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 0, 9};
  const Bytes v6_loopback = *netif::ParseIP("::1");
  auto leaf = a->Leaf({ip({10, 0, 0, 5}), ip({127, 0, 0, 1}), ip({10, 0, 0, 5}), ip({8, 8, 8, 8}),
                       v6_loopback, ip({127, 0, 0, 2}), mapped, ip({169, 254, 1, 1})},
                      kNow);
  ASSERT_TRUE(leaf.Ok()) << leaf.Err().Text();
  using Ip4 = std::array<std::uint8_t, 4>;
  EXPECT_THAT(leaf->ips, ElementsAre(Ip4{127, 0, 0, 1}, Ip4{10, 0, 0, 5}, Ip4{172, 16, 0, 9}));
  EXPECT_THAT(Text(leaf->der),
              HasSubstr("DNS:localhost, IP Address:127.0.0.1, IP Address:10.0.0.5, IP "
                        "Address:172.16.0.9\n"));
  EXPECT_EQ(leaf->not_after, kNow + Days(90));

  // Near the intermediate's end the leaf ends with it.
  const base::WallTime late = a->Ends() - Days(30);
  // With 30 days left, the usual 90 would outlive the intermediate by 60, so the leaf is cut to
  // the intermediate's end.
  auto last = a->Leaf({}, late);
  ASSERT_TRUE(last.Ok());
  EXPECT_EQ(last->not_after, a->Ends());
}

TEST_F(CertificatesTest, OursKnowsTheBridgesOwnRootsOnly) {
  auto a = Make("Counter 1");
  auto leaf = a->Leaf({}, kNow);
  http::test::TestAuthority foreign;
  // Self-issued with the root's unit, but signed by another key.
  auto key = crypto::NewP256Key();
  auto other = crypto::NewP256Key();
  internal::Profile p{.kind = internal::Kind::kRoot,
                      .common_name = "Quarnel local root",
                      .not_before = kNow,
                      .not_after = kNow + Days(1),
                      .ips = {}};
  // Subject, issuer and unit all match a real root here, so only checking the signature against
  // the certificate's own key can tell it apart.
  auto forged = internal::Sign(p, key->get(), nullptr, other->get());
  ASSERT_TRUE(forged.Ok());
  struct Case {
    const char* name;
    Bytes der;
    bool ours;
  };
  const Case cases[] = {
      {"the root", a->RootDer(), true},
      {"the intermediate", a->IntermediateDer(), false},
      {"a leaf", leaf->der, false},
      {"a foreign root", http::test::DerOfPem(foreign.RootPem()), false},
      {"signed by another key", crypto::CertificateDer(forged->get()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = crypto::ParseCertificate(c.der);
    ASSERT_TRUE(cert.Ok());
    EXPECT_EQ(Ours(cert->get()), c.ours);
  }
  EXPECT_FALSE(Ours(nullptr));

  // Same name as the current root but another key, so the DER differs; `Stale` goes by the bytes,
  // not by the name.
  auto earlier = Make("Counter 1", kNow - Days(400));
  // A SEQUENCE header that promises one byte of content and has none, so it does not parse and is
  // passed over without an error.
  const Bytes garbage = {0x30, 0x01};
  EXPECT_THAT(
      Stale({a->RootDer(), http::test::DerOfPem(foreign.RootPem()), garbage, earlier->RootDer()},
            a->RootDer()),
      ElementsAre(earlier->RootDer()));
  // With an empty `current` nothing is equal to it, so the root in use is listed too.
  EXPECT_THAT(Stale({a->RootDer(), earlier->RootDer()}, {}),
              ElementsAre(a->RootDer(), earlier->RootDer()));
}

// Needs no fixture, as nothing is sealed here.
TEST(SignableTest, LoopbackAndPrivateIPv4Only) {
  struct Case {
    const char* text;
    bool signable;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   {"127.255.0.3", true},     {"10.0.0.5", true},
      {"172.16.0.1", true},  {"172.31.255.255", true},  {"172.32.0.1", false},
      {"172.15.0.1", false}, {"192.168.1.20", true},    {"192.169.1.1", false},
      {"8.8.8.8", false},    {"169.254.1.1", false},    {"::1", false},
      {"fd00::1", false},    {"::ffff:10.0.0.5", true}, {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = netif::ParseIP(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Signable(*parsed), c.signable);
  }
  // Neither 4 nor 16 bytes long, so it is no address at all.
  EXPECT_FALSE(Signable(Bytes{}));
}

}  // namespace
}  // namespace quarnel::lanca
