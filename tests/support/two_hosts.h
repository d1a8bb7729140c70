// Two hosts on one private network for tests, made of network namespaces joined by a veth
// pair: host "a" (a staff device, 192.168.77.20) and host "b" (the shop's PC, 192.168.77.50),
// each with extra addresses when asked. Needs root; removed when the object goes.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/netns.h"
#include "support/run_command.h"

namespace quarnel::testing {

class TwoHosts {
 public:
  // `tag` keeps the namespaces of different tests apart; `also_a`/`also_b` are more addresses
  // of each host, with their prefix length ("203.0.113.20/24").
  explicit TwoHosts(const std::string& tag, std::vector<std::string> also_a = {},
                    std::vector<std::string> also_b = {})
      : a_(tag + "-a-" + std::to_string(::getpid())),
        b_(tag + "-b-" + std::to_string(::getpid())),
        link_a_(tag.substr(0, 4) + "a" + std::to_string(::getpid() % 100000)),
        link_b_(tag.substr(0, 4) + "b" + std::to_string(::getpid() % 100000)),
        also_a_(std::move(also_a)),
        also_b_(std::move(also_b)) {}
  ~TwoHosts() {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
  }
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  // Whether every step worked; `Failed` names the one that did not.
  bool Make() {
    std::vector<std::string> steps = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip link add " + link_a_ + " type veth peer name " + link_b_,
        "ip link set " + link_a_ + " netns " + a_,
        "ip link set " + link_b_ + " netns " + b_,
        "ip -n " + a_ + " addr add 192.168.77.20/24 dev " + link_a_,
        "ip -n " + b_ + " addr add 192.168.77.50/24 dev " + link_b_,
    };
    for (const std::string& address : also_a_) {
      steps.push_back("ip -n " + a_ + " addr add " + address + " dev " + link_a_);
    }
    for (const std::string& address : also_b_) {
      steps.push_back("ip -n " + b_ + " addr add " + address + " dev " + link_b_);
    }
    for (const std::string& ns_link : {a_ + " link set " + link_a_, b_ + " link set " + link_b_,
                                       a_ + " link set lo", b_ + " link set lo"}) {
      steps.push_back("ip -n " + ns_link + " up");
    }
    for (const std::string& step : steps) {
      if (run(step) != 0) {
        failed_ = step;
        return false;
      }
    }
    return true;
  }
  const std::string& Failed() const { return failed_; }
  // The namespaces' names, for `ip netns exec`.
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

  // `fn` on a thread of host a's or b's network: the sockets it makes are that host's. Gives
  // `fn`'s result; none when the namespace could not be entered.
  template <typename Fn>
  auto InA(Fn fn) const {
    return InNamespace(a_, fn);
  }
  template <typename Fn>
  auto InB(Fn fn) const {
    return InNamespace(b_, fn);
  }

  // curl run in host a with `args`: its output (errors too), then a space and the status.
  std::string CurlFromA(const std::string& args) const {
    return RunCommand("ip netns exec " + a_ + " curl -s -m 20 -w ' %{http_code}' " + args).out;
  }

 private:
  static int run(const std::string& cmd) { return RunQuiet(cmd); }

  const std::string a_, b_, link_a_, link_b_;
  const std::vector<std::string> also_a_, also_b_;
  std::string failed_;
};

}  // namespace quarnel::testing
