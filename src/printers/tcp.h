// The raw TCP transport: a network receipt printer takes a job as raw bytes on a TCP port
// (9100 by default) and answers ESC/POS real-time status questions on the same connection.
//
// A TCP has no mutable state once made (set its public limits before first use); every call
// makes and closes its own connection, so calls may run on several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "printers/netconn.h"
#include "printers/transport.h"

namespace quarnel::printers {

class TCP : public Transport {
 public:
  // How a connection is made: to the address, before the deadline, under the signal.
  using DialFn = std::function<base::Result<std::unique_ptr<NetConn>>(
      const base::Context& ctx, std::string_view addr, base::TimePoint deadline)>;

  explicit TCP(std::string addr);

  // The normalised address, "host:port".
  const std::string& Addr() const { return addr_; }

  // Sends one job on a connection of its own. A job that stops early counts as `written` only
  // the bytes the printer acknowledged: the kernel drops the rest when the connection breaks.
  SendResult Send(const SendContext& ctx, const Bytes& bytes) override;
  base::Result<printers::Status> Status(const base::Context& ctx) override;

  base::Duration DialTimeout = std::chrono::seconds(5);    // one connection, lookup included
  base::Duration SendTimeout = std::chrono::seconds(30);   // one job, when ctx has no deadline
  base::Duration AnswerTimeout = std::chrono::seconds(2);  // one status question and answer
  bool NoStatusQuery = false;

 private:
  base::Result<std::unique_ptr<NetConn>> connect(const base::Context& ctx) const;

  std::string addr_;
  DialFn dial_;
};

// A TCP transport for the address, normalised: "host:port" and "[v6]:port" stay; a host
// without a port gets ":9100"; an IPv6 literal gets brackets and ":9100".
std::shared_ptr<TCP> NewTCP(std::string_view address);

// The address as NewTCP normalises it (the manager's device key uses it too).
std::string normalizeTCPAddress(std::string_view address);

}  // namespace quarnel::printers
