// For the package's tests only: two hosts on one private network, made of network namespaces
// joined by a veth pair. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "lan/listeners.h"
#include "support/temp_dir.h"

namespace quarnel::lan::test {

// Namespace "a" (the staff's device: 192.168.77.20 and 203.0.113.20) and namespace "b" (this
// PC: 192.168.77.50 and the public 203.0.113.50) on one link; removed when the object goes.
class TwoHosts {
 public:
  TwoHosts()
      : a_("qlan-a-" + std::to_string(::getpid())),
        b_("qlan-b-" + std::to_string(::getpid())),
        link_a_("qla" + std::to_string(::getpid() % 100000)),
        link_b_("qlb" + std::to_string(::getpid() % 100000)) {}
  ~TwoHosts() {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
  }

  // Whether every step worked.
  bool Make() {
    const std::string steps[] = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip link add " + link_a_ + " type veth peer name " + link_b_,
        "ip link set " + link_a_ + " netns " + a_,
        "ip link set " + link_b_ + " netns " + b_,
        "ip -n " + a_ + " addr add 192.168.77.20/24 dev " + link_a_,
        "ip -n " + a_ + " addr add 203.0.113.20/24 dev " + link_a_,
        "ip -n " + b_ + " addr add 192.168.77.50/24 dev " + link_b_,
        "ip -n " + b_ + " addr add 203.0.113.50/24 dev " + link_b_,
        "ip -n " + a_ + " link set " + link_a_ + " up",
        "ip -n " + b_ + " link set " + link_b_ + " up",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
    };
    for (const std::string& step : steps) {
      if (run(step) != 0) {
        failed_ = step;
        return false;
      }
    }
    return true;
  }
  const std::string& Failed() const { return failed_; }

  // A listener on every IPv4 address of host b.
  base::Result<http::Listener> ListenInB(int port) {
    return in(b_, [&] { return Listen(port); });
  }
  // A listener on host a's own loopback.
  base::Result<http::Listener> ListenInA(const std::string& address) {
    return in(a_, [&] { return http::Listener::Listen(address); });
  }
  const std::string& A() const { return a_; }

  // curl in host a; the status and the body.
  std::string CurlFromA(const std::string& args) {
    const std::string out = dir_.File("curl.txt");
    run("ip netns exec " + a_ + " curl -s -m 20 -w ' %{http_code}' " + args + " > " + out +
        " 2>&1");
    return quarnel::testing::ReadFile(out);
  }

 private:
  // A socket belongs to the namespace of the thread that made it.
  template <typename Make>
  static base::Result<http::Listener> in(const std::string& name, Make make) {
    base::Result<http::Listener> out = base::Error("the namespace could not be entered");
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) out = make();
      if (ns >= 0) ::close(ns);
    }).join();
    return out;
  }
  static int run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

  const std::string a_, b_, link_a_, link_b_;
  std::string failed_;
  quarnel::testing::TempDir dir_{"quarnel-lan-netns"};
};

}  // namespace quarnel::lan::test
