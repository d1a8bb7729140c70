// Several hosts on one private network for tests, so that they hear each other's broadcasts:
// a hub namespace holds a bridge device (192.168.78.1/24) and each host hangs on it by a veth
// pair, host i at 192.168.78.(i + 2). Each host has its own loopback and its own ports. Needs
// root; everything is removed when the object goes.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/netns.h"

namespace quarnel::testing {

class ShopNetwork {
 public:
  // `tag` keeps the namespaces of different tests apart (at most 4 characters are used in the
  // names of links).
  ShopNetwork(const std::string& tag, int hosts) : tag_(tag + "-" + std::to_string(::getpid())) {
    for (int i = 0; i < hosts; ++i) hosts_.push_back(tag_ + "-h" + std::to_string(i));
    link_ = tag.substr(0, 4) + std::to_string(::getpid() % 100000);
  }
  ~ShopNetwork() {
    for (const std::string& host : hosts_) RunQuiet("ip netns del " + host);
    RunQuiet("ip netns del " + hub());
  }
  ShopNetwork(const ShopNetwork&) = delete;
  ShopNetwork& operator=(const ShopNetwork&) = delete;

  // Whether every step worked; `Failed` names the one that did not.
  bool Make() {
    std::vector<std::string> steps = {
        "ip netns add " + hub(),
        "ip -n " + hub() + " link add " + link_ + "br type bridge",
        "ip -n " + hub() + " addr add 192.168.78.1/24 dev " + link_ + "br",
        "ip -n " + hub() + " link set " + link_ + "br up",
        "ip -n " + hub() + " link set lo up",
    };
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      const std::string& host = hosts_[i];
      const std::string v = link_ + "v" + std::to_string(i);
      const std::string p = link_ + "p" + std::to_string(i);
      steps.insert(steps.end(), {
                                    "ip netns add " + host,
                                    "ip link add " + v + " type veth peer name " + p,
                                    "ip link set " + v + " netns " + host,
                                    "ip link set " + p + " netns " + hub(),
                                    "ip -n " + hub() + " link set " + p + " master " + link_ + "br",
                                    "ip -n " + hub() + " link set " + p + " up",
                                    "ip -n " + host + " addr add " + Address(i) + "/24 dev " + v,
                                    "ip -n " + host + " link set " + v + " up",
                                    "ip -n " + host + " link set lo up",
                                    "ip -n " + host + " route add default via 192.168.78.1",
                                });
    }
    for (const std::string& step : steps) {
      if (RunQuiet(step) != 0) {
        failed_ = step;
        return false;
      }
    }
    return true;
  }
  const std::string& Failed() const { return failed_; }

  // Host i's namespace, for `ip netns exec`, and its address.
  const std::string& Host(std::size_t i) const { return hosts_.at(i); }
  static std::string Address(std::size_t i) { return "192.168.78." + std::to_string(i + 2); }
  // The hub's own address on the network, where a server every host reaches can listen.
  static std::string HubAddress() { return "192.168.78.1"; }

  // `fn` on a thread of host i's network; none when the namespace could not be entered.
  template <typename Fn>
  auto In(std::size_t i, Fn fn) const {
    return InNamespace(hosts_.at(i), fn);
  }
  // `fn` on a thread of the hub's network.
  template <typename Fn>
  auto InHub(Fn fn) const {
    return InNamespace(hub(), fn);
  }

 private:
  std::string hub() const { return tag_ + "-hub"; }

  std::string tag_;
  std::string link_;
  std::vector<std::string> hosts_;
  std::string failed_;
};

}  // namespace quarnel::testing
