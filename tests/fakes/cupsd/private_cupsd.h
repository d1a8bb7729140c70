// A CUPS scheduler of a test's own: `Start` runs cupsd as a child of the test with its
// configuration, spool and socket in a new temporary folder, and points libcups and the CUPS
// commands of this process at it (CUPS_SERVER). It touches nothing of the machine's own CUPS.
// Destroying it stops cupsd and removes the folder. One per test program.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::fakes {

class PrivateCupsd {
 public:
  // Fails, with cupsd's own words, when cupsd cannot start.
  static base::Result<std::unique_ptr<PrivateCupsd>> Start();
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // The scheduler's socket, as CUPS_SERVER names it.
  const std::string& Socket() const { return socket_; }

  // A raw queue, enabled and accepting jobs, whose device is `device_uri`
  // (socket://127.0.0.1:PORT for a printer on loopback; file: devices are allowed).
  base::Status AddRawQueue(const std::string& name, const std::string& device_uri);
  // Stops the queue (it holds its jobs) and starts it again.
  base::Status Disable(const std::string& name);
  base::Status Enable(const std::string& name);

  // Runs a CUPS command (lp, lpadmin, cancel, ...) against this scheduler; fails with its output
  // when it exits with an error.
  base::Status Run(const std::vector<std::string>& argv);

 private:
  PrivateCupsd(std::string dir, std::string socket)
      : dir_(std::move(dir)), socket_(std::move(socket)) {}

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace quarnel::fakes
