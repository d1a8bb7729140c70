// The QR address every offline receipt carries: the terms' QR page with the receipt's key data
// in twelve query fields, the last ("sig") a SHA-256 signature over the others' values and the
// offline QR secret. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace quarnel::fiscal {

// One field of the address's query.
struct Field {
  std::string name;
  std::string value;

  bool operator==(const Field&) const = default;
};

// The longest QR address the server reads, page included.
inline constexpr std::size_t kLongestQRURL = 1000;

// What the fields are made of.
struct QRData {
  std::string_view vat;  // the issuer's tax number
  std::int64_t branch = 0;
  base::WallTime issued;  // dated and timed in Europe/Athens
  std::string_view invoice_type;
  std::int64_t number = 0;
  std::string_view series;
  std::int64_t net = 0;
  std::int64_t vat_total = 0;
  std::int64_t gross = 0;
  std::string_view user_id;
};

// The twelve fields in their order: v, b, d, t, i, s, n, tn, tv, tg, u and sig.
std::vector<Field> QRFields(const QRData& data, std::string_view secret);

// 64 lower-case hex digits of SHA-256 over the joined values, "-" and the secret.
std::string Signature(std::string_view joined, std::string_view secret);

// The page, then "?" and "&" before each encoded name "=" encoded value.
std::string QRURL(std::string_view page, const std::vector<Field>& fields);

}  // namespace quarnel::fiscal
