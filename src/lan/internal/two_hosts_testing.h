// For the package's tests only: two hosts on one private network, made of network namespaces
// joined by a veth pair. Needs root.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "lan/listeners.h"
#include "support/temp_dir.h"
#include "support/two_hosts.h"

namespace quarnel::lan::test {

// Host "a" (the staff's device: 192.168.77.20 and 203.0.113.20) and host "b" (this PC:
// 192.168.77.50 and the public 203.0.113.50) on one link; removed when the object goes.
class TwoHosts {
 public:
  TwoHosts() : hosts_("qlan", {"203.0.113.20/24"}, {"203.0.113.50/24"}) {}

  // Whether every step worked.
  bool Make() { return hosts_.Make(); }
  const std::string& Failed() const { return hosts_.Failed(); }

  // A listener on every IPv4 address of host b.
  base::Result<http::Listener> ListenInB(int port) {
    return entered(hosts_.InB([&] { return Listen(port); }));
  }
  // A listener on host a's own loopback.
  base::Result<http::Listener> ListenInA(const std::string& address) {
    return entered(hosts_.InA([&] { return http::Listener::Listen(address); }));
  }
  const std::string& A() const { return hosts_.A(); }

  // curl in host a; the status and the body.
  std::string CurlFromA(const std::string& args) {
    const std::string out = dir_.File("curl.txt");
    const std::string cmd = "ip netns exec " + hosts_.A() + " curl -s -m 20 -w ' %{http_code}' " +
                            args + " > " + out + " 2>&1";
    (void)std::system(cmd.c_str());
    return quarnel::testing::ReadFile(out);
  }

 private:
  static base::Result<http::Listener> entered(std::optional<base::Result<http::Listener>> made) {
    if (!made) return base::Error("the namespace could not be entered");
    return std::move(*made);
  }

  quarnel::testing::TwoHosts hosts_;
  quarnel::testing::TempDir dir_{"quarnel-lan-netns"};
};

}  // namespace quarnel::lan::test
