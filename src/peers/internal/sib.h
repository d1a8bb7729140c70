// The node's record of one sibling: everything the node knows of it, and the pure rules read
// from it (where to call it, whether a pull is due; heard, silent and stood in for are
// lives.h's). Made by the roster and owned by its table. `id`, `key`, `verifier` and `client` never
// change after the record is made; everything else (`SibState`) is reached only through
// `Roster::state`, which requires the roster's lock, so that the thread-safety analysis checks
// every read and write of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "crypto/ed25519.h"
#include "peers/internal/client.h"
#include "peers/sibling.h"

namespace quarnel::peers {

inline constexpr base::Duration kHeardWithin = std::chrono::seconds(10);
inline constexpr base::Duration kStandAfter = std::chrono::seconds(10);
inline constexpr base::Duration kReplayAfter = std::chrono::seconds(120);
inline constexpr base::Duration kProbeEvery = std::chrono::seconds(4);

// How the last call to a sibling that counts ended (none yet in this life).
enum class CallOutcome { kNone, kAnswered, kFailed };

// What the node learns of a sibling as it goes. Only under the roster's lock: a reference that
// `Roster::state` gives is not kept past it.
struct SibState {
  Sibling info;  // its entry of the siblings list
  // Every time of the record is the node's steady time but `last_heard_at`.
  base::SteadyTime last_heard = base::kZeroSteadyTime;  // zero while never heard
  base::WallTime last_heard_at = base::kZeroTime;       // the same in wall time, for the report
  // The start of the heard stretch; zero while silent.
  base::SteadyTime heard_since = base::kZeroSteadyTime;
  base::SteadyTime known = base::kZeroSteadyTime;  // when this record was made
  // Stood in for because it is silent or keeps starting again (`standing`), or because it is
  // heard and cannot be called (`unreachable`); never both (peers/internal/lives.h).
  bool standing = false;
  bool unreachable = false;
  // Its current life as this bridge counts it: calls begun before `counted_from` (its last new
  // start, the hearing that ended its last break, or the end of this bridge's last stop) say
  // nothing of it.
  base::SteadyTime counted_from = base::kZeroSteadyTime;
  // The first failed call of this life since one was answered (a break does not end it), and how
  // the last call that counts ended (none yet since the last break).
  base::SteadyTime failing_since = base::kZeroSteadyTime;
  CallOutcome last_call = CallOutcome::kNone;
  // Why the last counted call of that stretch that said why failed; empty when none did.
  std::string failing_with;
  // The start of the stretch heard without a break in this life; zero when none runs.
  base::SteadyTime unbroken_since = base::kZeroSteadyTime;
  // Its last new start this bridge saw, and whether it started anew twice within a minute (until
  // the stand-in that follows ends).
  base::SteadyTime returned_at = base::kZeroSteadyTime;
  bool restarting = false;
  // When this bridge last ran again after a stop of its own: nothing it took of the sibling
  // before then is compared with what it takes after.
  base::SteadyTime own_stop_ended = base::kZeroSteadyTime;
  std::uint64_t last_seq = 0;  // the highest announcement sequence accepted, when seq_seen
  bool seq_seen = false;
  std::string source;                  // where its last accepted announcement came from
  std::vector<std::string> announced;  // the private IPv4 addresses that announcement listed
  std::int64_t announced_port = 0;
  std::int64_t announced_rev = 0;
  // When it arrived, as the socket stamped it; when it was taken where the socket does not.
  base::SteadyTime announced_at = base::kZeroSteadyTime;
  base::WallTime announced_stamp = base::kZeroTime;  // its `at`, by the sibling's clock
  std::string dialed;  // the address of the last connection to it that worked
  bool pulling = false;
  bool pulled_once = false;
  std::int64_t pulled_rev = 0;
  std::int64_t intents_since = 0;
  std::int64_t numbers_since = 0;
  base::SteadyTime last_pull = base::kZeroSteadyTime;
  int failures = 0;  // failed pulls in a row
};

class Sib {
 public:
  Sib(std::string id_in, const crypto::PublicKey& key_in, crypto::KeyPtr verifier_in,
      std::shared_ptr<Client> client_in, Sibling info_in, base::SteadyTime known_in)
      : id(std::move(id_in)),
        key(key_in),
        verifier(std::move(verifier_in)),
        client(std::move(client_in)) {
    state_.info = std::move(info_in);
    state_.known = known_in;
  }

  const std::string id;
  const crypto::PublicKey key;
  const crypto::KeyPtr verifier;  // `key` as OpenSSL's, for the announcements' signatures
  const std::shared_ptr<Client> client;

 private:
  friend class Roster;
  SibState state_;
};

using SibPtr = std::shared_ptr<Sib>;

// One address and port a sibling may be called at.
struct Target {
  std::string host;
  int port = 0;
  bool operator<(const Target& o) const { return std::tie(host, port) < std::tie(o.host, o.port); }
  bool operator==(const Target&) const = default;
};

// Where the sibling is called, in order: the address that worked last, where its announcement
// came from, what it announced, what the list gives; private IPv4 only, distinct, at most 8.
std::vector<Target> targetsOf(const SibState& s);
// Whether the tick starts a pull of the sibling at `now`.
bool duePull(const SibState& s, base::SteadyTime now);

}  // namespace quarnel::peers
