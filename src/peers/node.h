// The sibling node: this bridge's place among the other bridges of the same shop on the local
// network (its siblings, at most 8, as the server lists them).
//
// One Node lives for one run of the bridge's core: `New`, then `Open` with the peer port's
// sockets (or the reason there are none), then `Run` as one of the core's tasks until its
// signal ends. The node keeps one record per sibling, announces itself every 2 seconds by
// signed UDP datagrams to its siblings and to the broadcast address of each private network of
// this PC, hears its siblings' announcements, and answers the rest of the bridge: who is heard
// or silent (`Report`), whether a silent sibling's copied intents may be sent (`Replayable`),
// and the siblings' ids and printers (as the pages' `lan::Siblings`). It hands the pages'
// tickets for a sibling's printers to that sibling, one relay pass at a time started by its
// tick, and asks the heard siblings for a receipt before the fiscal keeper numbers one (as the
// keeper's `fiscal::Siblings`).
//
// A ticket is printed once, by one bridge. A hand-over that fails before any byte of its
// request was written (no address, dialling, the TLS handshake) leaves the ticket spooled
// here, to be offered again or printed here while this bridge stands in. One that fails after
// (partly) writing it, also when a kept connection failed and a fresh one was dialled, or
// whose success cannot be read, leaves it without an answer: the sibling may hold it, so it is
// offered to that sibling alone (whose peer port answers the state of a key it holds before any
// check) and never printed here, until that sibling takes it, refuses it saying that it looked
// and holds none (then it waits here as any other), or leaves the shop's list (then it ends
// "uncertain"). The spool
// names the sibling before the first byte goes out, so that a start-up finds such a ticket
// without an answer as well. A kept connection that the sibling has closed is not used: a
// request written to it would not be read, so the hand-over goes out on a fresh one as one not
// sent before. The peer port does not take a hand-over whose sender already closed the
// connection. Its peer certificate, made from the pairing key, is the server and client
// certificate of the mutual TLS 1.3 between siblings.
//
// Thread-safety: every public member may be called from any thread at any time. Callbacks of
// the `Config` are called from the node's own tasks and from the task that calls `SetSiblings`,
// outside the node's locks but one: `borrow` runs under the lending's own lock (never under the
// records'), so that lendings reach it one at a time and in the order they were made, and the
// last one it was given is the current one. So `borrow` must not wait for `SetSiblings` or the
// node's loop, which lend too (the printer manager's `Borrow` waits for neither); the node's
// other members it may call. The store and the callbacks must outlive the node; `Run` has
// returned before the node is destroyed.
//
// The node wires parts with state of their own (peers/internal/): the opened peer port, the
// watch of its own stops, the roster of heard records and standing in, the relay, the pulls and
// copies, the receipt questions, the announcer and the receiver, the peer server, and the uplink's
// roles.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/boot_clock.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/wake.h"
#include "fiscal/keeper.h"
#include "http/port_setting.h"
#include "http/server.h"
#include "lan/siblings.h"
#include "netif/ip.h"
#include "peers/call_limits.h"
#include "peers/sibling.h"
#include "peers/store_role.h"
#include "peers/udp.h"
#include "printers/config.h"
#include "printers/health.h"

namespace quarnel::base {
class OwnStops;
}  // namespace quarnel::base

namespace quarnel::peers {

inline constexpr int kDefaultPeerPort = 47613;
inline constexpr char kPeerPortVar[] = "QUARNEL_PEER_PORT";

struct Config {
  std::string bridge_id;
  std::string name;
  base::Bytes key;  // the 64-byte pairing key: signs announcements, makes the peer certificate
  Store* store = nullptr;
  store::Settings* settings = nullptr;  // "peers.seq", "peers.heard"
  // Ids of the printers this bridge drives as its own; absent: none.
  std::function<std::vector<std::string>()> printers{};
  // Wakes the printer manager for a printer after a sibling's ticket was spooled, or a ticket
  // the relay could not hand over was put back to wait.
  std::function<void(const std::string& printer_id)> wake{};
  // Lends the siblings' network printers, and names those whose tickets print here; absent:
  // nothing is lent.
  std::function<void(const std::vector<printers::Config>& printers,
                     const std::set<std::string>& standing_in)>
      borrow{};
  // Told the keys of intents newly copied from siblings (or later through SetCopied).
  std::function<void(const std::vector<std::string>& keys)> copied{};
  // Something in the siblings' status changed: the next heartbeat should report it early.
  std::function<void()> changed{};
  // This PC's IPv4 addresses as text; absent: none.
  std::function<std::vector<std::string>()> addresses{};
  // Absent: the process's default logger (standard error).
  std::optional<base::Logger> log{};
};

// What tests replace: the node's clocks, the lister of this PC's subnet broadcast addresses
// (by default those of `subnetBroadcasts`), and the limits of its calls to siblings.
struct Options {
  // Wall time: what is announced, checked against siblings' clocks, dated (the peer
  // certificate's validity, the age of the copies kept) and reported. Absent: the system's wall
  // clock.
  base::WallNowFn now;
  std::function<std::vector<netif::IPv4>()> broadcasts;
  // Every interval the node measures (heard, silent, standing in, failing calls, pulls, rate
  // limits, pruning), so that a change of the PC's clock flips no sibling between heard and
  // silent. Absent: the system's steady clock, also when `now` is given.
  base::SteadyNowFn steady;
  CallLimits calls{};  // of every call to a sibling
  // The gaps in the beats of the watch of this bridge's own stops. Absent: the boot clock when
  // `steady` and `now` are absent too, else the node's steady clock (a test's clock).
  base::BootNowFn boot{};
};

// One sibling's status line.
struct Heard {
  std::string id;
  std::string name;
  std::string role;
  std::optional<std::int64_t> rank;  // absent when the list gave none
  bool heard = false;
  base::WallTime last_heard = base::kZeroTime;  // zero: never heard
  bool standing_in = false;

  bool operator==(const Heard&) const = default;
};

// {"id", "name", "role" (left out when empty), "rank" (left out when absent), "heard",
// "lastHeardAt" (RFC 3339 with fractions and the PC's offset; year 1 in UTC when never heard),
// "standingIn"}.
void WriteHeard(base::JsonWriter& w, const Heard& heard);

// The peer port from QUARNEL_PEER_PORT: empty 47613, "off" in any case off, 1 to 65535 that
// port; else "QUARNEL_PEER_PORT is "...", which is neither a port nor "off"".
base::Result<http::PortSetting> PortSetting();

struct PeerSockets {
  http::Listener tcp;
  UdpSocket udp;
};
// TCP and then UDP on 0.0.0.0 and `port` (0: the port the system gives the TCP listener): both
// or neither. A TCP failure comes as it is; a UDP failure closes the TCP listener again.
base::Result<PeerSockets> Listen(int port);

struct ListeningState {
  int port = 0;        // 0 while not listening
  std::string reason;  // why not, empty while listening; "not started" until Open
};

// The opened peer port, or why there is none.
struct PeerPort {
  std::optional<http::Listener> tcp{};
  std::optional<UdpSocket> udp{};
  std::string reason{};  // empty with both sockets
};

}  // namespace quarnel::peers

namespace quarnel::uplink {
struct UplinkHooks;
}  // namespace quarnel::uplink

namespace quarnel::peers {

struct Basics;
struct PeerCertificate;
struct ClientTls;
class Announcer;
class Asker;
class Calls;
class Once;
class OpenedPort;
class PeerServer;
class Pulls;
class Receiver;
class Relay;
class Roster;
class Tasks;
class UplinkRoles;
class NodeTesting;

class Node final : public lan::Siblings, public fiscal::Siblings {
 public:
  // Fails only with "the peer certificate could not be made from the pairing key: ...".
  static base::Result<std::unique_ptr<Node>> New(Config config, Options options = {});
  // `New`, then `Open` with `port`, saying whether the node listens; null when it cannot be
  // made, logged at ERROR (the bridge prints all the same). A node without a port still runs.
  static std::unique_ptr<Node> Start(Config config, Options options, PeerPort port);
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Takes the opened peer port, or the reason there is none; either socket may be absent.
  // Once, after New and before Run: a stop of this bridge's own is seen from here on.
  void Open(std::optional<http::Listener> tcp, std::optional<UdpSocket> udp, std::string reason);
  void SetCopied(std::function<void(const std::vector<std::string>& keys)> copied);
  // Makes the node the uplink's `peers` (Port, Replayable and the heard part of Report) and its
  // `siblings` (the sync's list read and handed to SetSiblings). The node must outlive the
  // uplink's Run.
  void BindUplink(uplink::UplinkHooks& hooks);

  // The node's loop: announces at once and every 2 seconds, hears announcements while it has
  // a UDP socket, ticks every 500 ms and when poked, and watches for stops of its own; returns
  // after an orderly shutdown once `ctx` ends.
  void Run(const base::Context& ctx);

  int Port();
  ListeningState Listening();
  // One line per sibling, in the list's order.
  std::vector<Heard> Report();
  // The status document's "peers": {"listening" (left out while not), "notListening" (left
  // out while listening), "siblings": [WriteHeard], "standingIn": [names], "printers": the
  // health of `borrowed`, the siblings' printers lent here (left out when none)}.
  base::JsonPart Status(std::map<std::string, printers::Health> borrowed);
  // Whether this bridge may send that sibling's copied intents: it is a sibling, not heard, and
  // silent for 120 seconds.
  bool Replayable(std::string_view sibling_id);
  // The ids of every printer of every sibling, whatever its transport, in list order.
  std::vector<std::string> SiblingPrinters() override;
  std::vector<std::string> SiblingIDs() override;
  // Replaces the sibling set with the server's list (checked again: empty, own or repeated ids,
  // unusable keys and entries past the eighth are skipped). The pages' tickets handed without an
  // answer to a sibling whose id the list no longer names at all (a skipped entry still names
  // its id) end "uncertain": in the spool on the caller's task when no relay pass runs, else at
  // the end of that pass.
  void SetSiblings(const std::vector<Sibling>& siblings);
  // Makes the loop tick at once; a poke already pending absorbs it.
  void Nudge();
  // The payload of the first heard sibling, asked in list order with 3 seconds each, that holds
  // a receipt under the page's key; none when no sibling gives one. Never fails: a sibling that
  // refuses or does not answer is logged and the next one asked. Several may run at once.
  // Every heard sibling is asked in full, whatever its calls did before (stood in for, cannot
  // be called, resting after a ticket it did not take); each unanswered question is logged.
  std::optional<base::Bytes> AskReceipt(const base::Context& ctx, std::string_view key) override;

 private:
  friend class NodeTesting;

  Node(Config config, Options options, base::Logger log,
       std::shared_ptr<const PeerCertificate> cert, std::shared_ptr<ClientTls> client_tls);
  // Standing in, due pulls, lending, the kept sequences, pruning, the relay pass: once per
  // 500 ms and per poke, on the loop.
  void tick(const base::Context& ctx);

  const std::unique_ptr<const Basics> basics_;
  base::Wake pokes_;
  // The parts, each with the state it owns; made in this order, which is also the order in
  // which each may use the ones before it.
  const std::unique_ptr<OpenedPort> opened_;  // the peer port as opened: taken by Run
  const std::unique_ptr<Once> once_;
  const std::unique_ptr<base::OwnStops> stops_;
  const std::unique_ptr<Roster> roster_;
  const std::unique_ptr<Calls> calls_;
  const std::unique_ptr<Pulls> pulls_;
  const std::unique_ptr<Relay> relay_;
  const std::unique_ptr<Asker> asker_;
  const std::unique_ptr<Announcer> announcer_;
  const std::unique_ptr<Receiver> receiver_;
  const std::unique_ptr<PeerServer> server_;
  const std::unique_ptr<UplinkRoles> uplink_;

  // The tasks started beside the loop; last, so that they end before the parts they use.
  const std::unique_ptr<Tasks> working_;
};

}  // namespace quarnel::peers
