// Money and VAT for offline receipts: whole cents (signed 64-bit) and VAT rates in basis
// points (2400 is 24 %). Nothing here uses floating point. Pure functions, safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace quarnel::fiscal {

// The VAT rates a receipt line may name, in this order.
inline constexpr std::array<std::int64_t, 7> kKnownRates = {2400, 1300, 600, 1700, 900, 400, 0};
// The rates a new receipt may use when the server's rules name none: every known rate but 0.
inline constexpr std::array<std::int64_t, 6> kDefaultRates = {2400, 1300, 600, 1700, 900, 400};

bool KnownRate(std::int64_t rate);

// a / b rounded to the nearest whole number, halves away from zero; b is not 0.
std::int64_t RoundHalfAwayFromZero(std::int64_t a, std::int64_t b);

// The VAT inside a gross amount at a known rate, rounded per line: the net is
// gross × 10000 / (10000 + rate) rounded half away from zero, the VAT what is left. Errors:
// "not a VAT rate", "an amount beyond what the VAT is computed for" (beyond ±2^40 cents).
base::Result<std::int64_t> VATWithin(std::int64_t gross, std::int64_t rate);

// Cents as money text: 1240 "12.40", 5 "0.05", -5 "-0.05" (a rate reads the same: 2400 "24.00").
std::string Money(std::int64_t cents);

}  // namespace quarnel::fiscal
