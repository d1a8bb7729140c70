// A TCP forwarder for tests: it listens on 127.0.0.1 inside a network namespace the test made
// and carries every connection, byte for byte, to a server elsewhere on the test's network,
// dialling out from that same namespace. A program that speaks plain HTTP only to loopback
// reaches a server on another host so, and the route out of its namespace stays the one its
// host's traffic takes: blocking that route in the namespace cuts the forwarded connections too.
//
// Needs root (it enters the namespace). The forwarder's threads all live in the namespace; the
// object may be used and destroyed from any thread, which stops them all and closes every
// connection.
#pragma once

#include <memory>
#include <string>

namespace quarnel::testing {

class LoopbackForward {
 public:
  // Listens on 127.0.0.1 (port chosen by the system) in the namespace `netns` (made with
  // `ip netns add`) and forwards to `ipv4`:`port`; none when it cannot listen there.
  static std::unique_ptr<LoopbackForward> Start(const std::string& netns, const std::string& ipv4,
                                                int port);
  ~LoopbackForward();
  LoopbackForward(const LoopbackForward&) = delete;
  LoopbackForward& operator=(const LoopbackForward&) = delete;

  // The port it listens on, in its namespace.
  int Port() const;

  struct State;

 private:
  LoopbackForward() = default;
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::testing
