// The bridge as a system service: installing it (and starting it), removing it (and then the
// bridge's certificates and firewall rule), and the service's body, which runs the launcher
// with its log in the rotating file bridge.log.
//
// The steps speak to the platform's service manager through `ServiceManager`; on Linux that
// is systemd (systemd.h). Install and Remove run on the caller's thread and are not meant to
// run twice at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "firewall/firewall.h"
#include "lanca/trust.h"
#include "winsvc/pages_settings.h"

namespace quarnel::winsvc {

inline constexpr char kServiceName[] = "Quarnel";
inline constexpr char kDescription[] =
    "Quarnel connects this shop's printers to the ordering platform.";

// What the service runs: `program` service run --data-dir D --control A, as the system
// account `account`, with the pages' settings in its environment.
struct ServiceConfig {
  std::string program;
  std::string data_dir;
  std::string control;
  std::string account;
  PagesSettings pages{};
};

enum class ServiceState { kStopped, kStarting, kRunning, kStopping };

// One service, `kServiceName`, in the platform's service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the service manager can be changed by this process (root is needed).
  virtual base::Status Connect() = 0;
  virtual base::Result<bool> Installed() = 0;
  // Registers the service to start with the machine, restarting it after failures. Gives
  // what it made, for the user ("the unit /etc/systemd/system/quarnel.service, ...").
  virtual base::Result<std::string> Create(const ServiceConfig& config) = 0;
  virtual base::Status Start() = 0;
  // Asks the service to stop without waiting; one that is not running is fine.
  virtual base::Status Stop() = 0;
  virtual base::Result<ServiceState> State() = 0;
  // Unregisters a stopped service. Gives what it took out, for the user.
  virtual base::Result<std::string> Delete() = 0;
};

// What is cleaned up after the service is gone: the bridge's root certificates are taken out
// of the trust store, and the firewall's rule is removed. A null one is left alone.
struct Cleanup {
  lanca::TrustStore* trust_store = nullptr;
  firewall::Firewall* firewall = nullptr;
};

// Checks the config, registers the service with its data directory made absolute (a service
// starts in "/") and starts it; gives one line that says what it did. Errors: a value that
// cannot go into the service's definition (`CheckConfig`), "connect to the service manager
// (root is needed): %w", "the service Quarnel is already installed", "create the service: %w",
// "start the service: %w" (the service stays registered).
base::Result<std::string> Install(ServiceManager& manager, const ServiceConfig& config);

// Whether every value can go into the service's definition as it is: no control character in
// any of them (a line end would add lines of its own), and a control address that the control
// channel takes (a loopback IP literal and a port from 1 to 65535) or none.
base::Status CheckConfig(const ServiceConfig& config);

// How long `Remove` waits for the service to stop, and how often it looks.
struct StopWait {
  base::Duration limit = std::chrono::seconds(40);
  base::Duration every = std::chrono::milliseconds(300);
};

// Stops and unregisters the service (one that is not installed is fine), then always runs
// both cleanup steps and joins their errors, the trust store's first; gives one line that says
// what it did. A service that does not stop within the limit: "the service did not stop within
// 40 seconds", and nothing else is done.
base::Result<std::string> Remove(ServiceManager& manager, const Cleanup& cleanup,
                                 StopWait wait = {});

// Stops the service and waits until it has stopped. Errors: "stop the service: %w", the
// state's, "the service did not stop within %d seconds".
base::Status stop(ServiceManager& manager, StopWait wait);

// The launcher as the service's body runs it: until `ctx` ends, with the child's output and
// the log in `output`, under `log`.
using LaunchFn = std::function<base::Status(
    const base::Context& ctx, const std::string& data_dir, const std::string& control,
    std::shared_ptr<base::LogSink> output, base::Logger log)>;

// The service's life: creates the data directory, opens bridge.log in it (5 MiB, three older
// files; standard error when either fails), and runs `launch` until `ctx` ends (the service
// manager's stop signal). Gives the exit code: 0 after a stop, or when the launcher ended by
// itself without an error; 1 when it ended with one ("the launcher stopped by itself").
int Execute(const base::Context& ctx, const std::string& data_dir, const std::string& control,
            const LaunchFn& launch);

}  // namespace quarnel::winsvc
