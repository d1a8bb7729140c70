// The service manager on Linux: systemd, through a unit file and `systemctl`.
//
// The unit runs `<program> service run --data-dir D --control A` as the system account of the
// config (with the groups that may open serial ports and USB printers), restarts it 5 s after
// every failure (systemd never gives up), gives a stop
// 45 s before it kills, and sends the stop signal to the launcher alone, which stops its child.
// The pages' settings of the config go into its environment; with a managed firewall it also
// gets CAP_NET_ADMIN (ambient and bounding), so that `nft` run by the bridge may replace the
// bridge's table, and no capability otherwise.
//
// Registering the unit first makes the account when it is missing (useradd), checks that the
// account can reach and execute the program, gives it the data directory (mode 0700; systemd's
// StateDirectory= keeps /var/lib/<account> so; another one must be reachable by it too) and the
// machine key, which the bridge must read to open its secrets. Thread-compatible: one caller at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "winsvc/service.h"

namespace quarnel::winsvc {

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account of that name in the system's account database; none when there is none.
base::Result<std::optional<AccountIds>> FindAccount(const std::string& name);

// The groups the unit adds to the account's: serial ports and USB printers belong to them on
// Debian.
inline constexpr const char* kSupplementaryGroups[] = {"dialout", "lp"};

// One thing the account must be allowed: `mode` of access(2) on `path`.
struct AccessStep {
  std::string path;
  int mode = 0;
};

// The first step the account (with its groups and the unit's) is refused, asked of the system
// as that account; none when it may take them all. Becoming the account needs root; any other
// caller is asked as itself. Errors: "fork: %w", "could not act as the account %s ...".
base::Result<std::optional<std::size_t>> FirstRefused(const std::string& account, AccountIds ids,
                                                       const std::vector<AccessStep>& steps);

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";  // looked up on PATH
  std::string useradd = "useradd";      // looked up on PATH
  std::function<base::Result<std::optional<AccountIds>>(const std::string&)> find_account =
      FindAccount;
};

inline constexpr char kUnitName[] = "quarnel.service";

class Systemd final : public ServiceManager {
 public:
  explicit Systemd(SystemdOptions options = {});

  base::Status Connect() override;
  base::Result<bool> Installed() override;
  base::Result<std::string> Create(const ServiceConfig& config) override;
  base::Status Start() override;
  base::Status Stop() override;
  base::Result<ServiceState> State() override;
  base::Result<std::string> Delete() override;

  // The unit file's text for `config`.
  static std::string Unit(const ServiceConfig& config);

 private:
  std::string unitPath() const;
  // The account's ids, after making it when it is missing. Errors: "the account %s could not
  // be made: %w", "useradd made no account %s".
  base::Result<AccountIds> account(const ServiceConfig& config) const;
  // Whether the account can reach and execute the program, through every folder on its way.
  // Error: "the account %s, which the service runs as, cannot enter the folder %s on the way
  // to %s; put the program where every account can reach it ..." (or "cannot execute %s").
  base::Status reachable(const ServiceConfig& config, AccountIds ids) const;

  const SystemdOptions options_;
};

}  // namespace quarnel::winsvc
