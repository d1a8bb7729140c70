/*
 * Checks which addresses localIPv4 keeps and in what order, using hand-made lists so that the PC's
 * real interfaces play no part.
 */
#include "uplink/addresses.h"

#include <gtest/gtest.h>

namespace quarnel::uplink {
namespace {

netif::IPNet v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {{a, b, c, d}, {255, 255, 255, 0}};
}

netif::IPNet mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  netif::IPNet n;
  n.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  n.mask = std::vector<std::uint8_t>(16, 0xff);
  return n;
}

TEST(AddressesTest, KeepsThisPCsIPv4InOrder) {
  netif::IPNet v6;
  v6.ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  v6.mask = std::vector<std::uint8_t>(16, 0xff);
  // Three bytes are neither a 4-byte nor a 16-byte address, so this entry must be skipped.
  netif::IPNet odd;
  odd.ip = {1, 2, 3};
  const std::vector<netif::IPNet> addrs = {
      v4(192, 168, 1, 20), v4(127, 0, 0, 1),    v4(127, 1, 2, 3),     v6,
      v4(169, 254, 3, 4),  mapped(10, 0, 0, 7), mapped(127, 0, 0, 1), odd,
      v4(169, 253, 0, 1),  v4(172, 16, 0, 1)};
  EXPECT_EQ(localIPv4(addrs),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "169.253.0.1", "172.16.0.1"}));
  EXPECT_TRUE(localIPv4({}).empty());
}

}  // namespace
}  // namespace quarnel::uplink
