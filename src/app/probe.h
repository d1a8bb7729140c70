// The printer probe: tests a printer straight from the command line, without the server, the
// store or a running bridge. It says which account it runs as, optionally searches for
// printers, asks one printer how it is and sends one printer a short test ticket, through the
// same transports the running bridge prints with, and returns all of that as one report.
//
// A probe runs on the command's own thread; `trace` is called on the sending thread while a
// print queue's send is in progress. Nothing is logged.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "discover/found.h"
#include "printers/config.h"

namespace quarnel::app {

struct ProbeSend {
  std::string transport{};
  std::string address{};
  std::size_t written = 0;  // what the transport says it wrote
  std::size_t bytes = 0;    // the ticket's length
  std::string result{};     // "sent", "nothing sent" or "partly sent"
  std::string error{};      // empty when none
  base::Duration took{};
  std::vector<std::string> trace{};  // a print queue's trace lines
};

struct ProbeStatus {
  std::string transport{};
  std::string address{};
  std::string reach{};  // "reachable", or "unreachable" when the question failed
  std::string paper{};
  std::string cover{};
  std::string error{};  // empty when none
  base::Duration took{};
};

struct ProbeReport {
  discover::Self as{};
  std::optional<discover::Result> found{};
  std::optional<ProbeSend> send{};
  std::optional<ProbeStatus> status{};
};

struct Probe {
  bool search = false;                // search for printers
  bool network = false;               // let the search sweep the PC's own network
  std::string send{};                 // "<transport>:<address>" for the test ticket; empty for none
  std::string status{};               // "<transport>:<address>" to ask; empty for none
  printers::SerialSettings serial{};  // zero values: the defaults
  base::Duration wait{};              // a print queue's wait; 0 keeps the queue's own
  std::function<void(const std::string& line)> trace{};  // may be empty

  // Both printers are opened before anything is sent or asked; an error means no report (a
  // printer text or serial settings that do not fit, a printer that cannot be driven). A failed
  // send or question is part of the report.
  base::Result<ProbeReport> Run(const base::Context& ctx) const;
};

// ESC @, the ticket's lines (the time in the PC's local time; a line for the serial settings of
// a "serial" printer), three empty lines and a partial cut.
base::Bytes TestTicket(base::WallTime at, const printers::Config& config);

// Keys in the report's order; `found`, `send`, `status`, `error` and `trace` only when there.
void WriteProbeReport(base::JsonWriter& w, const ProbeReport& r);

}  // namespace quarnel::app
