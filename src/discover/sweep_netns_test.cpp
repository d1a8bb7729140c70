// The network kind against real hosts: two network namespaces made by the test, joined by a
// veth pair, with port 9100 listening on addresses of the second. Only root can make them; the
// test refuses to sweep unless the interface list it sees is exactly the one it made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "discover/internal/sweep.h"
#include "discover/search.h"
#include "netif/netif.h"

namespace quarnel::discover {
namespace {

bool sh(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }

// Runs `fn` on a thread that has entered the namespace; the threads it starts are in it too.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "no namespace " << ns;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << "cannot enter " << ns;
    ::close(fd);
    fn();
  }).join();
}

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
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the sweep runs only in network namespaces the test makes, which needs root";
    }
    const std::string id = std::to_string(::getpid());
    here_ = "qsa" + id;
    there_ = "qsb" + id;
    const std::string va = "qva" + id, vb = "qvb" + id;
    made_ = sh("ip netns add " + here_) && sh("ip netns add " + there_);
    ASSERT_TRUE(made_) << "cannot make network namespaces";
    ASSERT_TRUE(sh("ip link add " + va + " type veth peer name " + vb) &&
                sh("ip link set " + va + " netns " + here_) &&
                sh("ip link set " + vb + " netns " + there_) &&
                sh("ip -n " + here_ + " addr add 192.168.77.20/24 dev " + va) &&
                sh("ip -n " + there_ + " addr add 192.168.77.50/24 dev " + vb) &&
                sh("ip -n " + there_ + " addr add 192.168.77.51/24 dev " + vb) &&
                sh("ip -n " + here_ + " link set " + va + " up") &&
                sh("ip -n " + there_ + " link set " + vb + " up") &&
                sh("ip -n " + here_ + " link set lo up") &&
                sh("ip -n " + there_ + " link set lo up") &&
                sh("ip -n " + here_ + " route add default dev " + va));
    inNamespace(there_, [&] {
      listening_.push_back(listenOn("192.168.77.50"));
      listening_.push_back(listenOn("192.168.77.51"));
    });
    inNamespace(here_, [&] { listening_.push_back(listenOn("192.168.77.20")); });
    for (int fd : listening_) ASSERT_GE(fd, 0) << "cannot listen on port 9100";
  }
  void TearDown() override {
    for (int fd : listening_) {
      if (fd >= 0) ::close(fd);
    }
    if (made_) {
      sh("ip netns del " + here_);
      sh("ip netns del " + there_);
    }
  }

  // Inside `here_`: the interfaces must be exactly loopback and the veth end this test made.
  static void expectOnlyOurInterfaces(const std::string& own) {
    auto interfaces = netif::Interfaces();
    ASSERT_TRUE(interfaces.Ok()) << interfaces.Err().Text();
    std::vector<std::string> v4;
    for (const netif::Interface& i : *interfaces) {
      for (const netif::IPNet& n : i.addrs) {
        if (n.ip.size() != 4) continue;
        int bits = 0;
        for (std::uint8_t b : n.mask) bits += __builtin_popcount(b);
        v4.push_back(std::to_string(n.ip[0]) + "." + std::to_string(n.ip[1]) + "." +
                     std::to_string(n.ip[2]) + "." + std::to_string(n.ip[3]) + "/" +
                     std::to_string(bits));
      }
    }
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
  inNamespace(here_, [&] {
    expectOnlyOurInterfaces("192.168.77.20/24");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(outward(), parseIPv4("192.168.77.20"));
    const auto start = base::Clock::now();
    // A driven printer by a name that never resolves holds the sweep up for 2 s at most.
    a = networkPrinters(base::Context::Background(),
                        {"192.168.77.51:9100", "printer.invalid:9100"});
    took = base::Clock::now() - start;
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a.err.Ok()) << a.err.Text();
  EXPECT_THAT(a.found, ::testing::ElementsAre(Found{.transport = "tcp",
                                                    .address = "192.168.77.50:9100",
                                                    .name = "192.168.77.50",
                                                    .detail = "answers on port 9100"}));
  EXPECT_LE(took, kSweepLimit + std::chrono::milliseconds(500));
}

TEST_F(SweepInNamespaces, APublicOutwardAddressSweepsNothing) {
  const std::string va = "qva" + std::to_string(::getpid());
  ASSERT_TRUE(sh("ip -n " + here_ + " addr flush dev " + va) &&
              sh("ip -n " + here_ + " addr add 203.0.113.7/24 dev " + va) &&
              sh("ip -n " + here_ + " route add default dev " + va));
  Answer a;
  inNamespace(here_, [&] {
    expectOnlyOurInterfaces("203.0.113.7/24");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(outward(), parseIPv4("203.0.113.7"));
    a = networkPrinters(base::Context::Background(), {});
  });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(a.err.Ok());
  EXPECT_TRUE(a.found.empty());
}

}  // namespace
}  // namespace quarnel::discover
