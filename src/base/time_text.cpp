// Writing and reading RFC 3339 times and the three forms of HTTP dates, and the local zone's offset
// at a given time.
#include "base/time_text.h"

#include <time.h>

#include <cstdio>
#include <limits>
#include <optional>

namespace quarnel::base {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Indexed by `Civil::weekday`, so Sunday comes first. The names are whole for the RFC 850 form;
// the other two forms use the first three letters.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
// Indexed from 0 while civil months count from 1, hence the `+ 1` after reading a name and the `-
// 1` when writing one.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// A time broken into its civil parts, all in one zone.
struct Civil {
  int year, month, day, hour, minute, second;
  std::int64_t nanos;
  unsigned weekday;  // 0 = Sunday
};

// The caller adds the zone's offset first; the sum is then split as if it were UTC. Rounding down
// to the day keeps the time of day from being negative before 1970: -1 ns becomes day -1 at
// 23:59:59.999999999, not a negative part of day 0.
Civil toCivil(nanoseconds since_epoch) {
  const auto day = std::chrono::floor<days>(since_epoch);
  const std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
  const std::chrono::hh_mm_ss hms{since_epoch - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          hms.subseconds().count(),
          std::chrono::weekday(std::chrono::sys_days(day)).c_encoding()};
}

// Days since the epoch of a civil date, or none when the date does not exist.
std::optional<std::int64_t> daysFromCivil(int year, int month, int day) {
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Refuses dates such as 30 February or month 13, which the readers let through because they
  // check only that digits are there.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// The instant of a civil time seen at `offset`, when a WallTime can hold it.
std::optional<WallTime> fromCivil(std::int64_t epoch_days, int hour, int minute, int second,
                                  std::int64_t nanos, seconds offset) {
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  // A local time is ahead of UTC by its offset, so the offset is subtracted: 12:00 at +02:00 is
  // 10:00 UTC. The parts are not range-checked here; hour 25 would roll into the next day, so
  // `readClock` has to refuse it first.
  const std::int64_t secs =
      epoch_days * 86400 + hour * 3600 + minute * 60 + second - offset.count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Checked before multiplying, as the product could overflow 64 bits. Taking `nanos` off the
  // maximum leaves room for the sum: the last second allowed is 9223372036 with no fraction, but
  // 9223372035 with 900000000 ns. That limits times to roughly the years 1677 to 2262.
  if (secs > (kMax - nanos) / kNsPerSec || secs < kMin / kNsPerSec) return std::nullopt;
  return WallTime(nanoseconds(secs * kNsPerSec + nanos));
}

// A small reader over the text, for the fixed layouts below.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  // A text that does not match stays where it was, so a caller can try an optional part, such as
  // "Z" before a numeric offset, and read on.
  bool literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits.
  std::optional<int> digits(std::size_t width) {
    if (s_.size() < width) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // Returns before anything is taken, so a failed read consumes nothing. Signs and blanks are
      // refused as well, which a library number parser might accept.
      if (s_[i] < '0' || s_[i] > '9') return std::nullopt;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(width);
    return v;
  }
  // One or two digits.
  std::optional<int> shortNumber() {
    // The second character decides: "16 08" reads two digits, "6 08" reads one.
    if (s_.size() >= 2 && s_[1] >= '0' && s_[1] <= '9') return digits(2);
    return digits(1);
  }
  // The index of the name in `names` that the text starts with (matched without regard to
  // case), comparing only the first `len` letters of each name when len is given.
  template <std::size_t N>
  std::optional<int> name(const char* const (&names)[N], std::size_t len = 0) {
    for (std::size_t i = 0; i < N; ++i) {
      // `len` must not exceed the length of any name in the table, as the view is built without
      // looking for the name's end.
      const std::string_view want = len ? std::string_view(names[i], len) : names[i];
      if (s_.size() < want.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < want.size() && same; ++j) {
        same = toLower(s_[j]) == toLower(want[j]);
      }
      if (same) {
        s_.remove_prefix(want.size());
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }
  std::string_view rest() const { return s_; }
  // `n` must not exceed what is left, so callers look at `rest()` or `done()` first.
  void skip(std::size_t n) { s_.remove_prefix(n); }

 private:
  // Covers ASCII letters only and does not depend on the process's locale.
  static char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
  std::string_view s_;
};

struct Clock3 {
  int hour, minute, second;
};

// hh:mm:ss with each part in range.
std::optional<Clock3> readClock(Cursor& c) {
  auto h = c.digits(2);
  if (!h || !c.literal(":")) return std::nullopt;
  auto m = c.digits(2);
  if (!m || !c.literal(":")) return std::nullopt;
  auto s = c.digits(2);
  // 24:00:00 and a leap second written as 60 are refused.
  if (!s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  return Clock3{*h, *m, *s};
}

std::optional<WallTime> utcInstant(int year, int month, int day, Clock3 clock) {
  auto epoch_days = daysFromCivil(year, month, day);
  if (!epoch_days) return std::nullopt;
  return fromCivil(*epoch_days, clock.hour, clock.minute, clock.second, 0, seconds(0));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<WallTime> parseImfFixdate(std::string_view text) {
  Cursor c(text);
  // The day's name must be a known one but is not compared with the date; it has no part in the
  // result.
  if (!c.name(kDayNames, 3) || !c.literal(", ")) return std::nullopt;
  auto day = c.digits(2);
  if (!day || !c.literal(" ")) return std::nullopt;
  auto month = c.name(kMonthNames);
  if (!month || !c.literal(" ")) return std::nullopt;
  auto year = c.digits(4);
  if (!year || !c.literal(" ")) return std::nullopt;
  auto clock = readClock(c);
  if (!clock || !c.literal(" GMT") || !c.done()) return std::nullopt;
  return utcInstant(*year, *month + 1, *day, *clock);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<WallTime> parseRfc850(std::string_view text) {
  Cursor c(text);
  if (!c.name(kDayNames) || !c.literal(", ")) return std::nullopt;
  auto day = c.digits(2);
  if (!day || !c.literal("-")) return std::nullopt;
  auto month = c.name(kMonthNames);
  if (!month || !c.literal("-")) return std::nullopt;
  auto year = c.digits(2);
  if (!year || !c.literal(" ")) return std::nullopt;
  auto clock = readClock(c);
  if (!clock || !c.literal(" GMT") || !c.done()) return std::nullopt;
  // Two-digit years turn at 69: 94 is 1994 and 69 is 1969, but 68 is 2068.
  return utcInstant(*year >= 69 ? 1900 + *year : 2000 + *year, *month + 1, *day, *clock);
}

// "Sun Nov  6 08:49:37 1994" (the day also as "06" or "6")
std::optional<WallTime> parseAsctime(std::string_view text) {
  Cursor c(text);
  if (!c.name(kDayNames, 3) || !c.literal(" ")) return std::nullopt;
  auto month = c.name(kMonthNames);
  if (!month || !c.literal(" ")) return std::nullopt;
  // The result is ignored on purpose: this takes the second blank of a padded day ("Nov  6") and
  // nothing in "Nov 16".
  c.literal(" ");
  auto day = c.shortNumber();
  if (!day || !c.literal(" ")) return std::nullopt;
  auto clock = readClock(c);
  if (!clock || !c.literal(" ")) return std::nullopt;
  auto year = c.digits(4);
  if (!year || !c.done()) return std::nullopt;
  return utcInstant(*year, *month + 1, *day, *clock);
}

}  // namespace

// The offset in force at `t` itself, summer time included, in seconds east of UTC. Rounding down
// keeps a fraction before 1970 from moving `t` into the following second.
seconds LocalOffset(WallTime t) {
  const time_t secs =
      static_cast<time_t>(std::chrono::floor<seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return seconds(tm.tm_gmtoff);
}

std::string FormatRfc3339(WallTime t, seconds offset, Fraction fraction) {
  // The zero time is a marker and is written as a fixed text in UTC, whatever the offset. Position
  // 19 lies just before the "Z", so milliseconds give 0001-01-01T00:00:00.000Z.
  if (IsZero(t)) {
    std::string zero(kZeroTimeText);
    if (fraction == Fraction::kMillis) zero.insert(19, ".000");
    return zero;
  }
  const Civil c = toCivil(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()) + offset);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction == Fraction::kMillis) {
    // Cut off, not rounded: 999999999 ns gives .999, so the seconds already written stay right.
    n = std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(c.nanos / 1'000'000));
    out.append(buf, static_cast<std::size_t>(n));
  } else if (fraction == Fraction::kNanos && c.nanos != 0) {
    // Trailing zeros are dropped: 120000000 ns is first .120000000, then .12. The loop stops
    // before the point because `nanos` is not 0 here.
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (offset.count() == 0) {
    out.push_back('Z');
  } else {
    // Seconds of an offset (old local mean times) are not shown.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
    // The sign is written apart from the digits: -12600 seconds are -210 minutes, shown as -03:30.
    // Dividing the negative value would put a minus into both parts.
    const auto abs = minutes < 0 ? -minutes : minutes;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+',
                      static_cast<int>(abs / 60), static_cast<int>(abs % 60));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string FormatRfc3339Local(WallTime t, Fraction fraction) {
  return FormatRfc3339(t, LocalOffset(t), fraction);
}

// Reads strictly from left to right and returns the instant together with the offset as written,
// so the caller can show the time in its own zone again. "T" and "Z" must be capitals.
Result<Rfc3339Time> ParseRfc3339(std::string_view text) {
  const Error bad("not an RFC 3339 time");
  Cursor c(text);
  auto year = c.digits(4);
  if (!year || !c.literal("-")) return bad;
  auto month = c.digits(2);
  if (!month || !c.literal("-")) return bad;
  auto day = c.digits(2);
  if (!day || !c.literal("T")) return bad;
  auto clock = readClock(c);
  if (!clock) return bad;
  std::int64_t nanos = 0;
  // A point without a digit after it is left in place and then fails as a zone, being neither "Z"
  // nor a sign.
  if (c.rest().size() >= 2 && c.rest()[0] == '.' && c.rest()[1] >= '0' && c.rest()[1] <= '9') {
    c.skip(1);
    int count = 0;
    std::int64_t scale = 100'000'000;
    while (!c.done() && c.rest()[0] >= '0' && c.rest()[0] <= '9') {
      // Each digit adds its place value, so .5 gives 500000000 ns. Digits past the ninth are
      // skipped without rounding.
      if (count++ < 9) {
        nanos += (c.rest()[0] - '0') * scale;
        scale /= 10;
      }
      c.skip(1);
    }
  }
  seconds offset(0);
  if (!c.literal("Z")) {
    const char sign = c.rest().empty() ? '\0' : c.rest()[0];
    if (sign != '+' && sign != '-') return bad;
    c.skip(1);
    auto oh = c.digits(2);
    if (!oh || !c.literal(":")) return bad;
    auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return bad;
    offset = seconds((*oh * 60 + *om) * 60 * (sign == '-' ? -1 : 1));
  }
  if (!c.done()) return bad;
  auto epoch_days = daysFromCivil(*year, *month, *day);
  if (!epoch_days) return Error("not an RFC 3339 time: no such date");
  // The zero time's instant: year 1 does not fit a WallTime.
  constexpr std::int64_t kYearOneDays = -719162;
  const std::int64_t secs_of_day = clock->hour * 3600 + clock->minute * 60 + clock->second;
  // Must come before `fromCivil`, which would refuse year 1. Instants are compared, not texts, so
  // 0001-01-01T02:00:00+02:00 is the zero time too: its 7200 seconds less the offset of 7200 leave
  // 0.
  if (*epoch_days * 86400 + secs_of_day - offset.count() == kYearOneDays * 86400 && nanos == 0) {
    return Rfc3339Time{kZeroTime, offset};
  }
  auto at = fromCivil(*epoch_days, clock->hour, clock->minute, clock->second, nanos, offset);
  // The date exists but does not fit, such as one in the year 2300; hence a different error from
  // that for a malformed text.
  if (!at) return Error("the time lies outside the years this bridge can keep");
  return Rfc3339Time{*at, offset};
}

std::string FormatHttpDate(WallTime t) {
  // HTTP dates are in GMT, so no offset is added, and the fraction of a second is left out.
  const Civil c = toCivil(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()));
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof buf, "%.3s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[c.weekday],
                    c.day, kMonthNames[c.month - 1], c.year, c.hour, c.minute, c.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<WallTime> ParseHttpDate(std::string_view text) {
  // Each parser starts afresh on the whole text, so a failed try leaves nothing behind. The forms
  // do not overlap: "Sunday, " passes the first parser's three-letter name but fails at its comma,
  // and goes on to the second.
  for (auto parse : {parseImfFixdate, parseRfc850, parseAsctime}) {
    if (auto t = parse(text)) return *t;
  }
  return Error("not an HTTP date");
}

}  // namespace quarnel::base
