// What a printer search finds: the printers (`Found`), the whole answer of one search
// (`Result`) and the account the search ran as (`Self`), with their JSON forms as the server,
// the control channel's found answer and the probe's report take them.
//
// Plain values, safe to copy between threads; the writers keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"

namespace quarnel::discover {

// A serial printer's line (JSON "baud", "parity", "flow").
struct Line {
  int baud = 0;
  std::string parity;
  std::string flow;
  bool operator==(const Line&) const = default;
};

struct BLE {
  std::string profile;
  bool operator==(const BLE&) const = default;
};

struct USB {
  std::string serial_number;
  bool operator==(const USB&) const = default;
};

// One found printer. `detail` is left out of the JSON when empty; `serial`, `ble` and `usb`
// when absent (this bridge's searches never fill them).
struct Found {
  std::string transport{};  // "queue", "serial" or "tcp"
  std::string address{};    // the queue's name, the COM port's name, or host:port
  std::string name{};       // shown to people
  std::string detail{};
  std::optional<Line> serial{};
  std::optional<BLE> ble{};
  std::optional<USB> usb{};
  bool operator==(const Found&) const = default;
};

// One search's answer. `at` (when the search ended) and `swept_at` (when the network printers
// were swept) are left out of the JSON when zero, `problems` when empty; `printers` is always
// written.
struct Result {
  base::WallTime at = base::kZeroTime;
  base::WallTime swept_at = base::kZeroTime;
  std::vector<Found> printers;
  std::vector<std::string> problems;
  bool operator==(const Result&) const = default;
};

// The account the bridge runs as. `session` is left out of the JSON when unknown.
struct Self {
  std::string user{};
  bool elevated = false;
  bool service = false;
  std::optional<std::uint32_t> session{};
  bool operator==(const Self&) const = default;
};

// Times are RFC 3339 in the PC's local time with its offset, fractions to nanoseconds.
void WriteFound(base::JsonWriter& w, const Found& f);
void WriteResult(base::JsonWriter& w, const Result& r);
void WriteSelf(base::JsonWriter& w, const Self& s);

// One found printer as a compact JSON object, "<", ">" and "&" escaped.
std::string FoundJSON(const Found& f);

}  // namespace quarnel::discover
