// The network kind against real hosts: two network namespaces made by the test, joined by a
// veth pair, with port 9100 listening on addresses of the second. Only root can make them; the
// test refuses to sweep unless the interface list it sees is exactly the one it made.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "discover/internal/sweep.h"
#include "discover/search.h"
#include "netif/netif.h"
#include "support/netns.h"

namespace quarnel::discover {
namespace {

using quarnel::testing::InNamespace;
using quarnel::testing::RunQuiet;

// A socket listening on ip:9100, made inside the namespace of the calling thread. The kernel
// completes connections through its backlog; nothing is ever sent.
int listenOn(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPrinterPort);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SweepInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here passes over the test body, but `TearDown` still runs; with `made_` false and
    // no sockets it has nothing to undo.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the sweep runs only in network namespaces the test makes, which needs root";
    }
    const std::string id = std::to_string(::getpid());
    here_ = "qsa" + id;
    there_ = "qsb" + id;
    const std::string va = "qva" + id, vb = "qvb" + id;
    made_ = RunQuiet("ip netns add " + here_) == 0 && RunQuiet("ip netns add " + there_) == 0;
    ASSERT_TRUE(made_) << "cannot make network namespaces";
    // The order matters. Each end is moved before it gets its addresses, because a move between
    // namespaces drops them, and the default route comes last, because the kernel takes no route
    // through a link that is down.
    for (const std::string& step :
         {"ip link add " + va + " type veth peer name " + vb,
          "ip link set " + va + " netns " + here_, "ip link set " + vb + " netns " + there_,
          "ip -n " + here_ + " addr add 192.168.77.20/24 dev " + va,
          "ip -n " + there_ + " addr add 192.168.77.50/24 dev " + vb,
          "ip -n " + there_ + " addr add 192.168.77.51/24 dev " + vb,
          "ip -n " + here_ + " link set " + va + " up",
          "ip -n " + there_ + " link set " + vb + " up", "ip -n " + here_ + " link set lo up",
          "ip -n " + there_ + " link set lo up",
          "ip -n " + here_ + " route add default dev " + va}) {
      ASSERT_EQ(RunQuiet(step), 0) << step;
    }
    // A socket stays in the namespace where it was made, so these go on listening there after the
    // call has returned.
    const bool there = InNamespace(there_, [&] {
      listening_.push_back(listenOn("192.168.77.50"));
      listening_.push_back(listenOn("192.168.77.51"));
    });
    ASSERT_TRUE(there) << "cannot enter " << there_;
    const bool here = InNamespace(here_, [&] { listening_.push_back(listenOn("192.168.77.20")); });
    ASSERT_TRUE(here) << "cannot enter " << here_;
    // Checked only now, so that each descriptor is already in `listening_` for `TearDown` to
    // close.
    for (int fd : listening_) ASSERT_GE(fd, 0) << "cannot listen on port 9100";
  }
  void TearDown() override {
    // Sockets go first, since an open one keeps its namespace alive after the name is deleted. The
    // veth pair goes with the namespaces.
    for (int fd : listening_) {
      if (fd >= 0) ::close(fd);
    }
    if (made_) {
      RunQuiet("ip netns del " + here_);
      RunQuiet("ip netns del " + there_);
    }
  }

  // Inside `here_`: the interfaces must be exactly loopback and the veth end this test made.
  static void expectOnlyOurInterfaces(const std::string& own) {
    auto interfaces = netif::Interfaces();
    ASSERT_TRUE(interfaces.Ok()) << interfaces.Err().Text();
    std::vector<std::string> v4;
    for (const netif::Interface& i : *interfaces) {
      for (const netif::IPNet& n : i.addrs) {
        // IPv6 addresses are left out of the comparison, as the kernel adds its own to links that
        // are up.
        if (n.ip.size() != 4) continue;
        int bits = 0;
        for (std::uint8_t b : n.mask) bits += __builtin_popcount(b);
        v4.push_back(std::to_string(n.ip[0]) + "." + std::to_string(n.ip[1]) + "." +
                     std::to_string(n.ip[2]) + "." + std::to_string(n.ip[3]) + "/" +
                     std::to_string(bits));
      }
    }
    // The count also catches an interface that has no IPv4 address and so is not in `v4`.
    ASSERT_EQ(interfaces->size(), 2u) << "refusing to sweep: not the namespace this test made";
    ASSERT_THAT(v4, ::testing::UnorderedElementsAre("127.0.0.1/8", own))
        << "refusing to sweep: not the namespace this test made";
  }

  std::string here_, there_;
  bool made_ = false;
  std::vector<int> listening_;
};

TEST_F(SweepInNamespaces, FindsTheListeningHostAndSkipsTheOwnAndTheDrivenOnes) {
  Answer a;
  base::Duration took{};
  const bool entered = InNamespace(here_, [&] {
    expectOnlyOurInterfaces("192.168.77.20/24");
    // A failed ASSERT returns only from the function it is in, so without this the sweep would go
    // ahead in the wrong namespace.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(outward(), parseIPv4("192.168.77.20"));
    const auto start = base::SteadyClock::now();
    // A driven printer by a name that never resolves holds the sweep up for 2 s at most.
    a = networkPrinters(base::Context::Background(),
                        {"192.168.77.51:9100", "printer.invalid:9100"});
    took = base::SteadyClock::now() - start;
  });
  ASSERT_TRUE(entered) << "cannot enter " << here_;
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a.err.Ok()) << a.err.Text();
  // Both .20 and .51 listen too: the first is absent because it is the sweeping side's own
  // address, the second because it is in the driven list.
  EXPECT_THAT(a.found, ::testing::ElementsAre(Found{.transport = "tcp",
                                                    .address = "192.168.77.50:9100",
                                                    .name = "192.168.77.50",
                                                    .detail = "answers on port 9100"}));
  // The limit covers lookups and dials together; the 500 ms are slack for the threads to end.
  EXPECT_LE(took, kSweepLimit + std::chrono::milliseconds(500));
}

TEST_F(SweepInNamespaces, APublicOutwardAddressSweepsNothing) {
  const std::string va = "qva" + std::to_string(::getpid());
  // Removing the last address also drops the link's routes, so the default route has to be added
  // again, after the new address.
  for (const std::string& step : {"ip -n " + here_ + " addr flush dev " + va,
                                  "ip -n " + here_ + " addr add 203.0.113.7/24 dev " + va,
                                  "ip -n " + here_ + " route add default dev " + va}) {
    ASSERT_EQ(RunQuiet(step), 0) << step;
  }
  Answer a;
  const bool entered = InNamespace(here_, [&] {
    expectOnlyOurInterfaces("203.0.113.7/24");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(outward(), parseIPv4("203.0.113.7"));
    a = networkPrinters(base::Context::Background(), {});
  });
  ASSERT_TRUE(entered) << "cannot enter " << here_;
  if (HasFatalFailure()) return;
  EXPECT_TRUE(a.err.Ok());
  EXPECT_TRUE(a.found.empty());
}

}  // namespace
}  // namespace quarnel::discover
