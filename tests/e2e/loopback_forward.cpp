#include "e2e/loopback_forward.h"

#include <signal.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace quarnel::e2e {

// socat says so, with the port, once at start and again after each connection it takes.
constexpr std::string_view kListening = "listening on AF=2 127.0.0.1:";

std::unique_ptr<LoopbackForward> LoopbackForward::Start(const std::string& netns,
                                                        const std::string& ipv4, int port) {
  // socat serves each connection in a child of its own, which outlives the parent. setsid makes
  // socat the leader of a new process group (it forks only when its caller leads one, which a
  // spawned child does not), so that one signal to the group ends the children too. With
  // "-d -d" socat tells where it listens.
  auto socat = std::make_unique<Process>(
      std::vector<std::string>{
          "/usr/bin/setsid", "/usr/sbin/ip", "netns", "exec", netns, "/usr/bin/socat", "-d", "-d",
          "TCP-LISTEN:0,bind=127.0.0.1,fork,reuseaddr", "TCP:" + ipv4 + ":" + std::to_string(port)},
      Env{});
  if (!socat->WaitForErr(std::string(kListening))) return nullptr;
  const std::string told = socat->Err();
  const int listening = std::atoi(told.c_str() + told.find(kListening) + kListening.size());
  if (listening <= 0) return nullptr;
  return std::unique_ptr<LoopbackForward>(new LoopbackForward(std::move(socat), listening));
}

LoopbackForward::~LoopbackForward() {
  ::kill(-socat_->Pid(), SIGTERM);
  (void)socat_->Wait();
}

}  // namespace quarnel::e2e
