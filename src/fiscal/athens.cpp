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

}  // namespace

base::Status LoadAthens() { return athens().status; }

AthensTime InAthens(base::TimePoint t) {
  const Zone& z = athens();
  if (z.zone == nullptr) base::BrokenContract("InAthens without the time zone Europe/Athens");
  const auto local = z.zone->to_local(std::chrono::floor<std::chrono::seconds>(t));
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> clock(local - day);
  return AthensTime{
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())),
      fmt::format("{:02}:{:02}:{:02}", clock.hours().count(), clock.minutes().count(),
                  clock.seconds().count()),
  };
}

}  // namespace quarnel::fiscal
