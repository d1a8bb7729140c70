/*
 * Turns address texts into socket addresses and back, comparing exact results and error texts. The
 * first test runs a table through ParseSocketAddress: a rejected text must give its expected
 * message, and an accepted one must print back unchanged. The second fills sockaddr structures by
 * hand and reads them with FromSockaddr, for IPv4, IPv6 and a family that is neither.
 */
#include "http/internal/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace quarnel::http {
namespace {

// What the socket address adds to base::SplitHostPort: a literal IP and a port from 0 to 65535.
TEST(SocketAddressTest, ParsesALiteralIpAndANumericPort) {
  struct Case {
    const char* address;
    const char* ip;  // null when parsing fails
    int port;
    const char* error;  // the error's text after "address <address>: "
  };
  // Both ends of the port range are accepted, 0 and 65535, and 65536 is the first number refused.
  // The short form "127.1" is refused although some parsers expand it to 127.0.0.1.
  const Case cases[] = {
      {"127.0.0.1:47610", "127.0.0.1", 47610, nullptr},
      {"0.0.0.0:0", "0.0.0.0", 0, nullptr},
      {"[::1]:65535", "::1", 65535, nullptr},
      {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", 80, nullptr},
      {"127.0.0.1:65536", nullptr, 0, "invalid port"},
      {"127.0.0.1:-1", nullptr, 0, "invalid port"},
      {"127.0.0.1:+80", nullptr, 0, "invalid port"},
      {"127.0.0.1:", nullptr, 0, "invalid port"},
      {"127.0.0.1:80x", nullptr, 0, "invalid port"},
      {"localhost:80", nullptr, 0, "the host is not an IP address"},
      {":80", nullptr, 0, "the host is not an IP address"},
      {"[]:80", nullptr, 0, "the host is not an IP address"},
      {"127.1:80", nullptr, 0, "the host is not an IP address"},
      // The splitter's own errors come through as they are.
      {"127.0.0.1", nullptr, 0, "missing port in address"},
      {"::1:80", nullptr, 0, "too many colons in address"},
      {"[::1:80", nullptr, 0, "missing ']' in address"},
      {"a]b:80", nullptr, 0, "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Result<SocketAddress> got = ParseSocketAddress(c.address);
    if (c.ip == nullptr) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Text(), std::string("address ") + c.address + ": " + c.error);
      // A failed result holds no address, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(*got, (SocketAddress{c.ip, c.port}));
    EXPECT_EQ(got->Text(), c.address);
  }
}

TEST(SocketAddressTest, FromSockaddr) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // Ports are stored in network byte order; without htons a little-endian machine would read back
  // another number.
  v4.sin_port = htons(47610);
  inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
  EXPECT_EQ(FromSockaddr(reinterpret_cast<sockaddr*>(&v4)), (SocketAddress{"192.168.1.20", 47610}));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &v6.sin6_addr);
  const SocketAddress mapped = FromSockaddr(reinterpret_cast<sockaddr*>(&v6));
  EXPECT_EQ(mapped, (SocketAddress{"::ffff:10.0.0.1", 443}));
  EXPECT_EQ(mapped.Text(), "[::ffff:10.0.0.1]:443");
  // A family that is neither IPv4 nor IPv6 gives the default address.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(FromSockaddr(&other), SocketAddress{});
}

}  // namespace
}  // namespace quarnel::http
