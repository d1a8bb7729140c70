// The raw TCP transport: the printer's address completed with port 9100, a job sent and waited for
// until the printer acknowledged it, and the ESC/POS status asked on a connection of its own.
#include "printers/tcp.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/host_port.h"
#include "printers/internal/escpos.h"
#include "printers/internal/netconn.h"

namespace quarnel::printers {

namespace {

// How long a finished job waits for the printer to close its side, so that bytes the printer
// still sends do not turn the close into a reset.
constexpr auto kFinishLimit = std::chrono::seconds(1);

// Whether the address names its port: what the splitter accepts, and also "[host]:port" whose
// port holds another colon, which the splitter refuses but which has always counted as having
// its port here.
bool hasPort(std::string_view address) {
  if (base::SplitHostPort(address).Ok()) return true;
  const std::size_t close = address.find(']');
  return address.starts_with('[') && close != std::string_view::npos &&
         address.substr(close + 1).starts_with(':') &&
         address.find('[', 1) == std::string_view::npos &&
         address.find(']', close + 1) == std::string_view::npos;
}

}  // namespace

std::string NormalizeTCPAddress(std::string_view address) {
  if (hasPort(address)) return std::string(address);
  // An IPv6 literal in brackets that only lacks its port.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']' &&
      address.substr(1, address.size() - 2).find_first_of("[]") == std::string_view::npos) {
    return fmt::format("{}:9100", address);
  }
  if (address.find(':') == std::string_view::npos) return fmt::format("{}:9100", address);
  return fmt::format("[{}]:9100", address);
}

TCP::TCP(std::string_view address, TCPOptions options)
    : addr_(NormalizeTCPAddress(address)), options_(options) {}

base::Result<std::unique_ptr<NetConn>> TCP::connect(const base::Context& ctx) const {
  base::SteadyTime deadline = base::SteadyClock::now() + options_.dial_timeout;
  if (ctx.Deadline()) deadline = std::min(deadline, *ctx.Deadline());
  auto conn = NetConn::Dial(ctx, addr_, deadline);
  if (!conn.Ok()) return base::Wrap(conn.Err(), fmt::format("printer {} unreachable", addr_));
  return conn;
}

SendResult TCP::Send(const SendContext& ctx, const Bytes& bytes) {
  auto dialled = connect(ctx);
  if (!dialled.Ok()) return {0, dialled.Err()};
  std::unique_ptr<NetConn> conn = std::move(dialled).Value();
  conn->SetDeadline(ctx.Deadline() ? *ctx.Deadline()
                                   : base::SteadyClock::now() + options_.send_timeout);
  base::CancelCallback cut =
      ctx.OnCancel([c = conn.get()] { c->SetDeadline(base::SteadyClock::now()); });

  std::size_t written = 0;
  base::Status st = conn->Write(bytes.data(), bytes.size(), written);
  // The job has reached the printer only once the printer has acknowledged its last byte; a
  // reset before that drops whatever the kernel still holds.
  bool all_written = st.Ok();
  if (all_written) st = conn->AwaitAcked();
  if (!st.Ok()) {
    std::size_t acked = written - std::min(written, conn->Unacked());
    // A send cut by the signal says why the signal ended rather than "i/o timeout".
    base::Error cause = ctx.Done() ? ctx.Cause() : st.Err();
    std::string what = all_written
                           ? fmt::format("{} of {} bytes acknowledged", acked, bytes.size())
                           : fmt::format("write stopped after {} of {} bytes", acked, bytes.size());
    return {acked, base::Wrap(cause, fmt::format("printer {}: {}", addr_, what))};
  }
  conn->Finish(base::SteadyClock::now() + kFinishLimit);
  st = conn->Close();
  if (!st.Ok()) {
    return {bytes.size(), base::Wrap(st.Err(), fmt::format("printer {}: closing after {} bytes",
                                                           addr_, bytes.size()))};
  }
  return {bytes.size(), base::OkStatus()};
}

base::Result<printers::Status> TCP::Status(const base::Context& ctx) {
  QUARNEL_ASSIGN_OR_RETURN(std::unique_ptr<NetConn> conn, connect(ctx));
  if (options_.no_status_query) return printers::Status{};
  base::CancelCallback cut =
      ctx.OnCancel([c = conn.get()] { c->SetDeadline(base::SteadyClock::now()); });
  auto ask = [&](std::uint8_t n) -> std::optional<std::uint8_t> {
    if (ctx.Done()) return std::nullopt;
    conn->SetDeadline(base::SteadyClock::now() + options_.answer_timeout);
    if (ctx.Done()) return std::nullopt;  // cancelled while the deadline moved
    const std::uint8_t question[3] = {kDLE, kEOT, n};
    std::size_t written = 0;
    if (!conn->Write(question, sizeof(question), written).Ok()) return std::nullopt;
    auto b = conn->ReadByte();
    if (!b.Ok() || !validAnswer(*b)) return std::nullopt;
    return *b;
  };
  printers::Status st = realTimeStatus(ask);
  return st;
}

}  // namespace quarnel::printers
