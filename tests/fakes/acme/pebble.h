// A real ACME server for tests: Debian's pebble in the foreground on loopback, with an HTTPS
// certificate of its own for 127.0.0.1 made at start, validating dns-01 challenges against a
// small TXT responder (txt_responder.py) whose answers the test sets (`SetTxt`, `ClearTxt`).
//
// `Start` waits until both listen; the destructor ends both by their pids. The members may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace quarnel::fakes {

struct PebbleOptions {
  // The share of nonces pebble rejects with "badNonce", in percent (its default is 5).
  int nonce_reject = 5;
  // The life of the certificates it issues, in seconds; 0: pebble's default (5 years).
  long validity_seconds = 0;
};

class Pebble {
 public:
  // Runs in `dir` (the test's temporary folder). Fails when pebble or the responder is missing.
  static base::Result<std::unique_ptr<Pebble>> Start(const std::string& dir,
                                                     PebbleOptions options = {});
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // "https://127.0.0.1:<port>/dir"
  std::string Directory() const;
  // The PEM certificate of pebble's HTTPS front; a client that trusts it reaches the directory.
  const std::string& FrontPem() const { return front_pem_; }
  // The root that pebble's issued chains end at (from its management port).
  base::Result<std::string> RootPem() const;

  // The TXT answers for `domain`'s "_acme-challenge." name: `value` added, or all removed.
  void SetTxt(const std::string& domain, const std::string& value);
  void ClearTxt(const std::string& domain);

  // Whether both programs still run.
  bool Running() const;

 private:
  Pebble() = default;
  void writeTable() REQUIRES(mu_);

  std::string dir_;
  int port_ = 0;
  int management_port_ = 0;
  std::string front_pem_;
  pid_t pebble_ = -1;
  pid_t responder_ = -1;
  mutable base::Mutex mu_;
  std::map<std::string, std::vector<std::string>> txt_ GUARDED_BY(mu_);
};

}  // namespace quarnel::fakes
