// Writing a duration as Go's duration text ("1h2m3.5s") and reading such a text back.
#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace quarnel::base {

namespace {

// Writes v/10^prec's fraction (without trailing zeros, without the point when it is zero)
// in front of `w` in buf, and returns the new start and v/10^prec.
std::size_t putFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Once a non-zero digit is met, every later one is written, zeros included. With v = 1500 and
  // prec = 3, two zeros are dropped, ".5" is written and v is left at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes at least one digit, so zero gives "0", as the minutes and seconds of "1h0m0s" need.
std::size_t putInt(char* buf, std::size_t w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

constexpr std::uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kSec = 1000 * kMs,
                        kMin = 60 * kSec, kHour = 60 * kMin;
// 2^63 is one more than the largest count a Duration holds, and exactly the magnitude of the most
// negative one.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

}  // namespace

// The text is built backwards from the end of buf, so units go in before their numbers and the
// sign last. The longest, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string DurationText(Duration d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation keeps the most negative value exact.
  std::uint64_t u =
      neg ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // Below a second the unit shrinks until the whole part is not zero: 1500 ns becomes "1.5µs".
  if (u < kSec) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kUs) {
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFrac(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u: 3723 gives 3, then 62 minutes give 2, then 1 hour. Hours are not
    // split further.
    w = putFrac(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign, then number and unit pairs, whose values are added up in whatever order
// they come. The sum is kept as an unsigned magnitude and the sign applied at the end.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error("invalid duration " + Quote(orig)); };
  auto overflow = [&] { return Error("duration out of range " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number taken without a unit, also after a sign; "00" is refused further down.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // The whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap 64 bits and slip past
      // the next test.
      if (v > (kLimit - 1) / 10) return overflow();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return overflow();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what 64 bits hold are read and ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // Still steps over the digit, so that the unit is found after it; scale grows only with
        // digits kept in f.
        if (full) continue;
        if (f > (kLimit - 1) / 10) {
          full = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          full = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" pass; a point without digits on either side does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which is how "1h30m" splits. A sign inside the
    // text ends up in the unit and makes it unknown.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return Error("missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    // Microseconds have three spellings: "us", the micro sign and the Greek letter mu, which look
    // alike but differ in UTF-8.
    std::uint64_t unit;
    if (unit_text == "ns") {
      unit = kNs;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = kUs;
    } else if (unit_text == "ms") {
      unit = kMs;
    } else if (unit_text == "s") {
      unit = kSec;
    } else if (unit_text == "m") {
      unit = kMin;
    } else if (unit_text == "h") {
      unit = kHour;
    } else {
      return Error("unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    // Dividing the limit keeps the product below from wrapping.
    if (v > kLimit / unit) return overflow();
    v *= unit;
    // For ".5h", f is 5 and scale 10, which adds 1.8e12 ns. The cast drops parts of a nanosecond,
    // so "0.5ns" reads as zero.
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return overflow();
    }
    total += v;
    if (total > kLimit) return overflow();
  }
  // A magnitude of 2^63 is valid only here, so the most negative duration reads back; without the
  // minus sign the next test refuses it.
  if (neg) return Duration(static_cast<std::int64_t>(std::uint64_t{0} - total));
  if (total > kLimit - 1) return overflow();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace quarnel::base
