// The serial ports on Linux: the links COM1 to COM256 of the serial folder (the names the
// bridge's serial printers use), each described from sysfs under the tty it points to.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/sys_error.h"
#include "discover/internal/serial_ports.h"

namespace quarnel::discover {
namespace {

namespace fs = std::filesystem;

constexpr char kDefaultSerialDir[] = "/etc/quarnel/serial";
constexpr char kDefaultSysfs[] = "/sys";

// COM1 to COM256, letters in any case, no leading zero.
bool isPortName(std::string_view name) {
  if (name.size() < 4 || name.size() > 6) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  }
  std::string_view digits = name.substr(3);
  if (digits[0] == '0') return false;
  int n = 0;
  for (char c : digits) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 256;
}

// The first line of a sysfs attribute; empty when it cannot be read.
std::string attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The bus a device hangs on, as the port's detail names buses.
std::string enumeratorOf(const std::string& subsystem) {
  if (subsystem == "pnp") return "PNP0501";
  if (subsystem == "pci") return "PCI";
  // The board's own devices, which the firmware describes.
  if (subsystem == "platform" || subsystem == "acpi") return "ACPI";
  return "";
}

// What sysfs says of the tty `tty`.
Described describedTty(const fs::path& sysfs, const std::string& tty) {
  Described d;
  const fs::path tty_dir = sysfs / "class" / "tty" / tty;
  // An RFCOMM port names its peer; it has no device of its own.
  if (std::string address = attribute(tty_dir / "address"); !address.empty()) {
    d.enumerator = "BTHENUM";
    std::erase(address, ':');
    d.instance = address;
    return d;
  }
  std::error_code ec;
  fs::path dir = fs::canonical(tty_dir / "device", ec);
  if (ec) return d;
  const fs::path top = fs::canonical(sysfs, ec);
  fs::path below;  // the directory passed just before `dir`
  for (; !ec && dir != top && dir.has_relative_path(); below = dir, dir = dir.parent_path()) {
    if (present(dir / "idVendor")) {
      d.enumerator = "USB";
      d.friendly = attribute(dir / "product");
      if (std::string serial = attribute(dir / "serial"); !serial.empty() && !d.friendly.empty()) {
        d.friendly += ", serial number " + serial;
      }
      if (!below.empty()) d.description = attribute(below / "interface");
      return d;
    }
    std::error_code link_ec;
    const fs::path subsystem = fs::read_symlink(dir / "subsystem", link_ec);
    if (link_ec) continue;
    if (std::string e = enumeratorOf(subsystem.filename().string()); !e.empty()) {
      d.enumerator = e;
      return d;
    }
  }
  return d;
}

}  // namespace

base::Result<std::vector<SerialPort>> systemPorts(const SerialPlaces& places) {
  std::string folder = places.folder;
  if (folder.empty()) {
    const char* env = std::getenv("QUARNEL_SERIAL_DIR");
    folder = env != nullptr && *env != '\0' ? env : kDefaultSerialDir;
  }
  const fs::path sysfs = places.sysfs.empty() ? fs::path(kDefaultSysfs) : fs::path(places.sysfs);

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    const int err = errno;
    if (err == ENOENT) return std::vector<SerialPort>{};  // a PC without serial ports
    return base::SysError("open " + folder, err);
  }
  std::vector<SerialPort> ports;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return base::SysError("read " + folder, errno);
      break;
    }
    const std::string name = e->d_name;
    if (!isPortName(name)) continue;
    const fs::path link = fs::path(folder) / name;
    std::error_code ec;
    // A link to a device that is gone (an adapter unplugged) is no port.
    const fs::path target = fs::canonical(link, ec);
    if (ec) continue;
    const std::string tty = target.filename().string();
    SerialPort port = describe(name, describedTty(sysfs, tty));
    // A port sysfs says nothing of may still be Bluetooth by its device's name.
    if (port.detail.empty() && tty.rfind("rfcomm", 0) == 0) port.detail = "Bluetooth";
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace quarnel::discover
