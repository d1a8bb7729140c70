/*
 * Tests the sweep step by step: which hosts a set of prefixes yields, which are left out because a
 * driven printer is there, how attempts are dialled side by side, and which interface gives the
 * own prefix. Dialers and resolvers are passed in as functions, so the tests use made-up ones and
 * contact no other host; the one real dial goes to loopback. Dialers run on many threads at once,
 * so the state they share with a test is changed only under a mutex.
 */
#include "discover/internal/sweep.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarnel::discover {
namespace {

// `ip` must be a valid IPv4 address, as the parsed result is used unchecked.
Prefix prefix(const std::string& ip, int bits) {
  IPv4 a = *parseIPv4(ip);
  return {{std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)},
          bits};
}

TEST(Sweep, TargetsOfTheOwnNetwork) {
  struct Case {
    const char* what;
    std::vector<Prefix> prefixes;
    std::string first, last;
    std::size_t count;
  };
  // A count above zero is the size less the network, broadcast and own addresses: 256 - 3 = 253
  // for a /24, 64 - 3 = 61 for a /26. In the last case two own addresses lie in the network, which
  // leaves 252.
  const Case cases[] = {
      {"a /24 without the own address",
       {prefix("192.168.1.20", 24)},
       "192.168.1.1",
       "192.168.1.254",
       253},
      {"a /8 is clamped to its /24", {prefix("10.1.2.3", 8)}, "10.1.2.1", "10.1.2.254", 253},
      {"a /26", {prefix("192.168.1.20", 26)}, "192.168.1.1", "192.168.1.62", 61},
      {"a /30", {prefix("172.16.0.1", 30)}, "172.16.0.2", "172.16.0.2", 1},
      {"a /31", {prefix("192.168.1.20", 31)}, "", "", 0},
      {"a /32", {prefix("192.168.1.20", 32)}, "", "", 0},
      {"a public address", {prefix("203.0.113.7", 24)}, "", "", 0},
      {"next to 172.16/12 is public", {prefix("172.32.0.5", 24)}, "", "", 0},
      {"only the first private network; a second address in it is left out too",
       {prefix("203.0.113.7", 24), prefix("192.168.1.20", 24), prefix("192.168.1.30", 24),
        prefix("10.0.0.1", 24)},
       "192.168.1.1",
       "192.168.1.254",
       252},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<IPv4> t = targets(c.prefixes);
    ASSERT_EQ(t.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(dotted(t.front()), c.first);
    EXPECT_EQ(dotted(t.back()), c.last);
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
  }
  const std::vector<IPv4> t = targets({prefix("192.168.1.20", 24)});
  EXPECT_EQ(std::count(t.begin(), t.end(), *parseIPv4("192.168.1.20")), 0);
}

TEST(Sweep, DrivenHostsAreLeftOut) {
  std::vector<std::string> asked;
  Resolver resolve = [&](const base::Context&, const std::string& host) {
    asked.push_back(host);
    if (host == "bar.local") return std::vector<std::string>{"192.168.1.60", "fe80::1"};
    return std::vector<std::string>{};
  };
  const std::set<IPv4> hosts =
      drivenHosts(base::Context::Background(),
                  {"192.168.1.50:9100", "192.168.1.51", "[::ffff:192.168.1.52]:9100",
                   "bar.local:9100", "gone.local", "[fe80::2]:9100"},
                  resolve);
  std::set<std::string> texts;
  for (IPv4 a : hosts) texts.insert(dotted(a));
  EXPECT_EQ(texts, (std::set<std::string>{"192.168.1.50", "192.168.1.51", "192.168.1.52",
                                          "192.168.1.60"}));
  // Only names reach the resolver; the literals, the IPv6 one included, do not.
  EXPECT_EQ(asked, (std::vector<std::string>{"bar.local", "gone.local"}));

  // The whole walk leaves them out: nothing answers, but every target is tried once.
  std::mutex mu;
  std::set<std::string> tried;
  Dialer dial = [&](const base::Context&, const std::string& address) {
    std::lock_guard lock(mu);
    tried.insert(address);
    return address == "192.168.1.7:9100";
  };
  std::vector<Found> found =
      sweepNeighbours(base::Context::Background(), {prefix("192.168.1.20", 24)},
                      {"192.168.1.50:9100", "bar.local"}, dial, resolve);
  // 254 hosts less the own .20, the driven .50, and .60, which bar.local resolves to.
  EXPECT_EQ(tried.size(), 251u);
  EXPECT_EQ(tried.count("192.168.1.50:9100") + tried.count("192.168.1.60:9100") +
                tried.count("192.168.1.20:9100"),
            0u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Found{.transport = "tcp",
                             .address = "192.168.1.7:9100",
                             .name = "192.168.1.7",
                             .detail = "answers on port 9100"}));
}

TEST(Sweep, AttemptsRunThirtyTwoAtOnceAndNoneStartsAfterTheEnd) {
  std::vector<std::string> addresses;
  for (int i = 1; i <= 100; ++i) addresses.push_back("10.0.0." + std::to_string(i) + ":9100");
  std::mutex mu;
  std::condition_variable_any cv;
  int running = 0, most = 0, started = 0;
  Dialer dial = [&](const base::Context& ctx, const std::string& address) {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    ++started;
    cv.notify_all();
    // The first 32 wait for one another, however slowly their threads start, so that all run at
    // once; each is then a host that never answers, which its 300 ms end.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= 32; });
    // The predicate is never true, so this returns only when the attempt's own 300 ms or the whole
    // sweep ends.
    ctx.Wait(lock, cv, [] { return false; });
    --running;
    // The dialer's answer counts even after its time has run out, and the third address is sure to
    // be among the first 32 tried.
    return address == "10.0.0.3:9100";
  };
  const base::Context ctx = base::Context::Background().WithCancel();
  std::vector<std::string> found;
  // `sweep` blocks until its attempts end, so it needs a thread of its own for the test to cancel
  // it midway.
  std::thread sweeping([&] {
    found = sweep(ctx, addresses, std::chrono::milliseconds(300), 32, dial);
  });
  {
    // Attempts ended by their own time make room for others, until the sweep's end.
    std::unique_lock lock(mu);
    // A 33rd start shows that a slot is given back when an attempt ends.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started > 32; }));
  }
  ctx.Cancel();
  // After the join no other thread touches the counters or `found`, so they are read without the
  // lock.
  sweeping.join();
  // Exactly 32: the bound keeps it from going higher, and the wait in the dialer makes it get
  // there.
  EXPECT_EQ(most, 32);
  EXPECT_LT(started, 100);  // the attempts after the end never began
  EXPECT_EQ(found, std::vector<std::string>{"10.0.0.3:9100"});
}

// A listener on loopback; `Close` leaves a port that refuses.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left 0, so the kernel picks a free one, which `getsockname` then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    // Marks it closed, so that the destructor after an early `Close` does not close a descriptor
    // number that may by then belong to something else.
    fd = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  int fd = -1;
  int port = 0;
};

TEST(Sweep, AHostThatAcceptsIsFoundAndOneThatRefusesIsNot) {
  Listener open;  // accepts through its backlog and sends nothing
  // Both are open at once, so their ports differ and closing this one leaves the other listening.
  Listener closed;
  const std::string refused = closed.Address();
  closed.Close();
  const std::vector<std::string> found =
      sweep(base::Context::Background(), {refused, open.Address()}, kAttemptLimit, 32, dialTCP);
  EXPECT_EQ(found, std::vector<std::string>{open.Address()});
}

TEST(Sweep, OwnPrefixIsTheOutwardAddressOfAnUpInterface) {
  auto net = [](const std::string& ip, const std::string& mask) {
    IPv4 a = *parseIPv4(ip), m = *parseIPv4(mask);
    return netif::IPNet{
        {std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)},
        {std::uint8_t(m >> 24), std::uint8_t(m >> 16), std::uint8_t(m >> 8), std::uint8_t(m)}};
  };
  const std::uint32_t up = netif::kFlagUp | netif::kFlagBroadcast;
  // Entries 2 to 4 hold the wanted address and are still passed over, each for a reason of its
  // own; entry 5 has it as its second address.
  const std::vector<netif::Interface> interfaces = {
      {1, up | netif::kFlagLoopback, {net("127.0.0.1", "255.0.0.0")}},
      {2, netif::kFlagBroadcast, {net("192.168.1.20", "255.255.255.0")}},  // down
      {3, up | netif::kFlagPointToPoint, {net("192.168.1.20", "255.255.255.0")}},
      {4, up, {net("192.168.1.20", "255.0.255.0")}},  // not contiguous
      {5, up, {net("192.168.1.21", "255.255.255.0"), net("192.168.1.20", "255.255.255.192")}},
  };
  const std::optional<Prefix> own = ownPrefix(parseIPv4("192.168.1.20"), interfaces);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->bits, 26);
  EXPECT_FALSE(ownPrefix(std::nullopt, interfaces).has_value());
  EXPECT_FALSE(ownPrefix(parseIPv4("192.168.1.99"), interfaces).has_value());
}

}  // namespace
}  // namespace quarnel::discover
