#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/run_program.h"
#include "base/sys_error.h"
#include "base/trim_space.h"
#include "winsvc/systemd.h"

namespace quarnel::winsvc {
namespace {

// A word of a unit's command line, quoted as systemd reads it where needed.
std::string quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"\\'$%;") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a specifier otherwise
    if (c == '$') out += '$';  // a variable otherwise
    out += c;
  }
  return out + "\"";
}

}  // namespace

Systemd::Systemd(SystemdOptions options) : options_(std::move(options)) {}

std::string Systemd::unitPath() const {
  return (std::filesystem::path(options_.unit_dir) / kUnitName).string();
}

std::string Systemd::Unit(const ServiceConfig& c) {
  std::string exec = quoted(c.program) + " service run --data-dir " + quoted(c.data_dir) +
                     " --control " + quoted(c.control);
  return std::string("[Unit]\n") + "Description=" + kServiceName + ": " + kDescription + "\n" +
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         // Recovery: a start limit over a day, in place of the failure count's reset.
         "StartLimitIntervalSec=86400\n"
         "StartLimitBurst=5\n"
         "\n[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         // The stop signal reaches the launcher alone, which stops its child in an orderly
         // way within 30 s; whatever is left after the time-out is killed.
         "KillMode=mixed\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=45\n"
         "\n[Install]\n"
         "WantedBy=multi-user.target\n";
}

base::Status Systemd::Connect() {
  if (::access(options_.unit_dir.c_str(), W_OK) != 0) {
    return base::SysError("access " + options_.unit_dir, errno);
  }
  return base::OkStatus();
}

base::Result<bool> Systemd::Installed() {
  std::error_code ec;
  const bool exists = std::filesystem::exists(unitPath(), ec);
  if (ec) return base::SysError("stat " + unitPath(), ec.value());
  return exists;
}

namespace {

// systemctl waits for the jobs it starts (a start, a reload); a service manager that does not
// answer in this time is not going to.
constexpr base::Duration kSystemctlLimit = std::chrono::seconds(90);

base::Result<base::Ran> runSystemctl(const std::string& program,
                                     const std::vector<std::string>& args, bool with_errors) {
  return base::RunProgram(base::Context::Background(), program, args,
                          {.limit = kSystemctlLimit, .with_errors = with_errors});
}

base::Status systemctl(const std::string& program, const std::vector<std::string>& args) {
  QUARNEL_ASSIGN_OR_RETURN(const base::Ran ran, runSystemctl(program, args, true));
  if (!ran.Check().Ok()) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    std::string text = "systemctl " + line +
                       (ran.signal != 0 ? " was killed by signal " + std::to_string(ran.signal)
                                        : " ended with " + std::to_string(ran.exit_code));
    const std::string said(base::TrimSpace(ran.output));
    if (!said.empty()) text += ": " + said;
    return base::Error(text);
  }
  return base::OkStatus();
}

}  // namespace

base::Status Systemd::Create(const ServiceConfig& config) {
  QUARNEL_RETURN_IF_ERROR(base::WriteFileAtomic(unitPath(), Unit(config), 0644));
  QUARNEL_RETURN_IF_ERROR(systemctl(options_.systemctl, {"daemon-reload"}));
  return systemctl(options_.systemctl, {"enable", kUnitName});
}

base::Status Systemd::Start() { return systemctl(options_.systemctl, {"start", kUnitName}); }

base::Status Systemd::Stop() {
  return systemctl(options_.systemctl, {"stop", "--no-block", kUnitName});
}

base::Result<ServiceState> Systemd::State() {
  // Its answer alone: a warning on standard error would read as the state.
  QUARNEL_ASSIGN_OR_RETURN(const base::Ran ran,
                           runSystemctl(options_.systemctl, {"is-active", kUnitName}, false));
  const std::string state = ran.output.substr(0, ran.output.find('\n'));
  if (state == "active" || state == "reloading") return ServiceState::kRunning;
  if (state == "activating") return ServiceState::kStarting;
  if (state == "deactivating") return ServiceState::kStopping;
  if (state == "inactive" || state == "failed") return ServiceState::kStopped;
  return base::Error("systemctl is-active " + std::string(kUnitName) + " answered \"" + state +
                     "\"");
}

base::Status Systemd::Delete() {
  QUARNEL_RETURN_IF_ERROR(systemctl(options_.systemctl, {"disable", kUnitName}));
  if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT) {
    return base::SysError("remove " + unitPath(), errno);
  }
  return systemctl(options_.systemctl, {"daemon-reload"});
}

}  // namespace quarnel::winsvc
