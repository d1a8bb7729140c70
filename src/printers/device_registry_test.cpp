#include "printers/internal/device_registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarnel::printers {
namespace {

using namespace std::chrono_literals;

// The device key of a printer of the transport at the address.
std::string keyOf(const std::string& transport, const std::string& address) {
  Config c;
  c.transport = transport;
  c.address = address;
  return deviceKey(c);
}

TEST(DeviceKeyTest, TheSameDeviceWhateverItsSpelling) {
  struct Case {
    std::string transport_a, address_a, transport_b, address_b;
    bool same;
  };
  const Case cases[] = {
      {"tcp", "LocalHost:9100", "tcp", "localhost", true},
      {"tcp", "192.168.1.50", "tcp", "192.168.1.50:9100", true},
      {"tcp", "FE80::1", "tcp", "[fe80::1]:9100", true},
      {"tcp", "192.168.1.50:9100", "tcp", "192.168.1.50:9101", false},
      {"serial", "com3", "serial", "COM3", true},
      {"queue", "KÜCHE", "queue", "küche", true},
      {"queue", "Receipts", "queue", "Receipts 2", false},
      // One address under two transports is two devices.
      {"tcp", "COM3", "serial", "COM3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport_a + ":" + c.address_a + " ~ " + c.transport_b + ":" + c.address_b);
    EXPECT_EQ(keyOf(c.transport_a, c.address_a) == keyOf(c.transport_b, c.address_b), c.same);
  }
  // A printer key never equals a device key, and names the id as it is.
  EXPECT_NE(printerKey("tcp"), keyOf("tcp", ""));
  EXPECT_NE(printerKey("P1"), printerKey("p1"));
}

TEST(DeviceRegistryTest, AKeyIsHeldByOneSignalUntilItFiresOrIsReleased) {
  DeviceRegistry registry;
  auto first = std::make_shared<DoneSignal>();
  auto second = std::make_shared<DoneSignal>();
  auto third = std::make_shared<DoneSignal>();

  EXPECT_EQ(registry.Hold({"printer a", "device x"}, first), nullptr);
  // One key in common: the holder is named and nothing is taken, not even the free key.
  EXPECT_EQ(registry.Hold({"printer b", "device x"}, second), first);
  EXPECT_EQ(registry.Hold({"printer b"}, third), nullptr);
  EXPECT_EQ(registry.Hold({"printer b"}, second), third);

  // A release by a signal that does not hold the key changes nothing.
  registry.Release({"device x"}, second);
  EXPECT_EQ(registry.Hold({"device x"}, second), first);

  // A fired holder is replaced.
  first->Fire();
  EXPECT_EQ(registry.Hold({"printer a", "device x"}, second), nullptr);
  EXPECT_EQ(registry.Hold({"device x"}, third), second);

  // Released, the keys are free again.
  registry.Release({"printer a", "device x"}, second);
  EXPECT_EQ(registry.Hold({"printer a", "device x"}, third), nullptr);
}

TEST(DoneSignalTest, WaitsEndWhenItFires) {
  DoneSignal done;
  EXPECT_FALSE(done.Fired());
  EXPECT_FALSE(done.WaitUntil(std::chrono::steady_clock::now() + 10ms));
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(done.Wait(cancelled));

  std::jthread firing([&] { done.Fire(); });
  EXPECT_TRUE(done.Wait(base::Context::Background()));
  EXPECT_TRUE(done.Fired());
  EXPECT_TRUE(done.WaitUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace quarnel::printers
