// The fields every certificate the bridge makes is filled in with, for the packages that make
// one (the authority's in `lanca`, a sibling's own in `peers`): a random serial number, a name
// entry and an extension in OpenSSL's configuration form. Each says whether OpenSSL took it;
// its causes stay in OpenSSL's error queue for `OpenSslError`. Any thread may call them on a
// certificate it alone holds.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace quarnel::crypto {

// A serial number of 127 random bits: positive in DER, and never guessed before it is issued.
bool SetRandomSerial(X509* cert);
// An entry `nid` of `name` as a UTF8String of the whole text: OpenSSL's multibyte path would
// refuse a common name over 64 characters.
bool AddNameEntry(X509_NAME* name, int nid, std::string_view text);
// The extension `nid` written as OpenSSL's configuration spells it ("critical,CA:FALSE"), with
// `issuer` for what names the issuer (the authority key identifier); `cert` itself for one that
// signs itself.
bool AddExtension(X509* cert, const X509* issuer, int nid, const std::string& value);

}  // namespace quarnel::crypto
