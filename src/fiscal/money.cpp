// The known VAT rates, rounding half away from zero, the VAT within a gross amount, and cents
// written as an amount of money.
#include "fiscal/money.h"

#include <algorithm>
#include <string>

namespace quarnel::fiscal {

namespace {
constexpr std::int64_t kLargestGross = std::int64_t{1} << 40;
}  // namespace

bool KnownRate(std::int64_t rate) {
  return std::find(kKnownRates.begin(), kKnownRates.end(), rate) != kKnownRates.end();
}

std::int64_t RoundHalfAwayFromZero(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  const std::int64_t r = a % b;
  // |r| < |b|, so twice its magnitude cannot overflow where |b| fits with room, as here.
  const std::uint64_t twice =
      2 * (r < 0 ? 0 - static_cast<std::uint64_t>(r) : static_cast<std::uint64_t>(r));
  const std::uint64_t divisor =
      b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
  if (r != 0 && twice >= divisor) q += (a < 0) == (b < 0) ? 1 : -1;
  return q;
}

base::Result<std::int64_t> VATWithin(std::int64_t gross, std::int64_t rate) {
  if (!KnownRate(rate)) return base::Error("not a VAT rate");
  if (gross > kLargestGross || gross < -kLargestGross) {
    return base::Error("an amount beyond what the VAT is computed for");
  }
  const std::int64_t net = RoundHalfAwayFromZero(gross * 10000, 10000 + rate);
  return gross - net;
}

std::string Money(std::int64_t cents) {
  const std::uint64_t magnitude =
      cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string text = cents < 0 ? "-" : "";
  text += std::to_string(magnitude / 100);
  text.push_back('.');
  text.push_back(static_cast<char>('0' + magnitude % 100 / 10));
  text.push_back(static_cast<char>('0' + magnitude % 10));
  return text;
}

}  // namespace quarnel::fiscal
