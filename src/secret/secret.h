// Secrets bound to this machine, and folders closed to other accounts.
//
// `Seal` turns bytes into a sealed box that `Open` gives back on this machine only: every
// secret the bridge keeps in its database goes through it. On Linux a box is AES-256-GCM under
// the machine key, a random 32-byte file kept outside the data directory (by default
// /etc/quarnel/machine.key, mode 0600, made by the first `Seal`; the environment variable
// QUARNEL_MACHINE_KEY names another file, for tests). A box made under another key does not
// open. The box has no framing of the bridge's own: callers store it as opaque bytes.
//
// `RestrictDir` closes an existing folder to every account but the one the bridge runs as
// (the system's own) and the administrators: on Linux, mode 0700 with the owner left as it is.
// A folder that belongs to another account than the running one is refused, unchanged.
//
// `MachineKey` reads the machine key once and keeps it, for a caller that opens boxes often
// (a receipt's QR secret is opened for every receipt): the key stays in that object's memory
// only, wiped when the object goes. A key file made or replaced after it was read is not seen.
//
// No other state: every function may be called from any thread at any time, and a
// `MachineKey`'s `Open` from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::secret {

// The sealed form of `plain` (an empty input is sealed too); errors read "seal: <cause>".
base::Result<std::vector<std::uint8_t>> Seal(const std::vector<std::uint8_t>& plain);

// The bytes `Seal` sealed on this machine; errors read "open: <cause>", with no partial output.
base::Result<std::vector<std::uint8_t>> Open(const std::vector<std::uint8_t>& sealed);

// The machine key, read from its file once.
class MachineKey {
 public:
  // The key file as it is now (it makes none); errors read "open: <cause>".
  static base::Result<MachineKey> Read();

  MachineKey(MachineKey&& other) noexcept;
  MachineKey& operator=(MachineKey&&) = delete;
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  ~MachineKey();

  // As `Open`, under the key read.
  base::Result<std::vector<std::uint8_t>> Open(const std::vector<std::uint8_t>& sealed) const;

 private:
  explicit MachineKey(std::vector<std::uint8_t> key) : key_(std::move(key)) {}
  std::vector<std::uint8_t> key_;
};

// The machine key file: the one QUARNEL_MACHINE_KEY names, else /etc/quarnel/machine.key.
std::string KeyPath();

// Closes the folder at `path`, which must exist and belong to the running account, to every
// other account (the administrators aside). The platform's error is returned as it is; a folder
// of another account gives "<path> belongs to the account <owner>, not to <running>, which runs
// this", accounts written as "quarnel (uid 999)".
base::Status RestrictDir(const std::string& path);

}  // namespace quarnel::secret
