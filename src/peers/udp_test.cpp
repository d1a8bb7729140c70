#include "peers/udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quarnel::peers {
namespace {

using namespace std::chrono_literals;

// A datagram says when it arrived, not when it was read: one read a while after it came has
// waited in the socket meanwhile. The kernel starts stamping arrivals a moment after the first
// socket asks for it (until then it stamps a datagram as it is read), so the test sends until a
// stamp lies before the read.
TEST(UdpSocket, ADatagramSaysWhenItArrived) {
  auto to = UdpSocket::Open(0);
  auto from = UdpSocket::Open(0);
  ASSERT_TRUE(to.Ok() && from.Ok());
  std::array<char, 16> buffer{};
  std::string read;
  const bool stamped = ::quarnel::testing::Eventually(
      [&] {
        const base::WallTime before = base::WallClock::now();
        if (!from->SendTo("one", {127, 0, 0, 1}, to->Port()).Ok()) return false;
        const base::WallTime sent = base::WallClock::now();
        std::this_thread::sleep_for(50ms);  // the wait in the socket that the stamp must show
        auto got = to->Receive(buffer);
        if (!got.Ok()) return false;
        read = std::string(buffer.data(), got->size) + " from " + got->source;
        return got->arrived >= before && got->arrived <= sent;
      },
      5s, 0ms);
  EXPECT_TRUE(stamped);
  EXPECT_EQ(read, "one from 127.0.0.1");
}

// A kernel that refuses one option, as ENOPROTOOPT.
template <int kRefused>
int refusing(int fd, int level, int name, const void* value, socklen_t size) {
  if (level == SOL_SOCKET && name == kRefused) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return ::setsockopt(fd, level, name, value, size);
}

// The arrival stamps are optional: without them the socket sends and receives all the same, and
// a datagram says no arrival (its reading stands for it). The options it needs are not.
TEST(UdpSocket, ArrivalStampsAreOptionalAndTheOtherOptionsAreNot) {
  struct Case {
    std::string name;
    UdpOptions options;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"arrival stamps refused", {.set_option = refusing<SO_TIMESTAMPNS>}, true},
      {"broadcast refused", {.set_option = refusing<SO_BROADCAST>}, false},
      {"reusing the address refused", {.set_option = refusing<SO_REUSEADDR>}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto to = UdpSocket::Open(0, c.options);
    ASSERT_EQ(to.Ok(), c.opens);
    if (!c.opens) {
      EXPECT_NE(to.Err().Text().find("listen udp 0.0.0.0:0"), std::string::npos) << to.Err().Text();
      continue;
    }
    auto from = UdpSocket::Open(0);
    ASSERT_TRUE(from.Ok());
    ASSERT_TRUE(from->SendTo("one", {127, 0, 0, 1}, to->Port()).Ok());
    std::array<char, 16> buffer{};
    auto got = to->Receive(buffer);
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(std::string(buffer.data(), got->size) + " from " + got->source, "one from 127.0.0.1");
    EXPECT_TRUE(base::IsZero(got->arrived));
  }
}

}  // namespace
}  // namespace quarnel::peers
