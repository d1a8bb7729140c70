// The Europe/Athens zone looked up once from the system's time-zone data, and a time's date and
// clock in that zone.
#include "fiscal/athens.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <exception>

namespace quarnel::fiscal {

namespace {

struct Zone {
  const date::time_zone* zone = nullptr;
  base::Status status;
};

const Zone& athens() {
  static const Zone loaded = [] {
    Zone z;
    try {
      z.zone = date::locate_zone("Europe/Athens");
    } catch (const std::exception& e) {
      z.status = base::Error(
          fmt::format("the time zone Europe/Athens cannot be loaded from this PC's time-zone "
                      "data: {}",
                      e.what()));
    }
    return z;
  }();
  return loaded;
}

// `n` as `width` digits, zeros in front.
void appendDigits(std::string& out, unsigned n, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

base::Status LoadAthens() { return athens().status; }

AthensTime InAthens(base::WallTime t) {
  const Zone& z = athens();
  if (z.zone == nullptr) base::BrokenContract("InAthens without the time zone Europe/Athens");
  const auto local = z.zone->to_local(std::chrono::floor<std::chrono::seconds>(t));
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> clock(local - day);
  // A time point of the system clock lies within the years 1678 to 2262: four digits.
  AthensTime at;
  appendDigits(at.date, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  at.date.push_back('-');
  appendDigits(at.date, static_cast<unsigned>(ymd.month()), 2);
  at.date.push_back('-');
  appendDigits(at.date, static_cast<unsigned>(ymd.day()), 2);
  appendDigits(at.time, static_cast<unsigned>(clock.hours().count()), 2);
  at.time.push_back(':');
  appendDigits(at.time, static_cast<unsigned>(clock.minutes().count()), 2);
  at.time.push_back(':');
  appendDigits(at.time, static_cast<unsigned>(clock.seconds().count()), 2);
  return at;
}

}  // namespace quarnel::fiscal
