// One start-up of the bridge (`Run`), and the control channel that the command `run` keeps
// across the start-ups of one process (`ControlChannel`).
//
// A restart builds everything anew but the channel: it stays open, so that a restart leaves no
// moment in which the tray or a command finds it closed. While a restart is under way a request
// for another restart is answered and dropped (it asks for the restart that is under way), and
// every other request waits for the next start-up. A stop, a staged update or a start-up that
// failed closes the channel.
#pragma once

#include <memory>
#include <string>

#include "app/supervisor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace quarnel::control {
class Bridge;
class Server;
}  // namespace quarnel::control

namespace quarnel::app {

class ControlChannel {
 public:
  // The channel on `address` (a loopback address), not yet served; an empty address serves
  // none.
  ControlChannel(std::string address, base::Logger log);
  // Closes the channel.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  const std::string& Address() const { return address_; }

 private:
  friend base::Status Run(const base::Context& ctx, const std::string& data_dir,
                          ControlChannel& channel, base::Logger log, const pages::PagesPlatform& pages);

  // Hands the requests to `bridge`, serving the channel first when it is not served yet. A
  // channel that cannot start is logged, and the bridge goes on without it.
  void hand(std::shared_ptr<control::Bridge> bridge);
  // Holds the requests back for a restart; returns once none uses the bridge any more.
  void hold();
  // Closes the channel; requests held back end without an answer.
  void close();

  const std::string address_;
  const base::Logger log_;
  std::unique_ptr<control::Server> server_;  // none until served, and once closed
};

// Whether the launcher started this process (QUARNEL_LAUNCHER is set and not empty).
bool UnderLauncher();

// The bridge, until `ctx` ends (no error), a restart is asked for (ErrRestartRequested) or an
// update is staged (ErrUpdateStaged); else the error that made start-up fail. A stop that
// comes during start-up is a stop too. `channel` is served and handed this start-up's
// supervisor; it is left open for the next start-up after a restart, and closed otherwise. The
// pages' side of every core reaches the machine through `pages`.
base::Status Run(const base::Context& ctx, const std::string& data_dir, ControlChannel& channel,
                 base::Logger log, const pages::PagesPlatform& pages);

}  // namespace quarnel::app
