// The raw TCP transport: a network receipt printer takes a job as raw bytes on a TCP port
// (9100 by default) and answers ESC/POS real-time status questions on the same connection.
//
// A TCP has no mutable state once made; every call makes and closes its own connection, so
// calls may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "printers/transport.h"

namespace quarnel::printers {

class NetConn;

struct TCPOptions {
  base::Duration dial_timeout = std::chrono::seconds(5);    // one connection, lookup included
  base::Duration send_timeout = std::chrono::seconds(30);   // one job, when ctx has no deadline
  base::Duration answer_timeout = std::chrono::seconds(2);  // one status question and answer
  bool no_status_query = false;  // never ask the printer ESC/POS status questions
};

class TCP : public Transport {
 public:
  // A transport for the address, normalised as NormalizeTCPAddress does.
  explicit TCP(std::string_view address, TCPOptions options = {});

  // The normalised address, "host:port".
  const std::string& Addr() const { return addr_; }
  const TCPOptions& Settings() const { return options_; }

  // Sends one job on a connection of its own. A job that stops early counts as `written` only
  // the bytes the printer acknowledged: the kernel drops the rest when the connection breaks.
  SendResult Send(const SendContext& ctx, const Bytes& bytes) override;
  base::Result<printers::Status> Status(const base::Context& ctx) override;

 private:
  base::Result<std::unique_ptr<NetConn>> connect(const base::Context& ctx) const;

  const std::string addr_;
  const TCPOptions options_;
};

// A printer's network address completed: "host:port" and "[v6]:port" stay as written (also
// "[v6]:port" whose port holds another colon, which the dial then refuses); a host without a
// port gets ":9100"; an IPv6 literal gets brackets and ":9100". The manager's device key uses
// it too.
std::string NormalizeTCPAddress(std::string_view address);

}  // namespace quarnel::printers
