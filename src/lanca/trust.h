// This PC's trust store and the bridge's roots in it.
//
// `Trust` puts the bridge's current root into the store and takes the bridge's earlier roots
// out; `Untrust` takes every root of the bridge's own making out (when the service is
// removed); `Trusted` tells whether a root is there. Roots of other makers are never touched.
//
// `TrustStore` is the store itself. On Linux it is `TrustDir`: a folder of PEM files that
// the system's certificate bundle is built from (by default
// /usr/local/share/ca-certificates/quarnel), and the bundle is rebuilt with
// update-ca-certificates after a change when that program exists. Changing it needs root.
//
// The functions keep no state; a `TrustDir` keeps only its settings. Any thread may call
// them; two changes of one folder at once are not guarded against.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"

namespace quarnel::lanca {

using base::Bytes;

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  // The certificates the store holds, DER.
  virtual base::Result<std::vector<Bytes>> Held() = 0;
  // Adds a certificate the store does not hold.
  virtual base::Status Add(const Bytes& der) = 0;
  // Takes a certificate out; one the store does not hold is no error.
  virtual base::Status Remove(const Bytes& der) = 0;
  // Told once after a call that added or removed certificates.
  virtual void Changed() = 0;
};

// Puts `root` into the store unless it is there, then takes the bridge's other roots out (a
// failed removal does not stop the others; the last failure is returned). When the add fails
// nothing is taken out.
base::Status Trust(TrustStore& store, const Bytes& root);
// Takes every root of the bridge's making out of the store.
base::Status Untrust(TrustStore& store);
// Whether the store holds `root`.
base::Result<bool> Trusted(TrustStore& store, const Bytes& root);

struct TrustDirOptions {
  std::string folder = "/usr/local/share/ca-certificates/quarnel";
  // Rebuilds the system's bundle after a change, without arguments; skipped when the file is
  // not there. Empty: never run.
  std::string update_program = "/usr/sbin/update-ca-certificates";
  base::Duration update_limit = std::chrono::seconds(60);
  // The update program's failures are logged here (WARN).
  base::Logger log = base::Logger::Discard();
};

// The environment variable that names another trust folder (tests, a bridge that must not touch
// the system's store).
inline constexpr char kTrustDirVar[] = "QUARNEL_TRUST_DIR";

// The trust folder's settings, logging to `log`: with QUARNEL_TRUST_DIR set (and not blank)
// that folder, and no update program, since the folder is not the system's; else the
// defaults above.
TrustDirOptions TrustDirFromEnvironment(base::Logger log);

// A folder of PEM files, one certificate each, named "quarnel-root-<hash>.crt".
class TrustDir final : public TrustStore {
 public:
  explicit TrustDir(TrustDirOptions options) : options_(std::move(options)) {}

  // The certificates of the folder's ".crt" files; a missing folder holds none.
  base::Result<std::vector<Bytes>> Held() override;
  base::Status Add(const Bytes& der) override;
  base::Status Remove(const Bytes& der) override;
  void Changed() override;

 private:
  struct File {
    std::string path;
    Bytes der;
  };
  base::Result<std::vector<File>> files() const;

  const TrustDirOptions options_;
};

}  // namespace quarnel::lanca
