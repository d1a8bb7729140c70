// The command `probe`: its flags read, the probe run, the report printed as JSON or written to a
// file, and the exit code.
#include "probe_command.h"

#include <iostream>

#include "app/probe.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "flags.h"

namespace quarnel::cli {

// Turns the command line into one app::Probe, runs it and passes on its report. The flag variables
// are references registered before the parse, so they hold the user's values only after it. Bad
// flags, a help request or leftover words return before the probe is run. Progress and errors go
// to stderr, which leaves stdout to the JSON alone.
int ProbeCommand(const std::vector<std::string>& args, const base::Context& stop) {
  FlagSet flags("probe", std::cerr);
  bool& network = flags.Bool("network", false,
                             "also try port 9100 on the PC's neighbours; this knocks on the "
                             "printers a running bridge prints to");
  std::string& send = flags.String("send", "", "send a test ticket to <transport>:<address>");
  std::string& status = flags.String("status", "", "ask <transport>:<address> how it is");
  std::int64_t& baud = flags.Int("baud", 0, "serial: 1200 to 115200 (default 9600)");
  std::string& parity = flags.String("parity", "", "serial: none, even or odd (default none)");
  std::string& flow =
      flags.String("flow", "", "serial: none, rtscts, dsrdtr or xonxoff (default none)");
  base::Duration& wait = flags.Duration("wait", base::Duration(0),
                                        "queue: how long the job is followed (default 20s)");
  std::string& out = flags.String(
      "out", "",
      "write the answer to this file: for a probe run by the system, which has no screen");
  switch (flags.Parse(args)) {
    case FlagSet::Parsed::kOk:
      break;
    case FlagSet::Parsed::kHelp:
      return 0;
    case FlagSet::Parsed::kBad:
      return 2;
  }
  if (!flags.Args().empty()) {
    std::cerr << "probe does not know what to do with [";
    for (std::size_t i = 0; i < flags.Args().size(); ++i) {
      // The words are joined by single spaces: leftovers `a` and `b` print as [a b].
      std::cerr << (i > 0 ? " " : "") << flags.Args()[i];
    }
    std::cerr << "]\n";
    return 2;
  }

  app::Probe probe;
  // A search is the default: naming a target with `send` or `status` turns it off.
  probe.search = send.empty() && status.empty();
  probe.network = network;
  probe.send = send;
  probe.status = status;
  probe.serial = {static_cast<int>(baud), parity, flow};
  probe.wait = wait;
  probe.trace = [](const std::string& line) { std::cerr << line << "\n"; };
  base::Result<app::ProbeReport> report = probe.Run(stop);
  if (!report.Ok()) {
    const std::string text = report.Err().Text();
    std::cerr << "probe: " << text << "\n";
    // The failure text goes to the file too, as its reader may not see stderr. A failed write is
    // ignored because the exit code is 2 either way.
    if (!out.empty()) (void)base::WriteFileAtomic(out, "probe: " + text + "\n", 0600);
    return 2;
  }
  base::JsonWriter w({.escape_html = true, .indent = true});
  app::WriteProbeReport(w, *report);
  if (!out.empty()) {
    // Mode 0600 lets only the file's owner read or write it.
    if (base::Status written = base::WriteFileAtomic(out, w.Text() + "\n", 0600); !written.Ok()) {
      std::cerr << "probe: " << written.Text() << "\n";
      return 1;
    }
  } else {
    std::cout << w.Text() << "\n";
  }
  // A failed test ticket still has its report delivered first, then gives 1; without a `send` part
  // the result is 0.
  return report->send && !report->send->error.empty() ? 1 : 0;
}

}  // namespace quarnel::cli
