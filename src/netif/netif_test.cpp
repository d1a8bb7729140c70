/*
 * Checks the interface listing against the running system: once on this PC's real loopback, and
 * once in a network namespace whose whole content the test itself sets up, so that exact lists and
 * their order can be compared. The namespace belongs to one short-lived thread, which makes the
 * links, takes the listings and looks up the indexes before it ends; only its results come back.
 * That second test needs root and skips itself otherwise.
 */
#include "netif/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace quarnel::netif {
namespace {

// The prefix length is the count of one bits in the mask: bytes 255, 255, 0, 0 give 8 + 8, so
// "/16".
std::string textOf(const IPNet& net) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(net.ip.size() == 4 ? AF_INET : AF_INET6, net.ip.data(), buf, sizeof buf);
  int bits = 0;
  for (std::uint8_t b : net.mask) bits += __builtin_popcount(b);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::string textOf(const std::vector<IPNet>& nets) {
  std::string text;
  for (const IPNet& net : nets) text += (text.empty() ? "" : " ") + textOf(net);
  return text;
}

TEST(InterfacesTest, LoopbackIsListedWithItsFlagsAndAddresses) {
  auto interfaces = Interfaces();
  ASSERT_TRUE(interfaces.Ok()) << interfaces.Err().Text();
  const Interface* lo = nullptr;
  for (const Interface& iface : *interfaces) {
    // `if_nametoindex` gives 0 for an unknown name, and no interface has that index, so `lo` then
    // stays null.
    if (iface.index == static_cast<int>(if_nametoindex("lo"))) lo = &iface;
  }
  ASSERT_NE(lo, nullptr);
  // Broadcast and point-to-point are in the mask to prove them unset; flags outside it may differ
  // between PCs.
  EXPECT_EQ(lo->flags & (kFlagUp | kFlagLoopback | kFlagBroadcast | kFlagPointToPoint),
            kFlagUp | kFlagLoopback);
  EXPECT_NE(textOf(lo->addrs).find("127.0.0.1/8"), std::string::npos) << textOf(lo->addrs);
}

// In a network namespace of this thread's own, with a veth pair: "va" up with two IPv4
// addresses (one under a label) and one IPv6 address, "vb" up with none.
struct Listing {
  std::string setup_error;
  // Starts as an error, so a setup that ended early cannot pass for an empty listing.
  base::Result<std::vector<Interface>> interfaces = base::Error("not listed");
  base::Result<std::vector<IPNet>> addrs = base::Error("not listed");
  std::vector<std::string> texts;
  int lo = 0, va = 0, vb = 0;
};

Listing listInOwnNamespace() {
  Listing out;
  // `unshare` moves only the calling thread, so the rest of the test process keeps its network.
  // The join comes before `out` is returned, as the thread writes to it by reference.
  std::thread([&out] {
    if (::unshare(CLONE_NEWNET) != 0) {
      out.setup_error = "skip";
      return;
    }
    // The child shell inherits this thread's namespace. With `addrgenmode none` the kernel adds no
    // fe80 address that would upset the exact lists.
    const char* setup =
        "ip link add va type veth peer name vb && ip link set vb addrgenmode none && "
        "ip link set va addrgenmode none && "
        "ip addr add 192.168.77.20/24 dev va && ip addr add 10.9.0.1/16 dev va label va:1 && "
        "ip addr add fd00:77::20/64 dev va nodad && "
        "ip link set lo up && ip link set va up && ip link set vb up";
    if (std::system(setup) != 0) {
      out.setup_error = "ip failed";
      return;
    }
    out.interfaces = Interfaces();
    out.addrs = InterfaceAddrs();
    out.texts = AddressTexts();
    // Indexes belong to a namespace, so they are looked up on this thread.
    out.lo = static_cast<int>(if_nametoindex("lo"));
    out.va = static_cast<int>(if_nametoindex("va"));
    out.vb = static_cast<int>(if_nametoindex("vb"));
  }).join();
  return out;
}

TEST(InterfacesTest, ListsEveryInterfaceOfANamespaceInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Listing got = listInOwnNamespace();
  if (got.setup_error == "skip") GTEST_SKIP() << "no network namespace can be made here";
  ASSERT_EQ(got.setup_error, "");
  ASSERT_TRUE(got.interfaces.Ok()) << got.interfaces.Err().Text();
  ASSERT_EQ(got.interfaces->size(), 3u);
  const auto& ifs = *got.interfaces;

  EXPECT_EQ(ifs[0].index, got.lo);
  EXPECT_EQ(textOf(ifs[0].addrs), "127.0.0.1/8 ::1/128");
  EXPECT_EQ(ifs[0].flags & kFlagLoopback, kFlagLoopback);

  // The link order of the platform: va was made first, then its peer.
  const Interface& va = ifs[1].index == got.va ? ifs[1] : ifs[2];
  // Both picks test `ifs[1]`, so the two names refer to different entries in either order.
  const Interface& vb = ifs[1].index == got.va ? ifs[2] : ifs[1];
  EXPECT_EQ(va.index, got.va);
  EXPECT_EQ(vb.index, got.vb);
  EXPECT_EQ(textOf(va.addrs), "192.168.77.20/24 10.9.0.1/16 fd00:77::20/64");
  EXPECT_EQ(
      va.flags & (kFlagUp | kFlagBroadcast | kFlagLoopback | kFlagPointToPoint | kFlagMulticast),
      kFlagUp | kFlagBroadcast | kFlagMulticast);
  EXPECT_EQ(vb.flags & kFlagUp, kFlagUp);
  EXPECT_TRUE(vb.addrs.empty()) << textOf(vb.addrs);

  ASSERT_TRUE(got.addrs.Ok()) << got.addrs.Err().Text();
  std::vector<IPNet> joined;
  for (const Interface& iface : ifs)
    joined.insert(joined.end(), iface.addrs.begin(), iface.addrs.end());
  EXPECT_EQ(textOf(*got.addrs), textOf(joined));
  // Two of loopback, three of va, none of vb.
  EXPECT_EQ(got.addrs->size(), 5u);
  // As text, IPv6 included: the checks that refuse this PC's own addresses need them all.
  EXPECT_EQ(got.texts, (std::vector<std::string>{"127.0.0.1", "::1", "192.168.77.20", "10.9.0.1",
                                                 "fd00:77::20"}));
}

}  // namespace
}  // namespace quarnel::netif
