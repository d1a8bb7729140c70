// The service manager on Linux: systemd, through a unit file and `systemctl`.
//
// The unit runs `<program> service run --data-dir D --control A` as root, restarts it 5 s
// after a failure (at most five starts in a day, then systemd gives up until reset), gives a
// stop 45 s before it kills, and sends the stop signal to the launcher alone, which stops its
// child. Thread-compatible: one caller at a time.
#pragma once

#include <string>

#include "winsvc/service.h"

namespace quarnel::winsvc {

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";  // looked up on PATH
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

  const SystemdOptions options_;
};

}  // namespace quarnel::winsvc
