// The nftables table in a network namespace of the test's own: a host "bridge" with a private
// and a public address, and a host "device" on the same link with one of each, so that the
// same packets arrive once from a private and once from a public source.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/run_program.h"
#include "firewall/nftables.h"
#include "support/netns.h"

namespace quarnel::firewall {
namespace {

using namespace std::chrono_literals;

constexpr char kBridgePrivate[] = "192.168.77.20";
constexpr char kBridgePublic[] = "198.51.100.20";
constexpr char kDevicePrivate[] = "192.168.77.50";
constexpr char kDevicePublic[] = "198.51.100.50";
// How long a connection or datagram is given before it counts as dropped; on one link an
// accepted one arrives in well under a millisecond.
constexpr auto kDropped = 1s;

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

class NftablesNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test's body; the names below stay empty, which tells TearDown
    // there is nothing to delete.
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    // The process id keeps the names apart from those of another run at the same time. Linux takes
    // at most 15 characters for an interface name, and "vb" with a seven-digit id needs nine.
    const std::string id = std::to_string(::getpid());
    bridge_ = "qfw" + id + "b";
    device_ = "qfw" + id + "d";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"netns", "add", bridge_},
             {"netns", "add", device_},
             {"link", "add", "vb" + id, "type", "veth", "peer", "name", "vd" + id},
             {"link", "set", "vb" + id, "netns", bridge_},
             {"link", "set", "vd" + id, "netns", device_},
             {"-n", bridge_, "addr", "add", std::string(kBridgePrivate) + "/24", "dev", "vb" + id},
             {"-n", bridge_, "addr", "add", std::string(kBridgePublic) + "/24", "dev", "vb" + id},
             {"-n", device_, "addr", "add", std::string(kDevicePrivate) + "/24", "dev", "vd" + id},
             {"-n", device_, "addr", "add", std::string(kDevicePublic) + "/24", "dev", "vd" + id},
             {"-n", bridge_, "link", "set", "vb" + id, "up"},
             {"-n", device_, "link", "set", "vd" + id, "up"},
             {"-n", bridge_, "link", "set", "lo", "up"},
             {"-n", device_, "link", "set", "lo", "up"},
         }) {
      ip(args);
      // ip() fails with ASSERT, which returns only from ip() itself, so the loop has to look for
      // the failure.
      if (HasFatalFailure()) return;
    }
    made_ = true;
    // 47611 and 47612 are ports the tests give to the table; 47620 is never given to it.
    for (int port : {47611, 47612, 47620}) listeners_.push_back(listener(port));
  }
  void TearDown() override {
    // Open sockets keep a network namespace alive, so they are closed before it is deleted.
    for (int fd : listeners_) ::close(fd);
    if (!bridge_.empty())
      (void)base::RunProgram(base::Context::Background(), "ip", {"netns", "del", bridge_});
    if (!device_.empty())
      (void)base::RunProgram(base::Context::Background(), "ip", {"netns", "del", device_});
  }

  void ip(const std::vector<std::string>& args) {
    auto ran = base::RunProgram(base::Context::Background(), "ip", args);
    ASSERT_TRUE(ran.Ok()) << ran.Err().Text();
    ASSERT_TRUE(ran->Check().Ok()) << ran->Check().Text() << ": " << ran->output;
  }

  // A socket made inside `ns`, where it stays.
  static int socketIn(const std::string& ns, int type) {
    // A socket belongs to the namespace it was made in, even when it is used from outside later.
    // An empty answer becomes -1, on which the later bind fails.
    return quarnel::testing::InNamespace(
               ns, [type] { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); })
        .value_or(-1);
  }

  // Nothing accepts the connections: the kernel completes the handshake for a listening socket by
  // itself, and the backlog of 16 holds more than a test makes.
  int listener(int port) const {
    const int fd = socketIn(bridge_, SOCK_STREAM);
    const sockaddr_in any = address("0.0.0.0", port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
  }

  // Whether a TCP connection from `from` (in `ns`) to `to`:`port` is answered.
  static bool connects(const std::string& ns, const std::string& from, const std::string& to,
                       int port) {
    const int fd = socketIn(ns, SOCK_STREAM);
    const sockaddr_in source = address(from, 0);
    const sockaddr_in target = address(to, port);
    bool answered = false;
    // Binding to `from` fixes the source address that the table sees; port 0 lets the system
    // choose the port.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0) {
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      // The socket does not block, so connect returns at once and the socket turns writable when
      // the attempt ends, well or badly. SO_ERROR then tells which: 0 when connected, else the
      // errno.
      pollfd p{fd, POLLOUT, 0};
      // Stays -1 when poll times out, so a dropped packet counts as not answered.
      int error = -1;
      socklen_t len = sizeof error;
      if (::poll(&p, 1, static_cast<int>(kDropped / 1ms)) == 1) {
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      }
      answered = error == 0;
    }
    ::close(fd);
    return answered;
  }

  bool DeviceReaches(const std::string& from, int port) const {
    const std::string to = from == kDevicePrivate ? kBridgePrivate : kBridgePublic;
    return connects(device_, from, to, port);
  }

  // The sources of the datagrams that reach the bridge's UDP `port`, one sent from each of
  // the device's addresses.
  std::vector<std::string> DatagramsFrom(int port) const {
    // Bound before anything is sent, as a datagram to a port without a socket is lost.
    const int in = socketIn(bridge_, SOCK_DGRAM);
    const sockaddr_in any = address("0.0.0.0", port);
    EXPECT_EQ(::bind(in, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    for (const char* from : {kDevicePublic, kDevicePrivate}) {
      const int out = socketIn(device_, SOCK_DGRAM);
      const sockaddr_in source = address(from, 0);
      const sockaddr_in target =
          address(from == kDevicePrivate ? kBridgePrivate : kBridgePublic, port);
      EXPECT_EQ(::bind(out, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
      // sendto succeeds even when the bridge drops the datagram, so only the receiving side below
      // shows what got through.
      EXPECT_EQ(::sendto(out, from, std::strlen(from), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target),
                static_cast<ssize_t>(std::strlen(from)));
      ::close(out);
    }
    std::vector<std::string> sources;
    pollfd p{in, POLLIN, 0};
    // Each round waits up to a second anew and the loop ends at the first silent one, so even a
    // call that receives nothing takes a full second.
    while (::poll(&p, 1, static_cast<int>(kDropped / 1ms)) == 1) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      char buf[64];
      if (::recvfrom(in, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len) < 0) break;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      sources.emplace_back(text);
    }
    ::close(in);
    return sources;
  }

  // The words of `before` go between the namespace change and nft, so they run inside the
  // namespace: ip netns exec NAME setpriv ... nft.
  Nftables InBridge(std::vector<std::string> before = {}) const {
    std::vector<std::string> command{"ip", "netns", "exec", bridge_};
    command.insert(command.end(), before.begin(), before.end());
    command.push_back("nft");
    return Nftables({.command = command});
  }

  std::string Tables() const {
    auto ran = base::RunProgram(base::Context::Background(), "ip",
                                {"netns", "exec", bridge_, "nft", "list", "tables"});
    // When ip cannot run, its error text is returned, so a comparison with "" does not pass by
    // mistake.
    return ran.Ok() ? ran->output : ran.Err().Text();
  }

  std::string bridge_, device_;
  bool made_ = false;
  std::vector<int> listeners_;
};

TEST_F(NftablesNamespaceTest, LetsThePortsInFromPrivateNetworksOnly) {
  ASSERT_TRUE(made_);
  // Without the table every source gets in: what is refused below is the table's doing.
  EXPECT_TRUE(DeviceReaches(kDevicePublic, 47611));
  EXPECT_THAT(DatagramsFrom(47613), ::testing::ElementsAre(kDevicePublic, kDevicePrivate));

  Nftables nft = InBridge();
  ASSERT_TRUE(nft.Ensure(base::Context::Background(), {47611, 47612}, {47613}).Ok());
  EXPECT_EQ(Tables(), "table inet quarnel\n");
  EXPECT_TRUE(DeviceReaches(kDevicePrivate, 47611));
  EXPECT_TRUE(DeviceReaches(kDevicePrivate, 47612));
  EXPECT_FALSE(DeviceReaches(kDevicePublic, 47611));
  EXPECT_FALSE(DeviceReaches(kDevicePublic, 47612));
  EXPECT_TRUE(DeviceReaches(kDevicePublic, 47620)) << "a port of another program is left alone";
  EXPECT_TRUE(connects(bridge_, "127.0.0.1", "127.0.0.1", 47611)) << "this PC itself";
  // Linux carries a connection to one of its own addresses over lo, so the rule for lo accepts it
  // before the public source is looked at.
  EXPECT_TRUE(connects(bridge_, kBridgePublic, kBridgePublic, 47611)) << "this PC itself";
  EXPECT_THAT(DatagramsFrom(47613), ::testing::ElementsAre(kDevicePrivate));

  // The next start's ports replace the earlier ones.
  ASSERT_TRUE(nft.Ensure(base::Context::Background(), {47612}, {}).Ok());
  // The script deletes the table before making it again, so 47611 and the UDP port have no rule
  // left.
  EXPECT_TRUE(DeviceReaches(kDevicePublic, 47611));
  EXPECT_FALSE(DeviceReaches(kDevicePublic, 47612));
  EXPECT_THAT(DatagramsFrom(47613), ::testing::ElementsAre(kDevicePublic, kDevicePrivate));

  ASSERT_TRUE(nft.Remove(base::Context::Background()).Ok());
  EXPECT_EQ(Tables(), "");
  EXPECT_TRUE(DeviceReaches(kDevicePublic, 47612));
  EXPECT_TRUE(nft.Remove(base::Context::Background()).Ok()) << "no table is no error";

  // No port at all leaves no table.
  ASSERT_TRUE(nft.Ensure(base::Context::Background(), {47611}, {}).Ok());
  ASSERT_TRUE(nft.Ensure(base::Context::Background(), {}, {}).Ok());
  EXPECT_EQ(Tables(), "");
}

TEST_F(NftablesNamespaceTest, WithoutRootRightsNothingChanges) {
  ASSERT_TRUE(made_);
  // setpriv comes after ip netns exec because entering the namespace itself needs root; nft then
  // runs as user 65534 without extra groups.
  Nftables unprivileged = InBridge({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The text names ip, the first word of the command, though the status is nft's, passed on
  // through setpriv and ip.
  EXPECT_THAT(unprivileged.Ensure(base::Context::Background(), {47611}, {}).Text(),
              ::testing::StartsWith("nftables did not take the table \"inet quarnel\" (root "
                                    "rights are needed): ip exited with status 1: "));
  EXPECT_EQ(Tables(), "");
  EXPECT_TRUE(DeviceReaches(kDevicePublic, 47611));
}

}  // namespace
}  // namespace quarnel::firewall
