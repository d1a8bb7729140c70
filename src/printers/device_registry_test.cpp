#include "printers/internal/device_registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarnel::printers {
namespace {

using namespace std::chrono_literals;

Config printer(std::string transport, std::string address) {
  Config c;
  c.id = "p1";
  c.transport = std::move(transport);
  c.address = std::move(address);
  return c;
}

TEST(DeviceKeyTest, TheSameDeviceWhateverItsSpelling) {
  struct Case {
    Config a, b;
    bool same;
  };
  const Case cases[] = {
      {printer("tcp", "LocalHost:9100"), printer("tcp", "localhost"), true},
      {printer("tcp", "192.168.1.50"), printer("tcp", "192.168.1.50:9100"), true},
      {printer("tcp", "FE80::1"), printer("tcp", "[fe80::1]:9100"), true},
      {printer("tcp", "192.168.1.50:9100"), printer("tcp", "192.168.1.50:9101"), false},
      {printer("serial", "com3"), printer("serial", "COM3"), true},
      {printer("queue", "KÜCHE"), printer("queue", "küche"), true},
      {printer("queue", "Receipts"), printer("queue", "Receipts 2"), false},
      // One address under two transports is two devices.
      {printer("tcp", "COM3"), printer("serial", "COM3"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.transport + ":" + c.a.address + " ~ " + c.b.transport + ":" + c.b.address);
    EXPECT_EQ(deviceKey(c.a) == deviceKey(c.b), c.same);
  }
  // A printer key never equals a device key, and names the id as it is.
  EXPECT_NE(printerKey("tcp"), deviceKey(printer("tcp", "")));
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
