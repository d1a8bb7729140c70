// The request guard in front of everything the pages' listeners serve: only requests that
// arrived on a loopback or private IPv4 address of this PC and whose Host names this bridge on
// the port they arrived at pass; 403 "forbidden" and 421 "misdirected_request" otherwise.
// This PC's addresses are asked at most once per 5 seconds. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "http/server.h"
#include "lan/api.h"

namespace quarnel::lan {

class HostGuard {
 public:
  struct Options {
    // This PC's IPv4 addresses as text, called with this guard's lock held; absent: only the
    // arrival address and the loopback names are this bridge's.
    std::function<std::vector<std::string>()> addresses;
    std::function<PublicName()> public_name;  // absent: no public name
    base::SteadyNowFn steady;                 // the age of the addresses asked
  };
  explicit HostGuard(Options options) : options_(std::move(options)) {}

  // The guard around `next`; this must outlive the handler.
  http::Handler Around(http::Handler next) const;
  std::vector<std::string> Addresses() const EXCLUDES(mu_);

 private:
  bool ownHost(const http::Request& req, const std::vector<std::uint8_t>& arrival_ip,
               int arrival_port) const;

  const Options options_;
  mutable base::Mutex mu_;  // guards the address cache
  mutable std::vector<std::string> addresses_ GUARDED_BY(mu_);
  mutable std::optional<base::SteadyTime> addresses_at_ GUARDED_BY(mu_);  // none: not asked yet
};

}  // namespace quarnel::lan
