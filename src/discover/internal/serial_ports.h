// The serial port listing: the COM ports of this PC, each with a name and a detail that tell a
// person which port is which (built in, a USB adapter, a Bluetooth serial port and the device
// it is paired with). It only reads; it opens no port, so it says nothing about whether a
// printer is behind one.
//
// On Linux the ports are the links COM1 to COM256 of the serial folder, and each is described
// from sysfs under the tty device the link points to. The helpers are pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discover/found.h"
#include "discover/search.h"

namespace quarnel::discover {

// One listed port.
struct SerialPort {
  std::string device{};  // the port's name, COM3
  std::string name{};    // may be empty
  std::string detail{};  // may be empty
  bool operator==(const SerialPort&) const = default;
};

// What the system says of the device behind a port.
struct Described {
  std::string enumerator{};   // the bus it hangs on: "USB", "PNP0501", "BTHENUM", ...
  std::string instance{};     // the instance's name; a Bluetooth port's holds the peer's address
  std::string friendly{};     // a name for people
  std::string description{};  // a description whose part after the last ";" names the device
  std::string device_name{};  // the paired Bluetooth device's name
};

// Natural order of port names: the text before the trailing digits, then their number
// (COM2 before COM10); texts compare byte by byte.
bool natural(std::string_view a, std::string_view b);

// The Bluetooth address in an instance name (the part after the last "&", up to the first
// "_"): twelve hexadecimal digits, not all "0", written as 00:11:22:AA:BB:CC.
std::optional<std::string> bluetoothPeer(std::string_view instance);

// The friendly name, else the part of the description after its last ";".
std::string describedName(const Described& d);

// The detail by the enumerator, the peer's address (none) and the paired device's name.
std::string portDetail(std::string_view enumerator, const std::optional<std::string>& peer,
                       std::string_view device_name);

// Name and detail of a port from what the system says of it.
SerialPort describe(std::string device, const Described& d);

// The ports in natural order (stable) as found printers: the name, or the port's name when
// there is none; the detail left out when empty.
std::vector<Found> serialEntries(std::vector<SerialPort> ports);

// The ports of the serial folder in the folder's order. A missing folder is no error.
base::Result<std::vector<SerialPort>> systemPorts(const SerialPlaces& places);

}  // namespace quarnel::discover
