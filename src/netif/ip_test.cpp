#include "netif/ip.h"

#include <gtest/gtest.h>

namespace quarnel::netif {
namespace {

TEST(IPTest, TextsAndTheirClasses) {
  struct Case {
    std::string text;
    std::optional<IP> ip;  // none: not an address
    bool loopback;
    bool private4;
  };
  const IP v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {
      {"127.0.0.1", IP{127, 0, 0, 1}, true, false},
      {"127.255.0.3", IP{127, 255, 0, 3}, true, false},
      {"::1", v6_loopback, true, false},
      {"::ffff:127.0.0.1", IP{127, 0, 0, 1}, true, false},  // the mapped form folds to 4 bytes
      {"10.0.0.5", IP{10, 0, 0, 5}, false, true},
      {"172.16.0.1", IP{172, 16, 0, 1}, false, true},
      {"172.31.255.255", IP{172, 31, 255, 255}, false, true},
      {"172.32.0.1", IP{172, 32, 0, 1}, false, false},
      {"172.15.0.1", IP{172, 15, 0, 1}, false, false},
      {"192.168.1.20", IP{192, 168, 1, 20}, false, true},
      {"::ffff:192.168.1.20", IP{192, 168, 1, 20}, false, true},
      {"192.169.1.1", IP{192, 169, 1, 1}, false, false},
      {"8.8.8.8", IP{8, 8, 8, 8}, false, false},
      {"10.0.0", std::nullopt, false, false},
      {"010.0.0.5", std::nullopt, false, false},
      {"fe80::1%eth0", std::nullopt, false, false},
      {"host", std::nullopt, false, false},
      {"", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IP> ip = ParseIP(c.text);
    ASSERT_EQ(ip, c.ip);
    // Refused texts have no bytes to classify, so their two flags in the table are not looked at.
    if (!ip) continue;
    EXPECT_EQ(IsLoopback(*ip), c.loopback);
    EXPECT_EQ(IsPrivate4(*ip), c.private4);
    const std::optional<IPv4> v4 = ParseIPv4(c.text);
    EXPECT_EQ(v4.has_value(), ip->size() == 4);
    if (v4) {
      EXPECT_EQ(Dotted(*v4), c.text.substr(c.text.rfind(':') + 1));
    }
  }
}

TEST(IPTest, IPv4OfBytes) {
  EXPECT_EQ(V4Of(IP{10, 0, 0, 5}), (IPv4{10, 0, 0, 5}));
  EXPECT_EQ(V4Of(IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}), (IPv4{10, 0, 0, 5}));
  // Only one of the two 0xff bytes is there, so the prefix does not match and this stays an IPv6
  // address.
  EXPECT_EQ(V4Of(IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 10, 0, 0, 5}), std::nullopt);
  EXPECT_EQ(V4Of(IP{10, 0, 0}), std::nullopt);
  EXPECT_FALSE(IsLoopback(IP{}));
  EXPECT_FALSE(IsPrivate4(IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 5}));
}

}  // namespace
}  // namespace quarnel::netif
