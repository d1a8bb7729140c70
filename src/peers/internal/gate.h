// The peer port's connection gate: only private IPv4 addresses at both ends, at most 4
// connections open at once from one remote address, and at most 12 from addresses that are
// no sibling's, so strangers on the network cannot use up the port while siblings still pass.
//
// Thread-safety: `enter` and `leave` take the gate's own lock, after asking the sibling test
// (which takes the node's lock) outside it. Shared by the server's gate function and every
// admission, so it lives as long as the last connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "http/server.h"

namespace quarnel::peers {

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  static constexpr int kTotal = 12;
  static constexpr int kPerAddress = 4;

  explicit Gate(std::function<bool(const std::string&)> sibling) : sibling_(std::move(sibling)) {}

  // Admits a connection from `address` (dotted IPv4): whether it is a sibling's; none when
  // refused.
  std::optional<bool> enter(const std::string& address);
  // The admitted connection ended; `sibling` as `enter` found it.
  void leave(const std::string& address, bool sibling);

  // The gate for the server core (`shopOnly`): the address test at both ends, then `enter`;
  // the admission leaves when its connection ends.
  http::ConnectionGate shopOnly();

 private:
  const std::function<bool(const std::string&)> sibling_;
  base::Mutex mu_;
  int others_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> by_ GUARDED_BY(mu_);
};

}  // namespace quarnel::peers
