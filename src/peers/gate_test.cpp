// The peer port's connection gate.
#include "peers/internal/gate.h"

#include <gtest/gtest.h>

namespace quarnel::peers {
namespace {

http::Endpoints ends(const std::string& remote, const std::string& local = "192.168.1.20") {
  return {local + ":47613", remote + ":50000", local, remote};
}

TEST(Gate, FourFromOneAddressAndTwelveFromStrangersWhileSiblingsPass) {
  auto gate = std::make_shared<Gate>([](const std::string& a) { return a == "192.168.1.30"; });
  const http::ConnectionGate admit = gate->shopOnly();
  std::vector<std::unique_ptr<http::Admission>> open;
  // Each admission holds its place until destroyed, so the vector keeps four open.
  for (int i = 0; i < 4; ++i) open.push_back(admit(ends("192.168.1.30")));
  EXPECT_EQ(admit(ends("192.168.1.30")), nullptr);  // the fifth from the sibling's address
  open.pop_back();
  // The temporary admission dies with the statement, so three stay open.
  EXPECT_NE(admit(ends("192.168.1.30")), nullptr);  // one left: room again

  std::vector<std::unique_ptr<http::Admission>> strangers;
  for (int i = 0; i < 12; ++i) {
    strangers.push_back(admit(ends("10.0.0." + std::to_string(i + 1))));
    ASSERT_NE(strangers.back(), nullptr) << i;
  }
  EXPECT_EQ(admit(ends("10.0.0.100")), nullptr);  // the thirteenth stranger
  open.clear();
  EXPECT_NE(admit(ends("192.168.1.30")), nullptr);  // a sibling still passes
  strangers.pop_back();
  EXPECT_NE(admit(ends("10.0.0.100")), nullptr);
}

TEST(Gate, OnlyPrivateAddressesAtBothEnds) {
  auto gate = std::make_shared<Gate>([](const std::string&) { return false; });
  const http::ConnectionGate admit = gate->shopOnly();
  EXPECT_EQ(admit(ends("8.8.8.8")), nullptr);
  // Loopback lies outside the three private ranges, so it is refused too.
  EXPECT_EQ(admit(ends("127.0.0.1")), nullptr);
  // The remote end passes here; the local end alone causes the refusal.
  EXPECT_EQ(admit(ends("192.168.1.30", "203.0.113.5")), nullptr);
  EXPECT_EQ(admit(ends("not an address")), nullptr);
  EXPECT_NE(admit(ends("172.16.4.4", "10.1.1.1")), nullptr);
}

}  // namespace
}  // namespace quarnel::peers
