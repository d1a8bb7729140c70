// The held public-name certificate: an ECDSA key with a chain that names the zone's wildcard alone
// and holds together, and its kept form (the chain as PEM, the key sealed for this machine) written
// and read back.
#include "publicname/internal/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/quote.h"
#include "crypto/handles.h"
#include "fmt/format.h"
#include "http/headers.h"
#include "secret/secret.h"

namespace quarnel::publicname::internal {

namespace {

bool isEcdsa(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

// The length is the ASN.1 string's own, so a name with a zero byte inside is kept whole and does
// not match as the part before that byte.
std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The leaf's DNS names, and whether it names anything else (an IP, e-mail or URI name).
struct Names {
  std::vector<std::string> dns;
  bool others = false;
};

// A leaf without a subject alternative name, or with one OpenSSL cannot decode, gives no names at
// all. `checkChain` then refuses it, since it wants exactly one.
Names namesOf(const X509* leaf) {
  Names out;
  crypto::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    switch (name->type) {
      case GEN_DNS:
        out.dns.push_back(asn1Text(name->d.dNSName));
        break;
      case GEN_IPADD:
      case GEN_EMAIL:
      case GEN_URI:
        out.others = true;
        break;
      default:
        break;
    }
  }
  return out;
}

// The quoted names in brackets, separated by blanks.
std::string listed(const std::vector<std::string>& names) {
  std::string out = "[";
  // A length above 1 means a name already follows the bracket, so the blank goes between names
  // only: `[]` for none, `["a" "b"]` for two.
  for (const std::string& n : names) out += (out.size() > 1 ? " " : "") + base::Quote(n);
  return out + "]";
}

}  // namespace

// Takes over both arguments and builds the held form only once the leaf parses, the key matches it
// and the TLS certificate loads. The names and the issuers' signatures are left to `checkChain`,
// and the dates are recorded without being compared to the clock.
base::Result<Held> certificate(std::vector<Bytes> chain, crypto::KeyPtr key) {
  if (chain.empty()) return base::Error("the certificate chain is empty");
  base::Result<crypto::X509Ptr> leaf = crypto::ParseCertificate(chain.front());
  if (!leaf.Ok()) return base::Wrap(leaf.Err(), "the certificate cannot be read");
  const EVP_PKEY* public_key = X509_get0_pubkey(leaf->get());
  // `EVP_PKEY_eq` compares public parts and gives 0 or a negative number when they differ, in
  // value or in type, so only 1 counts as a match. What a failed comparison may queue is cleared,
  // or a later OpenSSL error on this thread could report it.
  if (public_key == nullptr || !isEcdsa(public_key) || EVP_PKEY_eq(public_key, key.get()) != 1) {
    ERR_clear_error();
    return base::Error("the certificate is not for this bridge's key");
  }
  QUARNEL_ASSIGN_OR_RETURN(const Bytes pkcs8, crypto::Pkcs8Der(key.get()));
  // The TLS certificate is made from the chain and the key's DER, so this has to come before both
  // are moved into `held` below.
  QUARNEL_ASSIGN_OR_RETURN(std::shared_ptr<const http::Certificate> tls,
                           http::Certificate::FromDer(chain, pkcs8));
  auto held = std::make_shared<HeldCertificate>();
  // The dates are the leaf's alone, and are read while `leaf` still owns the certificate.
  held->not_before = crypto::NotBefore(leaf->get());
  held->not_after = crypto::NotAfter(leaf->get());
  held->chain = std::move(chain);
  held->key = std::move(key);
  held->leaf = std::move(leaf).Value();
  held->tls = std::move(tls);
  return Held(std::move(held));
}

// For "shop-7.bridges.test" the one name accepted is "*.shop-7.bridges.test", in any letter case;
// the bare domain beside it is already one too many. The names come from `held.leaf` and the
// issuers from `held.chain`, so the caller must keep the leaf equal to the chain's first block.
base::Status checkChain(const HeldCertificate& held, std::string_view domain) {
  const std::string wildcard = "*." + std::string(domain);
  const Names names = namesOf(held.leaf.get());
  if (names.others || names.dns.size() != 1 || !http::EqualFold(names.dns.front(), wildcard)) {
    return base::Error(
        fmt::format("it is for {}, not for {} alone", listed(names.dns), base::Quote(wildcard)));
  }
  if (held.chain.size() < 2) return base::Error("it came without its issuer");
  // Owns the issuer of the previous round, as `signed_one` is only a bare pointer to it. With
  // three certificates, round 1 verifies the leaf by the key of block 1, and round 2 verifies
  // block 1 by the key of block 2. The last block's own signature is not looked at, so a chain may
  // end at an intermediate.
  crypto::X509Ptr below;
  for (std::size_t i = 1; i < held.chain.size(); ++i) {
    base::Result<crypto::X509Ptr> issuer = crypto::ParseCertificate(held.chain[i]);
    if (!issuer.Ok()) return base::Wrap(issuer.Err(), "an issuer in its chain cannot be read");
    const X509* signed_one = i == 1 ? held.leaf.get() : below.get();
    EVP_PKEY* issuer_key = X509_get0_pubkey(issuer->get());
    // `X509_verify` gives 0 for a wrong signature and a negative number when it cannot check one;
    // both fail here.
    if (issuer_key == nullptr || X509_verify(const_cast<X509*>(signed_one), issuer_key) != 1) {
      return base::Wrap(crypto::OpenSslError("the signature does not verify"),
                        "its chain does not hold together");
    }
    // Replaced only after the verification, because this frees the certificate `signed_one` points
    // to from round 2 on.
    below = std::move(issuer).Value();
  }
  return base::OkStatus();
}

// The key is sealed before the chain is written, so a failure to seal returns early and no partial
// `Kept` ever leaves here.
base::Result<Kept> certificateSettings(const HeldCertificate& held) {
  if (held.key == nullptr || !isEcdsa(held.key.get())) {
    return base::Error("the certificate's key is not an ECDSA key");
  }
  QUARNEL_ASSIGN_OR_RETURN(const Bytes pkcs8, crypto::Pkcs8Der(held.key.get()));
  base::Result<Bytes> sealed = secret::Seal(pkcs8);
  if (!sealed.Ok()) return base::Wrap(sealed.Err(), "the certificate's key could not be sealed");
  crypto::BioPtr out(BIO_new(BIO_s_mem()));
  for (const Bytes& der : held.chain) {
    // The empty header keeps header lines and the blank line after them out of the block.
    if (PEM_write_bio(out.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <=
        0) {
      return crypto::OpenSslError("the chain cannot be written as PEM");
    }
  }
  // `data` points into the memory BIO's own buffer, so the bytes are copied out before `out` frees
  // it on return.
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return Kept{.key = std::move(sealed).Value(),
              .chain = Bytes(data, data + static_cast<std::size_t>(n))};
}

// Undoes `certificateSettings` and repeats the key match of `certificate`, so a key and a chain
// kept from different certificates are refused. A text without a certificate block ends as the
// empty chain error. `checkChain` is not run here.
base::Result<Held> readCertificate(const Bytes& chain_pem, const Bytes& sealed_key) {
  base::Result<Bytes> der = secret::Open(sealed_key);
  if (!der.Ok()) return base::Wrap(der.Err(), "its key cannot be opened on this machine");
  QUARNEL_ASSIGN_OR_RETURN(crypto::KeyPtr key, parseKey(*der));
  return certificate(pemCertificates(std::string_view(
                         reinterpret_cast<const char*>(chain_pem.data()), chain_pem.size())),
                     std::move(key));
}

base::Result<crypto::KeyPtr> parseKey(const Bytes& der) {
  base::Result<crypto::KeyPtr> key = crypto::ParsePkcs8(der);
  if (!key.Ok()) return base::Wrap(key.Err(), "the key cannot be read");
  if (!isEcdsa(key->get())) return base::Error("the key is not an ECDSA key");
  return key;
}

// The BIO reads `pem` in place, without a copy. A block that cannot be read ends the loop just as
// the end of the text does, and the blocks before it are returned.
std::vector<Bytes> pemCertificates(std::string_view pem) {
  std::vector<Bytes> out;
  crypto::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long n = 0;
    // On success OpenSSL allocates all three buffers, so they are freed below for skipped blocks
    // too.
    if (PEM_read_bio(in.get(), &name, &header, &data, &n) <= 0) break;
    if (std::string_view(name) == "CERTIFICATE") out.emplace_back(data, data + n);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input is queued as an error
  return out;
}

}  // namespace quarnel::publicname::internal
