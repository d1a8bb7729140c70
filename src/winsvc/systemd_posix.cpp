// The systemd service manager: the unit file, the service account made and checked to reach the
// program and the data directory, and systemctl for starting, stopping, the state and removal.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/run_program.h"
#include "base/sys_error.h"
#include "base/trim_space.h"
#include "secret/secret.h"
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

// Whether `data_dir` is the account's own folder under /var/lib, which systemd makes and
// gives to the account at every start when the unit names it in StateDirectory=.
bool isStateDirectory(const ServiceConfig& c) {
  return std::filesystem::path(c.data_dir).lexically_normal() ==
         std::filesystem::path("/var/lib") / c.account;
}

}  // namespace

base::Result<std::optional<AccountIds>> FindAccount(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const int err = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (found != nullptr) return std::optional<AccountIds>(AccountIds{entry.pw_uid, entry.pw_gid});
  if (err != 0 && err != ENOENT && err != ESRCH) {
    return base::SysError("look up the account " + name, err);
  }
  return std::optional<AccountIds>();
}

Systemd::Systemd(SystemdOptions options) : options_(std::move(options)) {}

std::string Systemd::unitPath() const {
  return (std::filesystem::path(options_.unit_dir) / kUnitName).string();
}

std::string Systemd::Unit(const ServiceConfig& c) {
  std::string exec = quoted(c.program) + " service run --data-dir " + quoted(c.data_dir) +
                     " --control " + quoted(c.control);
  std::string account = "User=" + c.account + "\nGroup=" + c.account +
                        "\n"
                        "SupplementaryGroups=" + kSupplementaryGroups[0] + " " +
                        kSupplementaryGroups[1] + "\n";
  if (isStateDirectory(c)) account += "StateDirectory=" + c.account + "\nStateDirectoryMode=0700\n";
  // The values were checked to be ports, "off" or "nftables": none needs quoting.
  for (const auto& [name, value] : c.pages.environment) {
    account += "Environment=" + name + "=" + value + "\n";
  }
  // nft run by the bridge needs this right to replace the bridge's table. It reaches the PC's
  // other network settings too, so only a unit told to manage the firewall gets it; the trust
  // store stays root's whatever the unit says.
  if (c.pages.manages_firewall) {
    account += "AmbientCapabilities=CAP_NET_ADMIN\nCapabilityBoundingSet=CAP_NET_ADMIN\n";
  }
  return std::string("[Unit]\n") + "Description=" + kServiceName + ": " + kDescription + "\n" +
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         // Recovery restarts the service after every failure, never giving up: a bridge
         // that cannot start now (no network, a full disk) may well start later.
         "StartLimitIntervalSec=0\n"
         "\n[Service]\n"
         "Type=simple\n" +
         account + "ExecStart=" + exec +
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

base::Result<AccountIds> Systemd::account(const ServiceConfig& config) const {
  QUARNEL_ASSIGN_OR_RETURN(std::optional<AccountIds> found, options_.find_account(config.account));
  if (found) return *found;
  const std::string what = "the account " + config.account + " could not be made";
  auto ran = base::RunProgram(base::Context::Background(), options_.useradd,
                              {"--system", "--user-group", "--home-dir", config.data_dir, "--shell",
                               "/usr/sbin/nologin", config.account});
  if (!ran.Ok()) return base::Wrap(ran.Err(), what);
  if (base::Status ended = ran->Check(); !ended.Ok()) {
    std::string text = what + ": " + ended.Text();
    const std::string said(base::TrimSpace(ran->output));
    if (!said.empty()) text += ": " + said;
    return base::Error(text);
  }
  QUARNEL_ASSIGN_OR_RETURN(found, options_.find_account(config.account));
  if (!found) return base::Error("useradd made no account " + config.account);
  return *found;
}

namespace {

// `path` given to the account, with `mode`.
base::Status giveTo(const std::string& path, AccountIds ids, mode_t mode) {
  if (::chown(path.c_str(), ids.uid, ids.gid) != 0) return base::SysError("chown " + path, errno);
  if (::chmod(path.c_str(), mode) != 0) return base::SysError("chmod " + path, errno);
  return base::OkStatus();
}

}  // namespace

base::Result<std::optional<std::size_t>> FirstRefused(const std::string& account, AccountIds ids,
                                                       const std::vector<AccessStep>& steps) {
  // The groups the service gets: the account's own, and those the unit adds.
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(account.c_str(), ids.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(account.c_str(), ids.gid, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(count));
  for (const char* name : kSupplementaryGroups) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(name, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      groups.push_back(entry.gr_gid);
    }
  }
  // The system answers for the account itself, ACLs and all, in a child that becomes it. Only
  // root can become another account; any other caller is asked as itself.
  const bool become = ::geteuid() == 0;
  constexpr int kCannotBecome = 255;
  const pid_t pid = ::fork();
  if (pid < 0) return base::SysError("fork", errno);
  if (pid == 0) {
    if (become && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(ids.gid) != 0 ||
                   ::setuid(ids.uid) != 0)) {
      ::_exit(kCannotBecome);
    }
    for (std::size_t i = 0; i < steps.size() && i < kCannotBecome - 1; ++i) {
      if (::access(steps[i].path.c_str(), steps[i].mode) != 0) ::_exit(static_cast<int>(i) + 1);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::SysError("waitpid", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kCannotBecome) {
    return base::Error("could not act as the account " + account + " to check what it can reach");
  }
  if (WEXITSTATUS(status) == 0) return std::optional<std::size_t>();
  return std::optional<std::size_t>(static_cast<std::size_t>(WEXITSTATUS(status) - 1));
}

namespace {

// The folders on the way to `path`, from "/", each to be entered, then `path` itself with
// `last`.
std::vector<AccessStep> wayTo(const std::string& path, int last) {
  const std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
  std::vector<AccessStep> steps;
  for (std::filesystem::path p = full.parent_path();; p = p.parent_path()) {
    steps.insert(steps.begin(), {p.string(), X_OK});
    if (p == p.parent_path()) break;
  }
  steps.push_back({full.string(), last});
  return steps;
}

// Whether the account can follow the way to `path`; else a sentence naming where it is stopped
// ("cannot enter the folder /root on the way to ...", or "cannot <what> ..."), and `advice`.
base::Status followable(const ServiceConfig& config, AccountIds ids, const std::string& path,
                        int last, const std::string& what, const std::string& advice) {
  const std::vector<AccessStep> steps = wayTo(path, last);
  QUARNEL_ASSIGN_OR_RETURN(const std::optional<std::size_t> refused,
                           FirstRefused(config.account, ids, steps));
  if (!refused) return base::OkStatus();
  const std::string who = "the account " + config.account + ", which the service runs as, ";
  if (*refused + 1 < steps.size()) {
    return base::Error(who + "cannot enter the folder " + steps[*refused].path + " on the way to " +
                       path + "; " + advice);
  }
  return base::Error(who + "cannot " + what + " " + path + "; " + advice);
}

}  // namespace

base::Status Systemd::reachable(const ServiceConfig& config, AccountIds ids) const {
  return followable(config, ids, config.program, X_OK, "execute",
                    "put the program where every account can reach it (make install puts it in "
                    "/usr/local/bin) and run service install with that one");
}

base::Result<std::string> Systemd::Create(const ServiceConfig& config) {
  QUARNEL_ASSIGN_OR_RETURN(const std::optional<AccountIds> existing,
                           options_.find_account(config.account));
  QUARNEL_ASSIGN_OR_RETURN(const AccountIds ids, account(config));
  QUARNEL_RETURN_IF_ERROR(reachable(config, ids));
  // systemd makes and gives a state directory itself at every start; another folder is made
  // here, once.
  if (!isStateDirectory(config)) {
    QUARNEL_RETURN_IF_ERROR(base::MakeDirs(config.data_dir));
    QUARNEL_RETURN_IF_ERROR(giveTo(config.data_dir, ids, 0700));
    QUARNEL_RETURN_IF_ERROR(followable(
        config, ids, config.data_dir, R_OK | W_OK | X_OK, "use its data directory",
        "choose a data directory it can reach, such as /var/lib/" + config.account));
  }
  // The bridge seals its secrets under the machine key, which only root could make in its
  // folder: it is made now when missing (sealing makes it) and read by the account from then on.
  if (auto sealed = secret::Seal({}); !sealed.Ok()) return sealed.Err();
  QUARNEL_RETURN_IF_ERROR(giveTo(secret::KeyPath(), ids, 0600));
  QUARNEL_RETURN_IF_ERROR(base::WriteFileAtomic(unitPath(), Unit(config), 0644));
  QUARNEL_RETURN_IF_ERROR(systemctl(options_.systemctl, {"daemon-reload"}));
  QUARNEL_RETURN_IF_ERROR(systemctl(options_.systemctl, {"enable", kUnitName}));
  return "the unit " + unitPath() + " runs " + config.program + " as the account " +
         config.account + (existing ? "" : " (made now)") + ", with the data directory " +
         config.data_dir;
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

base::Result<std::string> Systemd::Delete() {
  QUARNEL_RETURN_IF_ERROR(systemctl(options_.systemctl, {"disable", kUnitName}));
  if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT) {
    return base::SysError("remove " + unitPath(), errno);
  }
  QUARNEL_RETURN_IF_ERROR(systemctl(options_.systemctl, {"daemon-reload"}));
  return "the unit " + unitPath();
}

}  // namespace quarnel::winsvc
