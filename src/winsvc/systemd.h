// The service manager on Linux: systemd, through a unit file and `systemctl`.
//
// The unit runs `<program> service run --data-dir D --control A` as the system account of the
// config (with the groups that may open serial ports and USB printers), restarts it 5 s after
// a failure (at most five starts in a day, then systemd gives up until reset), gives a stop
// 45 s before it kills, and sends the stop signal to the launcher alone, which stops its child.
// The pages' settings of the config go into its environment; with a managed firewall it also
// gets CAP_NET_ADMIN (ambient and bounding), so that `nft` run by the bridge may replace the
// bridge's table, and no capability otherwise.
//
// Registering the unit first makes the account when it is missing (useradd), gives it the data
// directory (mode 0700; systemd's StateDirectory= keeps /var/lib/<account> so) and the machine
// key, which the bridge must read to open its secrets. Thread-compatible: one caller at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "winsvc/service.h"

namespace quarnel::winsvc {

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account of that name in the system's account database; none when there is none.
base::Result<std::optional<AccountIds>> FindAccount(const std::string& name);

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
  base::Status Create(const ServiceConfig& config) override;
  base::Status Start() override;
  base::Status Stop() override;
  base::Result<ServiceState> State() override;
  base::Status Delete() override;

  // The unit file's text for `config`.
  static std::string Unit(const ServiceConfig& config);

 private:
  std::string unitPath() const;
  // The account's ids, after making it when it is missing. Errors: "the account %s could not
  // be made: %w", "useradd made no account %s".
  base::Result<AccountIds> account(const ServiceConfig& config) const;

  const SystemdOptions options_;
};

}  // namespace quarnel::winsvc
