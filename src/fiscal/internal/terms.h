// The server's terms for offline receipts (the sync answer's member "fiscalOffline"): reading
// and checking them, writing them down for the store without their block and secret, and
// reading that back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "store/fiscal.h"

namespace quarnel::fiscal {

inline constexpr std::string_view kProvider = "rudiru-fuse";
inline constexpr std::string_view kInvoiceType = "11.1";

struct Issuer {
  std::string vat;
  std::string name;
  std::optional<std::vector<std::string>> lines;  // none: absent
  std::string tax_office;
  std::string activity;

  bool operator==(const Issuer&) const = default;
};

// The terms as kept: all but the block and the secret.
struct Terms {
  std::string scope;
  std::string provider;
  std::string mode;
  std::string qr_page;
  Issuer issuer;
  std::int64_t branch = 0;
  std::string invoice_type;
  std::string series;
  std::string user_id;

  bool operator==(const Terms&) const = default;
};

// Terms as the server offers them.
struct Offered {
  Terms terms;
  std::string secret;
  store::FiscalBlock block;  // its id lowered; `closed` unused
};

// What "fiscalOffline" says: terms, none (absent, null or blank), or the first problem.
struct ReadTerms {
  std::optional<Offered> offered;
  std::string problem;
};

ReadTerms readTerms(std::string_view raw);

// The terms as JSON, in their fixed member order.
base::Bytes writeTerms(const Terms& terms);
// The terms read back from writeTerms' JSON.
base::Result<Terms> decodeTerms(std::string_view json);

}  // namespace quarnel::fiscal
