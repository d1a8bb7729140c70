// The printer probe: opening the printer named on the command line, asking its status, sending it a
// test ticket and writing the report as JSON.
#include "app/probe.h"

#include <fmt/format.h>
#include <time.h>

#include "app/internal/json_members.h"
#include "app/program.h"
#include "base/duration.h"
#include "base/quote.h"
#include "discover/search.h"
#include "printers/health.h"
#include "printers/open.h"
#include "printers/spooler.h"
#include "printers/transport.h"

namespace quarnel::app {
namespace {

constexpr auto kStatusLimit = std::chrono::seconds(15);
constexpr auto kSendLimit = std::chrono::seconds(20);  // for a transport without its own
constexpr char kJobName[] = "test ticket from probe";

// The settings stay beside the transport because the reports and the ticket's text are filled from
// them.
struct Opened {
  printers::Config config;
  std::shared_ptr<printers::Transport> transport;
};

base::Result<Opened> openPrinter(const Probe& p, const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return base::Error(
        fmt::format("{} is not <transport>:<address>, such as tcp:192.168.1.50, serial:COM3 or "
                    "\"queue:EPSON TM-T20III Receipt\"",
                    base::Quote(text)));
  }
  Opened o;
  o.config.id = base::Quote(text);
  o.config.transport = text.substr(0, colon);
  o.config.address = text.substr(colon + 1);
  if (o.config.transport == "serial") {
    o.config.serial = p.serial.WithDefaults();
  } else if (p.serial != printers::SerialSettings{}) {
    // Serial settings given for another kind of printer are an error, so that they are not
    // silently ignored.
    return base::Error("--baud, --parity and --flow are for a serial printer");
  }
  QUARNEL_ASSIGN_OR_RETURN(o.transport, printers::Open(o.config));
  return o;
}

base::Duration tookSince(base::SteadyTime start) {
  // Rounds to the nearest millisecond, so 1.6 ms counts as 2 ms. The steady clock keeps a change
  // of the PC's time out of the result.
  return std::chrono::round<std::chrono::milliseconds>(base::SteadyClock::now() - start);
}

// A failed question does not end the probe: it becomes "unreachable" with the error's text, and
// the caller still gets a full ProbeStatus.
ProbeStatus ask(const base::Context& ctx, const Opened& o) {
  ProbeStatus s;
  s.transport = o.config.transport;
  s.address = o.config.address;
  const base::SteadyTime start = base::SteadyClock::now();
  base::Result<printers::Status> answer = o.transport->Status(ctx.WithTimeout(kStatusLimit));
  s.took = tookSince(start);
  // Stays at its default values when the question fails with an error that carries no status;
  // paper and cover are then reported from those.
  printers::Status words;
  if (answer.Ok()) {
    s.reach = printers::kReachable;
    words = *answer;
  } else {
    s.reach = printers::kUnreachable;
    s.error = answer.Err().Text();
    // A print queue that could be asked says its paper and cover with its refusal.
    if (const auto* told = base::As<printers::Status>(answer.Err())) words = *told;
  }
  s.paper = words.paper;
  s.cover = words.cover;
  return s;
}

// Sends the test ticket and reports how it went; a failure goes into the result. A print queue is
// driven through a second Spooler built here for the same queue, because the one from openPrinter
// has neither the trace hook nor the wait from the command line.
ProbeSend send(const base::Context& ctx, const Probe& p, const Opened& o) {
  ProbeSend s;
  s.transport = o.config.transport;
  s.address = o.config.address;
  std::shared_ptr<printers::Transport> transport = o.transport;
  if (const auto* queue = dynamic_cast<const printers::Spooler*>(transport.get())) {
    printers::SpoolerOptions options = queue->Settings();
    // Zero or less keeps the wait from the queue's own settings.
    if (p.wait > base::Duration(0)) options.wait = p.wait;
    // Holds the result and the probe by reference, so it may run only while this call lasts. Each
    // line is kept for the report and also passed on at once when the caller gave a trace
    // function.
    printers::SpoolerHooks hooks{.trace = [&s, &p](const std::string& line) {
      s.trace.push_back(line);
      if (p.trace) p.trace(line);
    }};
    transport = std::make_shared<printers::Spooler>(
        queue->Queue(), std::make_shared<printers::WindowsSpooler>(), options, std::move(hooks));
  }
  const base::Bytes ticket = TestTicket(base::WallClock::now(), o.config);
  // Asked of the transport that really sends, after a queue's has been replaced. Its own limit
  // wins over kSendLimit.
  const base::Duration limit = transport->SendTimeout().value_or(kSendLimit);
  const base::SteadyTime start = base::SteadyClock::now();
  printers::SendResult sent =
      transport->Send(printers::WithJobName(ctx.WithTimeout(limit), kJobName), ticket);
  s.took = tookSince(start);
  s.written = sent.written;
  s.bytes = ticket.size();
  // Judged from the transport's result alone; written and bytes stand beside it so that a reader
  // can compare them.
  s.result = printers::String(printers::Classify(sent));
  if (!sent.err.Ok()) s.error = sent.err.Text();
  return s;
}

}  // namespace

// Opens the printer for the ticket first, so its error is the one returned when both texts are
// wrong. The work then runs as search, question, ticket: the status is asked before this probe's
// ticket goes out. Naming the same printer twice opens two transports.
base::Result<ProbeReport> Probe::Run(const base::Context& ctx) const {
  ProbeReport r;
  r.as = discover::Whoami();
  std::optional<Opened> to_send, to_ask;
  if (!send.empty()) {
    QUARNEL_ASSIGN_OR_RETURN(Opened o, openPrinter(*this, send));
    to_send = std::move(o);
  }
  if (!status.empty()) {
    QUARNEL_ASSIGN_OR_RETURN(Opened o, openPrinter(*this, status));
    to_ask = std::move(o);
  }
  if (search) r.found = discover::Search(ctx, network, {});
  if (to_ask) r.status = ask(ctx, *to_ask);
  // The qualifier is needed because the member string `send` hides the function of that name here.
  if (to_send) r.send = app::send(ctx, *this, *to_send);
  return r;
}

base::Bytes TestTicket(base::WallTime at, const printers::Config& config) {
  const time_t t = std::chrono::system_clock::to_time_t(at);
  tm local{};
  ::localtime_r(&t, &local);
  // The formatted time takes 19 characters and a closing zero, which fits.
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);

  std::vector<std::string> lines = {
      fmt::format("{} {} test ticket", kProduct, kVersion),
      when,
      "sent through: " + config.transport,
      "to: " + config.address,
  };
  // openPrinter has already filled in the defaults, so the ticket shows the values in use even
  // when none were given.
  if (config.transport == "serial") {
    lines.push_back(fmt::format("line: {} baud, parity {}, flow {}", config.serial.baud,
                                config.serial.parity, config.serial.flow));
  }
  lines.push_back("If you can read this, the bridge reaches");
  // The loop below adds one more line feed, so the four together end this line and leave three
  // empty ones before the cut.
  lines.push_back("this printer.\n\n\n");

  base::Bytes out = {0x1B, 0x40};
  for (const std::string& line : lines) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
  }
  for (std::uint8_t b : {0x1D, 0x56, 0x42, 0x00}) out.push_back(b);
  return out;
}

// The status comes after the ticket here, although Run asks it first. Parts that were not
// requested are left out, so a missing key means "not asked for", while a failure shows as an
// "error" inside its part.
void WriteProbeReport(base::JsonWriter& w, const ProbeReport& r) {
  w.BeginObject();
  w.Key("as");
  discover::WriteSelf(w, r.as);
  if (r.found) {
    w.Key("found");
    discover::WriteResult(w, *r.found);
  }
  if (r.send) {
    const ProbeSend& s = *r.send;
    w.Key("send").BeginObject();
    w.Key("transport").String(s.transport);
    w.Key("address").String(s.address);
    w.Key("written").Uint(s.written);
    w.Key("bytes").Uint(s.bytes);
    w.Key("result").String(s.result);
    textUnlessEmpty(w, "error", s.error);
    w.Key("took").String(base::DurationText(s.took));
    if (!s.trace.empty()) {
      w.Key("trace").BeginArray();
      for (const std::string& line : s.trace) w.String(line);
      w.EndArray();
    }
    w.EndObject();
  }
  if (r.status) {
    const ProbeStatus& s = *r.status;
    w.Key("status").BeginObject();
    w.Key("transport").String(s.transport);
    w.Key("address").String(s.address);
    w.Key("reach").String(s.reach);
    // Paper and cover are written even when empty, unlike the error.
    w.Key("paper").String(s.paper);
    w.Key("cover").String(s.cover);
    textUnlessEmpty(w, "error", s.error);
    w.Key("took").String(base::DurationText(s.took));
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace quarnel::app
