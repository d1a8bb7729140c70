// The firewall as a table of the bridge's own in nftables, "inet quarnel": an input chain that
// lets the given ports in only from the private IPv4 networks (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16) and from this PC itself, and drops them from anywhere else. Other ports and
// other tables are left alone; a drop in another table still wins, as nftables has it.
//
// Every `Ensure` replaces the whole table in one transaction of `nft`, so hand-made changes
// to it are overwritten and there is never a moment without it. `nft` runs with fixed
// arguments, no shell and a 15-second limit; changing the tables needs root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/run_program.h"
#include "firewall/firewall.h"

namespace quarnel::firewall {

inline constexpr char kTable[] = "inet quarnel";

struct NftablesOptions {
  // The program (looked up on PATH) and any words before the commands.
  std::vector<std::string> command = {"nft"};
  base::Duration limit = std::chrono::seconds(15);
};

class Nftables final : public Firewall {
 public:
  explicit Nftables(NftablesOptions options = {}) : options_(std::move(options)) {}

  // Errors: "the nftables table \"inet quarnel\" could not be made: %w" (nft could not run),
  // "nftables did not take the table \"inet quarnel\" (root rights are needed): %w: %s" (nft's
  // first line of output).
  base::Status Ensure(const base::Context& ctx, const Ports& tcp, const Ports& udp) override;
  // Error: "the nftables table \"inet quarnel\" could not be removed: %w".
  base::Status Remove(const base::Context& ctx) override;
  std::string Sentence(const Ports& tcp, const Ports& udp) const override;

  // The commands that replace the table with one for these ports (only removing it when there
  // is none).
  static std::string Script(const Ports& tcp, const Ports& udp);

 private:
  // Runs nft on the commands: the ended run, or the error of one that could not run.
  base::Result<base::Ran> nft(const base::Context& ctx, const std::string& script) const;

  const NftablesOptions options_;
};

// The firewall whose rule `service remove` deletes: the table is the bridge's whatever
// QUARNEL_FIREWALL said while the bridge ran, so it is `Nftables` wherever nft is installed,
// else `NotManaged`.
std::unique_ptr<Firewall> ForRemoval(NftablesOptions options = {});

}  // namespace quarnel::firewall
