/*
 * Checks how serial ports are ordered, named and described, first by calling the functions on
 * hand-made values and then through the whole search. The fixture builds a serial folder, a device
 * folder and a sysfs tree under one temporary directory, so the search reads paths that the test
 * owns. A port is listed only when its link resolves, while sysfs entries just add detail, so
 * either can be left out to test one case.
 */
#include "discover/internal/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "discover/internal/kinds.h"
#include "support/temp_dir.h"

namespace quarnel::discover {
namespace {

namespace fs = std::filesystem;

TEST(SerialPorts, NaturalOrder) {
  std::vector<SerialPort> ports = {{"COM10"}, {"COM2"}, {"COM1"}, {"COMA"}, {"COM2", "second"}};
  std::vector<std::string> order;
  for (const Found& f : serialEntries(ports)) order.push_back(f.address + "/" + f.name);
  EXPECT_EQ(order, (std::vector<std::string>{"COM1/COM1", "COM2/COM2", "COM2/second", "COM10/COM10",
                                             "COMA/COMA"}));
  // Plain string order would give the opposite for both pairs: a prefix sorts before the longer
  // text, and '9' is above '1'.
  EXPECT_TRUE(natural("COM", "COM0") == false && natural("COM9", "COM10"));
}

TEST(SerialPorts, BluetoothAddressOfAnInstanceName) {
  struct Case {
    const char* instance;
    std::optional<std::string> peer;
  };
  // The peer is twelve hex digits, either the whole text or the part between the last '&' and the
  // '_'. The bare lower-case form is what `describedTty` leaves once it has taken the colons out.
  // All zeros, eleven digits or a letter past F give no peer.
  const Case cases[] = {
      {"8&2B4A1C3&0&001122AABBCC_C00000000", "00:11:22:AA:BB:CC"},
      {"001122aabbcc", "00:11:22:AA:BB:CC"},
      {"8&2B4A1C3&0&000000000000_00000000", std::nullopt},
      {"8&2B4A1C3&0&001122AABBC_0", std::nullopt},
      {"001122AABBCG", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    EXPECT_EQ(bluetoothPeer(c.instance), c.peer);
  }
}

TEST(SerialPorts, NameAndDetailOfADescribedPort) {
  struct Case {
    Described d;
    SerialPort want;
  };
  // The name is the friendly text if there is one, else what follows the ';' of the description.
  // The enumerator also matches in lower case ("ftdibus"), and one that is not known leaves the
  // detail empty.
  const Case cases[] = {
      {{.enumerator = "ACPI",
        .description = "@msports.inf,%pnp0501.devicedesc%;Communications Port"},
       {"COM1", "Communications Port", "built in"}},
      {{.enumerator = "ftdibus", .friendly = "USB Serial Port (COM3)", .description = "x;y"},
       {"COM1", "USB Serial Port (COM3)", "USB"}},
      {{.enumerator = "BTHENUM", .instance = "X&0&000000000000_0"},
       {"COM1", "", "Bluetooth, an incoming port: no printer is behind it"}},
      {{.enumerator = "BTHENUM", .instance = "X&0&001122AABBCC_1"},
       {"COM1", "", "Bluetooth, paired with 00:11:22:AA:BB:CC"}},
      {{.enumerator = "BTHENUM", .instance = "X&0&001122AABBCC_1", .device_name = "TM-P20 \"2\""},
       {"COM1", "", "Bluetooth, paired with \"TM-P20 \\\"2\\\"\" (00:11:22:AA:BB:CC)"}},
      {{.enumerator = "COM0COM", .friendly = "com0com"}, {"COM1", "com0com", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.detail);
    EXPECT_EQ(describe("COM1", c.d), c.want);
  }
}

// A serial folder of COM links and a sysfs tree of the ttys they point to.
class SerialFolder : public ::testing::Test {
 protected:
  // The serial folder must exist before `port` puts a link in it, as `write` makes parents only
  // for its own files.
  void SetUp() override {
    fs::create_directories(folder());
    fs::create_directories(dev());
  }
  fs::path folder() const { return tmp_.Path() / "serial"; }
  fs::path sysfs() const { return tmp_.Path() / "sys"; }
  fs::path dev() const { return tmp_.Path() / "dev"; }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  // /dev/<tty> and the link COMn to it.
  void port(const std::string& com, const std::string& tty) {
    // The target has to exist, because a dangling link is dropped. A plain file will do, since
    // `systemPorts` takes only its name and never opens it.
    write(dev() / tty, "");
    fs::create_symlink(dev() / tty, folder() / com);
  }
  // /sys/class/tty/<tty>/device pointing into /sys/devices/<path>.
  void device(const std::string& tty, const std::string& path) {
    fs::create_directories(sysfs() / "devices" / path);
    fs::create_directories(sysfs() / "class" / "tty" / tty);
    fs::create_directory_symlink(sysfs() / "devices" / path,
                                 sysfs() / "class/tty" / tty / "device");
  }
  // Call it after `device` has made the directory of `path`. Only the last part of the target, the
  // bus name, is read back.
  void subsystem(const std::string& path, const std::string& bus) {
    fs::create_directories(sysfs() / "bus" / bus);
    fs::create_directory_symlink(sysfs() / "bus" / bus, sysfs() / "devices" / path / "subsystem");
  }

  testing::TempDir tmp_{"discover-serial-XXXXXX"};
};

TEST_F(SerialFolder, DescribesEachPortFromSysfs) {
  // A USB adapter behind ttyUSB0: port, interface, device.
  const std::string usb = "pci0000:00/usb1/1-1";
  // The climb starts at ttyUSB0, passes 1-1:1.0 and stops at 1-1, the first directory with an
  // idVendor.
  device("ttyUSB0", usb + "/1-1:1.0/ttyUSB0");
  write(sysfs() / "devices" / usb / "idVendor", "0403");
  write(sysfs() / "devices" / usb / "product", "FT232R USB UART");
  write(sysfs() / "devices" / usb / "serial", "A10K3JQ5");
  port("COM10", "ttyUSB0");
  // The board's own port on the PNP bus.
  device("ttyS0", "pnp0/00:04/00:04:0/00:04:0.0");
  // The link sits two levels above the device, so the climb must pass 00:04:0.0 and 00:04:0 before
  // it learns the bus.
  subsystem("pnp0/00:04", "pnp");
  port("COM2", "ttyS0");
  // A Bluetooth port bound to a paired printer, and one that waits for calls.
  write(sysfs() / "class/tty/rfcomm0/address", "00:11:22:aa:bb:cc");
  port("COM5", "rfcomm0");
  write(sysfs() / "class/tty/rfcomm1/address", "00:00:00:00:00:00");
  port("COM6", "rfcomm1");
  // Bluetooth by its name alone, a port sysfs knows nothing of, and what is no port.
  port("COM7", "rfcomm2");
  port("COM3", "ttyV0");
  // This name and the next two fail the name check: a leading zero, a number above 256, and
  // letters other than COM.
  port("COM03", "ttyV1");
  port("COM257", "ttyV2");
  port("LPT1", "ttyV3");
  fs::create_symlink(dev() / "gone", folder() / "COM4");

  Answer a = serialPorts({folder().string(), sysfs().string()});
  ASSERT_TRUE(a.err.Ok()) << a.err.Text();
  std::vector<Found> want = {
      {.transport = "serial", .address = "COM2", .name = "COM2", .detail = "built in"},
      {.transport = "serial", .address = "COM3", .name = "COM3"},
      {.transport = "serial",
       .address = "COM5",
       .name = "COM5",
       .detail = "Bluetooth, paired with 00:11:22:AA:BB:CC"},
      {.transport = "serial",
       .address = "COM6",
       .name = "COM6",
       .detail = "Bluetooth, an incoming port: no printer is behind it"},
      {.transport = "serial", .address = "COM7", .name = "COM7", .detail = "Bluetooth"},
      {.transport = "serial",
       .address = "COM10",
       .name = "FT232R USB UART, serial number A10K3JQ5",
       .detail = "USB"},
  };
  EXPECT_EQ(a.found, want);
}

TEST_F(SerialFolder, NoFolderIsNoPortsAndNoProblem) {
  Answer a = serialPorts({(tmp_.Path() / "none").string(), sysfs().string()});
  EXPECT_TRUE(a.err.Ok());
  EXPECT_TRUE(a.found.empty());

  // Opening a plain file as a folder fails with ENOTDIR, and only ENOENT counts as having no
  // ports.
  write(tmp_.Path() / "file", "");
  Answer not_folder = serialPorts({(tmp_.Path() / "file").string(), sysfs().string()});
  EXPECT_FALSE(not_folder.err.Ok());
}

}  // namespace
}  // namespace quarnel::discover
