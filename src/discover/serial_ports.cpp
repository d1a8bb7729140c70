// Describing the serial ports for a person (built in, USB adapter, Bluetooth and its paired device)
// and listing them in natural order of their names.
#include "discover/internal/serial_ports.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/quote.h"
#include "discover/internal/kinds.h"

namespace quarnel::discover {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::toupper is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// A name split before its trailing digits: "COM10" becomes "COM" and 10. The text is a view into
// the name, so a key must not outlive it.
struct NaturalKey {
  std::string_view text;
  std::uint64_t number = 0;
};

NaturalKey naturalKey(std::string_view s) {
  std::size_t start = s.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(s[start - 1])) != 0) --start;
  NaturalKey k{s.substr(0, start)};
  // The cap of UINT64_MAX / 16 leaves room for the next times ten plus nine, so the number never
  // wraps. A name without trailing digits keeps 0.
  for (char c : s.substr(start)) {
    // Past what 64 bits hold the order no longer matters: such names are not ports.
    k.number = std::min<std::uint64_t>(k.number * 10 + static_cast<std::uint64_t>(c - '0'),
                                       UINT64_MAX / 16);
  }
  return k;
}

}  // namespace

// Orders by text first, then by number as a value, so COM3 comes before COM10. Names that differ
// only in leading zeros, such as COM3 and COM03, compare as equal.
bool natural(std::string_view a, std::string_view b) {
  const NaturalKey ka = naturalKey(a);
  const NaturalKey kb = naturalKey(b);
  if (ka.text == kb.text) return ka.number < kb.number;
  return ka.text < kb.text;
}

// Reads the address between the last '&' and the next '_': "7&1a&0&00112233aabb_C0" gives
// "00:11:22:33:AA:BB". Anything but 12 hex digits there gives no peer.
std::optional<std::string> bluetoothPeer(std::string_view instance) {
  if (const std::size_t amp = instance.rfind('&'); amp != std::string_view::npos) {
    instance.remove_prefix(amp + 1);
  }
  instance = instance.substr(0, instance.find('_'));
  if (instance.size() != 12) return std::nullopt;
  bool all_zero = true;
  for (char c : instance) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    all_zero = all_zero && c == '0';
  }
  // An address of zeros names no device, and portDetail then words the port as an incoming one.
  if (all_zero) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (!out.empty()) out.push_back(':');
    out += upper(instance.substr(i, 2));
  }
  return out;
}

// Without a friendly name, takes what follows the last ';' of the description: "@x.inf,%p%;USB
// Serial Port" gives "USB Serial Port".
std::string describedName(const Described& d) {
  if (!d.friendly.empty()) return d.friendly;
  const std::size_t semi = d.description.rfind(';');
  return semi == std::string::npos ? d.description : d.description.substr(semi + 1);
}

// Compares the enumerator in upper case, so its spelling does not matter; one it does not know
// gives an empty detail. The peer and device name count only for BTHENUM.
std::string portDetail(std::string_view enumerator, const std::optional<std::string>& peer,
                       std::string_view device_name) {
  const std::string e = upper(enumerator);
  if (e == "PCI" || e == "ACPI" || e == "PNP0501") return "built in";
  if (e == "USB" || e == "FTDIBUS") return "USB";
  if (e != "BTHENUM") return "";
  if (!peer) return "Bluetooth, an incoming port: no printer is behind it";
  if (device_name.empty()) return "Bluetooth, paired with " + *peer;
  return "Bluetooth, paired with " + base::Quote(device_name) + " (" + *peer + ")";
}

SerialPort describe(std::string device, const Described& d) {
  std::optional<std::string> peer;
  std::string device_name;
  if (upper(d.enumerator) == "BTHENUM") {
    peer = bluetoothPeer(d.instance);
    // The device name is passed on only along with a peer address.
    if (peer) device_name = d.device_name;
  }
  return {std::move(device), describedName(d), portDetail(d.enumerator, peer, device_name)};
}

std::vector<Found> serialEntries(std::vector<SerialPort> ports) {
  // Stable, so ports that compare as equal keep the order they were listed in.
  std::stable_sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
    return natural(a.device, b.device);
  });
  std::vector<Found> out;
  for (SerialPort& p : ports) {
    out.push_back({.transport = "serial",
                   .address = p.device,
                   .name = p.name.empty() ? p.device : p.name,
                   .detail = p.detail});
  }
  return out;
}

Answer serialPorts(const SerialPlaces& places) {
  base::Result<std::vector<SerialPort>> ports = systemPorts(places);
  // A failed listing gives no ports, only its error, which search turns into a problem text while
  // the other kinds' finds stay.
  if (!ports.Ok()) return {{}, ports.Err()};
  return {serialEntries(std::move(*ports)), base::OkStatus()};
}

}  // namespace quarnel::discover
