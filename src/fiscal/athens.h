// The time zone receipts are dated in: "Europe/Athens", from the system's time-zone data.
//
// `LoadAthens` looks the zone up; the program calls it once when it starts and stops with its
// error when the zone is missing, so that later callers always find it. Both functions are safe
// from any thread.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::fiscal {

// Loads the zone (once; later calls give the first answer). Error: "the time zone
// Europe/Athens cannot be loaded from this PC's time-zone data: <cause>".
base::Status LoadAthens();

// A point in time as Athens reads it.
struct AthensTime {
  std::string date;  // "2027-01-01"
  std::string time;  // "01:30:00", hour 00 to 23
};

// `t` in Athens, to the second (the fraction cut). Ends the program when the zone could not
// be loaded: the program checks that at start.
AthensTime InAthens(base::WallTime t);

}  // namespace quarnel::fiscal
