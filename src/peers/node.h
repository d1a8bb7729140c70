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
// whose success cannot be read, leaves it "unanswered": the sibling may hold it, so it is offered to that sibling alone (which
// answers the state of a key it holds) and never printed here. The spool names the sibling
// before the first byte goes out, so that a start-up finds such a ticket unanswered as well.
// The peer port does not take a hand-over whose sender already closed the connection. Its
// peer certificate,
// made from the pairing key, is the server and client certificate of the mutual TLS 1.3
// between siblings.
//
// Thread-safety: every public member may be called from any thread at any time. Callbacks of
// the `Config` are called outside the node's lock, from the node's own tasks and from the task
// that calls `SetSiblings`. The store and the callbacks must outlive the node; `Run` has
// returned before the node is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "fiscal/keeper.h"
#include "http/port_setting.h"
#include "http/server.h"
#include "lan/siblings.h"
#include "netif/ip.h"
#include "crypto/ed25519.h"
#include "peers/internal/limiter.h"
#include "peers/internal/tasks.h"
#include "peers/sibling.h"
#include "peers/store_role.h"
#include "peers/udp.h"
#include "printers/config.h"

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
  std::function<std::vector<std::string>()> printers;
  // Wakes the printer manager for a printer after a sibling's ticket was spooled.
  std::function<void(const std::string& printer_id)> wake;
  // Lends the siblings' network printers, and names those whose tickets print here; absent:
  // nothing is lent.
  std::function<void(const std::vector<printers::Config>& printers,
                     const std::set<std::string>& standing_in)>
      borrow;
  // Told the keys of intents newly copied from siblings (or later through SetCopied).
  std::function<void(const std::vector<std::string>& keys)> copied;
  // Something in the siblings' status changed: the next heartbeat should report it early.
  std::function<void()> changed;
  // This PC's IPv4 addresses as text; absent: none.
  std::function<std::vector<std::string>()> addresses;
  // Absent: the process's default logger (standard error).
  std::optional<base::Logger> log;
};

// What tests replace: the node's two clocks, and the lister of this PC's subnet broadcast
// addresses (by default those of `subnetBroadcasts`).
struct Options {
  // Wall time: what is announced, checked against siblings' clocks and reported. Absent: the
  // system's clock.
  base::NowFn now;
  std::function<std::vector<netif::IPv4>()> broadcasts;
  // Every interval the node measures (heard, silent, standing in, failing calls, pulls, rate
  // limits, pruning), so that a change of the PC's clock flips no sibling between heard and
  // silent. Absent: steady time when `now` is absent too, else `now` (a test's one clock).
  base::NowFn steady;
};

// One sibling's status line.
struct Heard {
  std::string id;
  std::string name;
  std::string role;
  std::optional<std::int64_t> rank;  // absent when the list gave none
  bool heard = false;
  base::TimePoint last_heard = base::kZeroTime;  // zero: never heard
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

struct PeerCertificate;
struct ClientTls;
struct PeerConnection;
class Client;
class NodeTesting;

class Node final : public lan::Siblings, public fiscal::Siblings {
 public:
  // Fails only with "the peer certificate could not be made from the pairing key: ...".
  static base::Result<std::unique_ptr<Node>> New(Config config, Options options = {});
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Takes the opened peer port, or the reason there is none; either socket may be absent.
  // Once, after New and before Run.
  void Open(std::optional<http::Listener> tcp, std::optional<UdpSocket> udp, std::string reason);
  void SetCopied(std::function<void(const std::vector<std::string>& keys)> copied);

  // The node's loop: announces at once and every 2 seconds, hears announcements while it has
  // a UDP socket, and ticks every 500 ms and when poked; returns after an orderly shutdown once
  // `ctx` ends.
  void Run(const base::Context& ctx);

  int Port();
  ListeningState Listening();
  // One line per sibling, in the list's order.
  std::vector<Heard> Report();
  // Whether this bridge may send that sibling's copied intents: it is a sibling, not heard, and
  // silent for 120 seconds.
  bool Replayable(std::string_view sibling_id);
  // The ids of every printer of every sibling, whatever its transport, in list order.
  std::vector<std::string> SiblingPrinters() override;
  std::vector<std::string> SiblingIDs() override;
  // Replaces the sibling set with the server's list (checked again: empty, own or repeated ids,
  // unusable keys and entries past the eighth are skipped).
  void SetSiblings(const std::vector<Sibling>& siblings);
  // Makes the loop tick at once; a poke already pending absorbs it.
  void Nudge();
  // The payload of the first heard sibling, asked in list order with 3 seconds each, that holds
  // a receipt under the page's key; none when no sibling gives one. Never fails: a sibling that
  // refuses or does not answer is logged and the next one asked. Several may run at once.
  // A sibling whose calls are failing is asked within half a second; one stood in for as heard
  // but not callable, or resting after a failed call (2 seconds after a question or a ticket
  // it did not answer), is not asked. The unanswered question is logged once per stretch of
  // failed calls, which an answered call ends.
  std::optional<base::Bytes> AskReceipt(const base::Context& ctx, std::string_view key) override;

 private:
  friend class NodeTesting;
  struct Sib;
  using SibPtr = std::shared_ptr<Sib>;
  struct Target {
    std::string host;
    int port = 0;
    bool operator<(const Target& o) const {
      return std::tie(host, port) < std::tie(o.host, o.port);
    }
    bool operator==(const Target&) const = default;
  };

  Node(Config config, Options options, base::Logger log);

  // Heard within the last 10 seconds at `now`; silent from 10 seconds after it was last heard,
  // or from when its record was made when never heard.
  bool isHeard(const Sib& s, base::TimePoint now) const;
  base::TimePoint silentFrom(const Sib& s) const;
  // Marks the sibling heard at `now` (steady), at `wall` as the report says; true when it is
  // newly heard.
  bool heard(Sib& s, base::TimePoint now, base::TimePoint wall) REQUIRES(mu_);
  // The sibling called here or answered a call: heard now, when the record is still current.
  void heardFrom(const SibPtr& s) EXCLUDES(mu_);
  void reached(const SibPtr& s) EXCLUDES(mu_);
  // A call failed: the sibling's failing time starts, when it is heard and none runs yet.
  void failed(const SibPtr& s) EXCLUDES(mu_);
  std::string nameOf(const SibPtr& s) EXCLUDES(mu_);
  void sayOnce(const std::string& key, std::string_view message,
               std::initializer_list<base::Attr> attrs) EXCLUDES(mu_);
  bool forget(const std::string& key) EXCLUDES(mu_);
  // The key under which an unanswered receipt question is said once per stretch of failures.
  static std::string receiptKey(const std::string& sibling_id) { return "receipt " + sibling_id; }
  std::vector<Target> targets(const Sib& s) const REQUIRES(mu_);
  bool isSiblingAddress(std::string_view host) EXCLUDES(mu_);
  SibPtr siblingByKey(const crypto::PublicKey& key) EXCLUDES(mu_);
  // The TLS of the peer port: TLS 1.3 only, the peer certificate, a client certificate required
  // whose key is a current sibling's ("this certificate's key is not a sibling's").
  std::shared_ptr<const http::TlsConfig> serverTls();

  // Standing in, due pulls, lending and pruning: once per 500 ms and per poke, on the loop.
  void tick(const base::Context& ctx) EXCLUDES(mu_);
  bool duePull(const Sib& s, base::TimePoint now) const REQUIRES(mu_);
  void lend() EXCLUDES(lend_mu_, mu_);
  void pruneCopies(const base::Context& ctx, base::TimePoint now, base::TimePoint wall)
      EXCLUDES(mu_);

  // The peer port's server on `listener`: the gate, the TLS of `serverTls`, the routes.
  base::Result<std::unique_ptr<http::Server>> serve(http::Listener listener);
  http::Response handler(http::Request& req) EXCLUDES(mu_);
  // The current sibling behind the connection's certificate; null when none.
  SibPtr who(const http::Request& req) EXCLUDES(mu_);
  // `since` is the query's cursor, none when it is not one; `key` the query's key, "" when none.
  http::Response serveIntents(http::Request& req, std::optional<std::int64_t> since,
                              const SibPtr& caller);
  http::Response serveNumbers(http::Request& req, std::optional<std::int64_t> since,
                              const SibPtr& caller);
  http::Response servePrint(http::Request& req, const SibPtr& caller);
  http::Response serveReceipt(http::Request& req, const std::string& key);

  // A connection to the sibling: its targets in order, 3 seconds each, the one that worked
  // remembered; "no address is known for this sibling" without any.
  base::Result<std::unique_ptr<PeerConnection>> dial(const base::Context& ctx, const SibPtr& s)
      EXCLUDES(mu_);
  // One JSON exchange within 15 seconds: nothing, a Refusal (outside 200-299), or another
  // error, marked `NoAnswer` when some of the request had gone out; `read` takes the answer's
  // body when set. `sending`, when set, runs once before the first byte of the request is
  // written; its failure ends the call with nothing written.
  base::Status call(const base::Context& ctx, const SibPtr& s, std::string_view method,
                    std::string_view path, const std::optional<std::string>& body,
                    const std::function<base::Status(std::string_view body)>& read,
                    const std::function<base::Status()>& sending = {}) EXCLUDES(mu_);
  // The sibling answered a call: heard, and its calls work again.
  void answered(const SibPtr& s) EXCLUDES(mu_);
  bool isSibling(std::string_view id) EXCLUDES(mu_);
  void tellCopied(const std::vector<std::string>& keys) EXCLUDES(mu_);
  // Copies the sibling's numbers and intents from its cursors; clears `pulling` at its end.
  void pull(const base::Context& ctx, const SibPtr& s) EXCLUDES(mu_);
  // Keeps the cursors when the record is still current; an intents cursor also ends the
  // failures.
  void keepCursors(const SibPtr& s, std::int64_t numbers, std::optional<std::int64_t> intents,
                   bool complete, std::int64_t announced) EXCLUDES(mu_);
  void pullFailed(const SibPtr& s, const base::Error& err) EXCLUDES(mu_);

  // One relay pass: up to 20 of the pages' tickets waiting for the printers of heard siblings
  // (but the network printers of those stood in for) are handed to their printers' bridges;
  // clears `relaying_` at its end. Started by the tick, which set `relaying_`.
  void relay(const base::Context& ctx) EXCLUDES(mu_);
  // Puts a claimed ticket (its whole spool key) back to wait, with `reason` as its detail.
  void unforward(const base::Context& ctx, std::string_view key, const std::string& reason);
  // Puts a claimed ticket that its sibling may hold back to wait for that sibling alone.
  void keepUnanswered(const base::Context& ctx, std::string_view key);

  void announce(const base::Context& ctx, const UdpSocket* udp);
  std::uint64_t nextSeq(const base::Context& ctx);
  void hearAnnouncements(const base::Context& ctx, const UdpSocket& udp);
  // One datagram from `source`: the sender and rate checks, then `receive`.
  // `wall` checks the sender's clock; `now` (steady) marks it heard.
  void take(std::string_view datagram, const std::string& source, base::TimePoint wall,
            base::TimePoint now);
  void receive(std::string_view datagram, const std::string& source, base::TimePoint wall,
               base::TimePoint now);
  std::map<std::string, std::uint64_t>& heardSeqsLocked() REQUIRES(mu_);
  void keepSeqs(const base::Context& ctx, bool forced) EXCLUDES(mu_);

  const Config config_;
  const base::Logger log_;
  const base::NowFn now_;     // wall time
  const base::NowFn steady_;  // the intervals' time
  const std::function<std::vector<netif::IPv4>()> broadcasts_;

  static constexpr base::Duration kAnnounceEvery = std::chrono::seconds(2);
  static constexpr base::Duration kHeardWithin = std::chrono::seconds(10);
  static constexpr base::Duration kStandAfter = std::chrono::seconds(10);
  static constexpr base::Duration kReplayAfter = std::chrono::seconds(120);
  static constexpr base::Duration kProbeEvery = std::chrono::seconds(4);
  static constexpr base::Duration kDialTimeout = std::chrono::seconds(3);
  static constexpr base::Duration kTickEvery = std::chrono::milliseconds(500);
  static constexpr base::Duration kServerGrace = std::chrono::seconds(1);

  Limiter datagrams_{40, 20};
  Limiter sources_{10, 4};
  Limiter calls_{40, 20};
  base::Wake pokes_;
  Tasks working_;
  std::shared_ptr<const PeerCertificate> cert_;
  std::shared_ptr<ClientTls> client_tls_;

  // Only the loop task touches the sequence of announcements.
  bool seq_started_ = false;
  std::uint64_t seq_ = 0;
  std::uint64_t seq_reserved_ = 0;

  base::Mutex mu_;
  std::map<std::string, SibPtr, std::less<>> siblings_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);  // sibling ids in the list's order
  std::optional<http::Listener> tcp_ GUARDED_BY(mu_);
  std::shared_ptr<UdpSocket> udp_ GUARDED_BY(mu_);
  int port_ GUARDED_BY(mu_) = 0;
  std::string listened_ GUARDED_BY(mu_) = "not started";
  std::set<std::string> said_ GUARDED_BY(mu_);  // keys of messages logged once
  std::int64_t rev_ GUARDED_BY(mu_) = 0;        // the last intents revision the store gave
  // From "peers.heard", loaded at the first need; then what was last written.
  std::optional<std::map<std::string, std::uint64_t>> heard_seqs_ GUARDED_BY(mu_);
  bool seqs_dirty_ GUARDED_BY(mu_) = false;
  base::TimePoint seqs_at_ GUARDED_BY(mu_) = base::kZeroTime;
  base::TimePoint pruned_at_ GUARDED_BY(mu_) = base::kZeroTime;
  std::function<void(const std::vector<std::string>&)> copied_ GUARDED_BY(mu_);
  // The relay's waits, in the intervals' time: spool key → when that ticket may be offered
  // again; sibling id → when it may be offered tickets, or asked for a receipt, again.
  std::map<std::string, base::TimePoint, std::less<>> refused_ GUARDED_BY(mu_);
  std::map<std::string, base::TimePoint, std::less<>> resting_ GUARDED_BY(mu_);
  bool relaying_ GUARDED_BY(mu_) = false;  // a relay pass runs

  // Taken before mu_: one lending at a time, and what it last gave.
  base::Mutex lend_mu_;
  std::string lent_ GUARDED_BY(lend_mu_);
};

}  // namespace quarnel::peers
