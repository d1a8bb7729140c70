// The hub's node: the channels with their history, the pages' connections and the commands
// they send (docs/hub-protocol.md). Transports (websocket.cpp, streams.cpp) open a client,
// feed it the page's commands, write what it queues and tell the node when it is gone.
//
// Every operation may be called from any thread. The node's lock guards the channels, the
// connections and the per-user counts; it is taken before a client's lock and never held
// while a hook runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "hub/internal/client.h"

namespace quarnel::hub {

inline constexpr std::size_t kMaxCommandBytes = 16384;
inline constexpr auto kConnectTime = std::chrono::seconds(15);
inline constexpr auto kPingEvery = std::chrono::seconds(25);
inline constexpr auto kPongWithin = std::chrono::seconds(10);
inline constexpr auto kWriteTime = std::chrono::seconds(10);
inline constexpr int kMaxPerUser = 64;
inline constexpr std::size_t kHistorySize = 100;
inline constexpr auto kHistoryTime = std::chrono::seconds(300);

// The connecting hook's verdict on a connect's token.
struct Admission {
  enum class Kind { kAccept, kTokenExpired, kRefuse };
  Kind kind = Kind::kRefuse;
  Disconnect refusal = kInvalidToken;  // kRefuse
  std::string user;                    // kAccept: the connection's user
  std::int64_t expires = 0;            // kAccept: Unix seconds
  std::vector<std::string> channels;   // kAccept: the channels it is put on
};

struct NodeHooks {
  // Decides on a connect's token.
  std::function<Admission(std::string_view token)> connecting;
  // Runs after a connect was accepted and answered; sets the client's per-connection hooks
  // with `SetHooks`.
  std::function<void(const std::shared_ptr<Client>&)> connected;
  // The wall clock, for the tokens' expiry, which is dated.
  base::WallNowFn now = base::WallNow();
  // The steady clock, for the connections' timers and the history's age.
  base::SteadyNowFn steady = base::SteadyNow();
};

class Node {
 public:
  explicit Node(NodeHooks hooks) : hooks_(std::move(hooks)) {}

  // The per-connection hooks: `on_disconnect` runs once when the connection ends; `on_refresh`
  // gives the new expiry (Unix seconds) of a refresh's token, or none when it is refused.
  // False, and nothing set, when the connection ends already.
  static bool SetHooks(Client& c, std::function<void()> on_disconnect,
                       std::function<std::optional<std::int64_t>(std::string_view)> on_refresh);

  // A new connection, waiting for its connect. A streaming transport names the remote
  // address of its request in `commands_from`: only that address may send the connection's
  // later commands through the emulation endpoint.
  std::shared_ptr<Client> Open(std::function<void()> wake, std::function<void()> cut,
                               std::string commands_from = "") EXCLUDES(mu_);
  // One command of the page (a JSON text).
  void Command(const std::shared_ptr<Client>& c, std::string_view text) EXCLUDES(mu_);
  // Runs the client's timers (connect time, ping, pong, expiry) that are due.
  void Tick(const std::shared_ptr<Client>& c) EXCLUDES(mu_);
  // How long from now until `Tick` has work for the client; zero when it has some already.
  // The transport waits that long on its own clock.
  base::Duration UntilDue(const std::shared_ptr<Client>& c) const;
  // The transport is gone (after its last write or because the page left).
  void Gone(const std::shared_ptr<Client>& c) EXCLUDES(mu_);
  // Ends a connection with a disconnect.
  void Disconnect(const std::shared_ptr<Client>& c, hub::Disconnect d) EXCLUDES(mu_);
  // An open streaming connection by its id whose commands may come from `remote` (for the
  // emulation endpoint); null when there is none.
  std::shared_ptr<Client> FindStream(std::string_view id, std::string_view remote) const
      EXCLUDES(mu_);
  // Connections accepted once whose transport is not gone yet.
  int Connected() const EXCLUDES(mu_);
  // The staff member of an accepted connection (set before the connected hook runs).
  std::string User(const std::shared_ptr<Client>& c) const EXCLUDES(mu_);

  // Publishes `data` (JSON) on a channel; its offset.
  base::Result<std::uint64_t> Publish(std::string_view channel, std::string_view data)
      EXCLUDES(mu_);
  // Forgets a channel's history: it gets a new epoch, so no page recovers across it.
  void RemoveHistory(std::string_view channel) EXCLUDES(mu_);

 private:
  struct Publication {
    std::uint64_t offset;
    std::string data;
    base::SteadyTime at;
  };
  struct Channel {
    std::string epoch;
    std::uint64_t top = 0;  // offset of the last publication
    std::deque<Publication> history;
    std::vector<std::shared_ptr<Client>> subscribers;
  };

  void connect(const std::shared_ptr<Client>& c, std::uint64_t id, std::string_view body)
      EXCLUDES(mu_);
  void refresh(const std::shared_ptr<Client>& c, std::uint64_t id, std::string_view body)
      EXCLUDES(mu_);
  // What the node keeps of the client's connect: read and changed under `mu_` only, and not
  // kept past it.
  Client::Joined& joined(const std::shared_ptr<Client>& c) const REQUIRES(mu_) {
    return c->joined_;
  }
  // Takes the client out of the channels and counts.
  void leave(const std::shared_ptr<Client>& c) REQUIRES(mu_);
  // Runs the client's disconnect hook, once.
  static void disconnected(Client& c);
  Channel& channel(std::string_view name) REQUIRES(mu_);
  void forgetOld(Channel& ch, base::SteadyTime now) REQUIRES(mu_);

  const NodeHooks hooks_;
  mutable base::Mutex mu_;
  std::map<std::string, Channel, std::less<>> channels_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Client>, std::less<>> open_ GUARDED_BY(mu_);
  std::map<std::string, int, std::less<>> per_user_ GUARDED_BY(mu_);
  int connected_ GUARDED_BY(mu_) = 0;
};

// `bytes` random bytes as lower-case hexadecimal digits.
std::string RandomHex(std::size_t bytes);

}  // namespace quarnel::hub
