// What the bridge knows about one printer it drives, the serial line settings, and the two
// interfaces every printer transport implements.
//
// `Config` and `SerialSettings` are plain values, compared field by field. `WithDefaults`,
// `Check`, `USBSerialNumberOf` and the stored form's writer and reader keep no state and may
// run on several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::printers {

// The serial line of a "serial" printer; all zero for the other transports.
struct SerialSettings {
  int baud = 0;        // bits per second
  std::string parity;  // "none", "even" or "odd"
  std::string flow;    // "none", "rtscts", "dsrdtr" or "xonxoff"

  // A zero baud rate becomes 9600, an empty parity or flow "none".
  SerialSettings WithDefaults() const;

  // Accepts exactly the baud rates, parities and flow controls this bridge can set (case
  // matters), checked in that order; applies no defaults, so a zero baud rate fails.
  base::Status Check() const;

  // The line the flow control watches: "DSR" for "dsrdtr", "CTS" for "rtscts", else empty.
  std::string HandshakeLine() const;

  bool operator==(const SerialSettings&) const = default;
};

// One printer to drive. The manager restarts a printer's queue when its Config changed.
struct Config {
  std::string id;         // the server's printer id; jobs are spooled under it
  std::string transport;  // "tcp", "serial" or "queue"; a server may name others, refused
  std::string address;    // host[:port], COM port name, or print queue name
  SerialSettings serial;
  std::string ble_profile;        // kept and stored, used by no transport here
  std::string usb_serial_number;  // kept and stored, used by no transport here
  bool no_status_query = false;   // never ask the printer ESC/POS status questions
  std::string problem;            // why the printer's description could not be read

  bool operator==(const Config&) const = default;
};

// The stored form of a printer list (the setting "printers.list"): a compact JSON array, members
// in field order, "BLEProfile" and "USBSerialNumber" left out when empty and "NoStatusQuery"
// when false; "<", ">" and "&" escaped. An empty list is "[]".
std::string ConfigsJSON(const std::vector<Config>& configs);

// Reads a stored printer list: missing members are empty, unknown ones are ignored. Fails when
// the text is not a JSON array of objects whose known members have the right types.
base::Result<std::vector<Config>> ReadConfigs(std::string_view json);

// A USB serial number cleaned: each maximal ill-formed UTF-8 subpart becomes "?", control (Cc)
// and format (Cf) characters are dropped, and a result that is blank is empty.
std::string USBSerialNumberOf(std::string_view text);

}  // namespace quarnel::printers
