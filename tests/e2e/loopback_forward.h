// A TCP forwarder for the end-to-end tests: socat, run as a process in a network namespace the
// test made, listens on 127.0.0.1 there and carries every connection, byte for byte, to a server
// elsewhere on the test's network, dialling out from that same namespace. A program that speaks
// plain HTTP only to loopback reaches a server on another host so, and the route out of its
// namespace stays the one its host's traffic takes: blocking that route in the namespace cuts
// the forwarded connections too.
//
// Needs root (it enters the namespace) and socat. Used from one thread; destroying it ends socat
// and every connection it carries.
#pragma once

#include <memory>
#include <string>

#include "e2e/process.h"

namespace quarnel::e2e {

class LoopbackForward {
 public:
  // Listens on 127.0.0.1 (port chosen by the system) in the namespace `netns` (made with
  // `ip netns add`) and forwards to `ipv4`:`port`; returns once it listens, and none when it
  // does not.
  static std::unique_ptr<LoopbackForward> Start(const std::string& netns, const std::string& ipv4,
                                                int port);
  ~LoopbackForward();
  LoopbackForward(const LoopbackForward&) = delete;
  LoopbackForward& operator=(const LoopbackForward&) = delete;

  // The port it listens on, in its namespace.
  int Port() const { return port_; }

 private:
  LoopbackForward(std::unique_ptr<Process> socat, int port)
      : socat_(std::move(socat)), port_(port) {}

  std::unique_ptr<Process> socat_;
  int port_;
};

}  // namespace quarnel::e2e
