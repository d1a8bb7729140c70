#include "peers/udp.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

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

}  // namespace
}  // namespace quarnel::peers
