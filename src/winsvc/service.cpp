// Installing and starting the service after its settings are checked, stopping and removing it with
// the bridge's certificates and firewall rule, and the service's body with its rotating log file.
#include "winsvc/service.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/host_port.h"
#include "base/quote.h"
#include "control/address.h"
#include "logfile/logfile.h"

namespace quarnel::winsvc {

namespace {

// Counts the bytes 0x00 to 0x1f and 0x7f, so a tab, a line feed and a carriage return are all
// found. The lambda takes an unsigned char because plain char may be signed: the UTF-8 byte 0xc3
// would then be negative, fall below 0x20 and be refused.
bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

base::Status checkControl(const std::string& control) {
  if (control.empty()) return base::OkStatus();  // no control channel
  const std::string what = "--control " + base::Quote(control);
  auto split = base::SplitHostPort(control);
  if (!split.Ok()) return base::Wrap(split.Err(), what);
  if (!control::IsLoopbackLiteral(split->host)) {
    return base::Error(what + ": the control channel only listens on loopback, not on " +
                       split->host);
  }
  int port = 0;
  const std::string& text = split->port;
  // from_chars skips no white space and takes no plus sign. "80x" parses as 80 but leaves `end` at
  // the x, a number too large for an int sets `err`, and 65536 parses in full and is left to the
  // range check.
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return base::Error(what + ": the port must be a number from 1 to 65535");
  }
  return base::OkStatus();
}

}  // namespace

base::Status CheckConfig(const ServiceConfig& config) {
  // The order decides which value is named when several are bad. The entries are pointers into
  // `config`, so nothing is copied.
  std::vector<std::pair<std::string, const std::string*>> values = {
      {"the program's path", &config.program},
      {"--data-dir", &config.data_dir},
      {"--control", &config.control},
      {"the account", &config.account}};
  // Bound by reference, so &value is the string inside `config`; a copy made for the loop would be
  // gone by the time the next loop reads it.
  for (const auto& [name, value] : config.pages.environment) values.push_back({name, &value});
  for (const auto& [name, value] : values) {
    if (hasControlCharacter(*value)) {
      return base::Error(name + " " + base::Quote(*value) +
                         " holds a control character, which cannot go into the service's "
                         "definition");
    }
  }
  // Comes after the loop, so an address with a line end is reported for its control character and
  // not for its port.
  return checkControl(config.control);
}

// The values are checked before the manager is asked for anything, so a bad one is refused without
// root and with nothing changed.
base::Result<std::string> Install(ServiceManager& manager, const ServiceConfig& config) {
  QUARNEL_RETURN_IF_ERROR(CheckConfig(config));
  ServiceConfig absolute = config;
  // Relative to the installer's current directory, with "." and ".." folded by text alone: from
  // /srv, "data/./q" becomes /srv/data/q.
  absolute.data_dir = std::filesystem::absolute(config.data_dir).lexically_normal().string();
  if (base::Status c = manager.Connect(); !c.Ok()) {
    return base::Wrap(c.Err(), "connect to the service manager (root is needed)");
  }
  QUARNEL_ASSIGN_OR_RETURN(const bool installed, manager.Installed());
  if (installed)
    return base::Error(std::string("the service ") + kServiceName + " is already installed");
  auto created = manager.Create(absolute);
  if (!created.Ok()) return base::Wrap(created.Err(), "create the service");
  if (base::Status s = manager.Start(); !s.Ok()) return base::Wrap(s.Err(), "start the service");
  return std::string("installed and started the service ") + kServiceName + ": " + *created;
}

base::Status stop(ServiceManager& manager, StopWait wait) {
  if (base::Status s = manager.Stop(); !s.Ok()) return base::Wrap(s.Err(), "stop the service");
  // Counted from the moment the stop request returned, so the time the request took is not part of
  // the limit.
  const base::SteadyTime deadline = base::SteadyClock::now() + wait.limit;
  for (;;) {
    QUARNEL_ASSIGN_OR_RETURN(const ServiceState state, manager.State());
    // The state is looked at before the clock, so there is at least one look even with a limit of
    // zero, and a service found stopped after the deadline still counts as stopped.
    if (state == ServiceState::kStopped) return base::OkStatus();
    if (base::SteadyClock::now() >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count();
      return base::Error("the service did not stop within " + std::to_string(seconds) + " seconds");
    }
    base::Context::Background().SleepFor(wait.every);
  }
}

base::Result<std::string> Remove(ServiceManager& manager, const Cleanup& cleanup,
                                 StopWait wait) {
  if (base::Status c = manager.Connect(); !c.Ok()) {
    return base::Wrap(c.Err(), "connect to the service manager (root is needed)");
  }
  QUARNEL_ASSIGN_OR_RETURN(const bool installed, manager.Installed());
  std::string done = std::string("the service ") + kServiceName + " was not installed";
  if (installed) {
    // A failed stop or delete returns here, before the cleanup, so a service that is still running
    // keeps its certificates and firewall rule.
    QUARNEL_RETURN_IF_ERROR(stop(manager, wait));
    QUARNEL_ASSIGN_OR_RETURN(const std::string deleted, manager.Delete());
    done = std::string("stopped and removed the service ") + kServiceName + " (" + deleted + ")";
  }
  std::vector<base::Error> failed;
  // Errors are collected and not returned at once, so that a trust store that refuses does not
  // keep the firewall's rule in place.
  if (cleanup.trust_store != nullptr) {
    if (base::Status s = lanca::Untrust(*cleanup.trust_store); !s.Ok()) failed.push_back(s.Err());
  }
  if (cleanup.firewall != nullptr) {
    // The firewall's program has a time limit of its own.
    if (base::Status s = cleanup.firewall->Remove(base::Context::Background()); !s.Ok()) {
      failed.push_back(s.Err());
    }
  }
  if (failed.size() == 1) return failed[0];
  if (!failed.empty()) return base::Join(failed);
  return done +
         "; the bridge's root certificates and firewall rule were taken out where there were "
         "any; the account and the data directory are kept";
}

int Execute(const base::Context& ctx, const std::string& data_dir, const std::string& control,
            const LaunchFn& launch) {
  // Without a log file the service runs on and logs to standard error, which the journal
  // keeps.
  std::shared_ptr<logfile::File> file;
  if (base::Status made = base::MakeDirs(data_dir); !made.Ok()) {
    std::cerr << "the service log cannot be made: " << made.Text() << "\n";
  } else {
    auto opened = logfile::File::Open(data_dir + "/bridge.log", logfile::kServiceMaxBytes,
                                      logfile::kServiceKeep);
    if (opened.Ok()) {
      file = std::move(opened).Value();
    } else {
      std::cerr << "the service log cannot be opened: " << opened.Err().Text() << "\n";
    }
  }
  std::shared_ptr<base::LogSink> sink = file ? logfile::Sink(file) : base::StderrSink();
  const base::Logger log(sink);
  // Without a file the launcher gets a null `output`, while `log` still works and goes to standard
  // error.
  const base::Status ended = launch(ctx, data_dir, control, file ? sink : nullptr, log);
  int code = 0;
  if (!ended.Ok()) {
    log.Error("the launcher stopped by itself", {{"error", ended.Err()}});
    code = 1;
  }
  // Closed only after the launcher has returned and its error is logged. The result is dropped
  // because the exit code speaks for the launcher alone.
  if (file) (void)file->Close();
  return code;
}

}  // namespace quarnel::winsvc
