// Which printer and which device a running print queue holds, for the whole process: two queues
// never drive one printer id or one device at the same time, also across printer managers of
// one process (a core that restarts waits for the queues of the one before that still finish).
//
// Every queue holds two keys while it runs: its printer key and its device key. Thread-safe;
// while the registry's lock is held, no lock but a signal's own is taken.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "printers/config.h"

namespace quarnel::printers {

// A signal that fires once, when a queue's task has ended and its keys are released.
class DoneSignal {
 public:
  void Fire();
  bool Fired() const;
  // Waits until it fired or `until` passed; whether it fired.
  bool WaitUntil(base::SteadyTime until) const;
  // Waits until it fired or `ctx` is done; whether it fired.
  bool Wait(const base::Context& ctx) const;

 private:
  mutable base::Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

// "printer", a zero byte, the printer id.
std::string printerKey(const std::string& id);

// "device", a zero byte, the transport, a zero byte, and the address normalised by transport:
// "tcp" as the raw TCP transport completes it, in lower case; "serial" in upper case; any other
// transport in lower case. Two printers are the same device when their keys are equal.
std::string deviceKey(const Config& config);

class DeviceRegistry {
 public:
  // The process's one registry.
  static DeviceRegistry& Process();

  // Holds every key for `done`, replacing entries whose signal has fired, and gives none; or,
  // when a key is held by a signal that has not fired, changes nothing and gives that signal.
  std::shared_ptr<DoneSignal> Hold(const std::vector<std::string>& keys,
                                   const std::shared_ptr<DoneSignal>& done);
  // Removes each key that `done` still holds.
  void Release(const std::vector<std::string>& keys, const std::shared_ptr<DoneSignal>& done);

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<DoneSignal>> held_ GUARDED_BY(mu_);
};

}  // namespace quarnel::printers
