/*
 * Checks the certificate field helpers by writing into empty, unsigned certificates and reading
 * the fields back through OpenSSL. Each test makes its own certificates.
 */
#include "crypto/certificate_fields.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>

#include "crypto/handles.h"

namespace quarnel::crypto {
namespace {

// Returns the serial in hex after checking its sign and its length. 127 bits fit in 16 bytes with
// the top bit clear, so DER needs no extra zero byte to keep the number positive.
std::string SerialHex(const X509* cert) {
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  EXPECT_EQ(BN_is_negative(bn.get()), 0);
  EXPECT_LE(BN_num_bits(bn.get()), 127);
  char* hex = BN_bn2hex(bn.get());
  std::string out(hex);
  // The string from `BN_bn2hex` belongs to the caller and must go back through OpenSSL's own free,
  // after the copy above.
  OPENSSL_free(hex);
  return out;
}

TEST(CertificateFieldsTest, SerialsArePositiveDrawnAndAtMost127Bits) {
  X509Ptr one(X509_new());
  X509Ptr other(X509_new());
  ASSERT_TRUE(SetRandomSerial(one.get()) && SetRandomSerial(other.get()));
  EXPECT_NE(SerialHex(one.get()), SerialHex(other.get()));
}

TEST(CertificateFieldsTest, ANameEntryTakesTheWholeTextAsUtf8) {
  X509Ptr cert(X509_new());
  // The name stays owned by the certificate: it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string common_name = "quarnel peer " + std::string(64, 'b');  // 77 characters
  ASSERT_TRUE(AddNameEntry(name, NID_commonName, common_name));
  ASSERT_TRUE(AddNameEntry(name, NID_organizationName, "Quarnel \xc3\xa9"));
  // Entries are appended, so index 0 is still the common name after the organization was added.
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value))),
            common_name);
  EXPECT_EQ(X509_NAME_entry_count(name), 2);
}

TEST(CertificateFieldsTest, AnExtensionIsAddedOnlyWhenItsTextIsValid) {
  X509Ptr cert(X509_new());
  ASSERT_TRUE(AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature"));
  ASSERT_TRUE(AddExtension(cert.get(), cert.get(), NID_subject_alt_name, "DNS:localhost,IP:::1"));
  EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
  const int usage = X509_get_ext_by_NID(cert.get(), NID_key_usage, -1);
  // The lookup gives a negative index when the extension is absent, which must not reach
  // `X509_get_ext`.
  ASSERT_GE(usage, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), usage)), 1);
  EXPECT_FALSE(AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,noSuchUsage"));
  // The refused text left no partial extension behind: the count is still 2.
  EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
  // The refusal leaves its causes in this thread's error queue, where later code could take them
  // for its own.
  ERR_clear_error();
}

}  // namespace
}  // namespace quarnel::crypto
