// The receipt's QR address: its twelve query fields, the SHA-256 signature over their values and
// the offline QR secret, and the address written with its fields escaped.
#include "fiscal/qr.h"

#include <openssl/crypto.h>

#include "base/hex.h"
#include "crypto/sha256.h"
#include "fiscal/athens.h"
#include "fiscal/internal/url_encode.h"
#include "fiscal/money.h"

namespace quarnel::fiscal {

namespace {

// "2027-01-01" as "20270101", "01:30:00" as "013000".
std::string digitsOnly(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<Field> QRFields(const QRData& data, std::string_view secret) {
  const AthensTime at = InAthens(data.issued);
  std::vector<Field> fields = {
      {"v", std::string(data.vat)},
      {"b", std::to_string(data.branch)},
      {"d", digitsOnly(at.date)},
      {"t", digitsOnly(at.time)},
      {"i", std::string(data.invoice_type)},
      {"s", std::string(data.series)},
      {"n", std::to_string(data.number)},
      {"tn", Money(data.net)},
      {"tv", Money(data.vat_total)},
      {"tg", Money(data.gross)},
      {"u", std::string(data.user_id)},
  };
  std::string joined;
  for (const Field& f : fields) {
    if (!joined.empty()) joined.push_back('-');
    joined += f.value;
  }
  fields.push_back({"sig", Signature(joined, secret)});
  return fields;
}

std::string Signature(std::string_view joined, std::string_view secret) {
  std::string signed_text;
  signed_text.reserve(joined.size() + 1 + secret.size());
  signed_text.append(joined).append("-").append(secret);
  const std::array<unsigned char, crypto::kSha256Size> digest = crypto::Sha256(signed_text);
  // The joined text ends in the secret: no copy of it stays in memory.
  OPENSSL_cleanse(signed_text.data(), signed_text.size());
  return base::HexEncode(digest);
}

void appendRawURLEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes that stay as they are go out a run at a time, up to the next one that does not.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      continue;
    }
    const char escaped[] = {'%', kHex[c >> 4], kHex[c & 0xf]};
    out.append(s.data() + run, i - run).append(escaped, sizeof escaped);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string QRURL(std::string_view page, const std::vector<Field>& fields) {
  std::size_t size = page.size();
  for (const Field& f : fields) size += 2 + f.name.size() + f.value.size();
  std::string out;
  out.reserve(size);  // all of it when nothing is escaped, as in the fields of a receipt
  out.append(page);
  bool first = true;
  for (const Field& f : fields) {
    out.push_back(first ? '?' : '&');
    first = false;
    appendRawURLEncoded(out, f.name);
    out.push_back('=');
    appendRawURLEncoded(out, f.value);
  }
  return out;
}

}  // namespace quarnel::fiscal
