// The hub's node: opening and ending page connections, the connect and refresh commands with
// recovery from a channel's history, pings and time-outs, and publishing to a channel.
#include "hub/internal/node.h"

#include <boost/json.hpp>

#include "base/hex.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "crypto/random.h"
#include "hub/internal/messages.h"
#include "token/token.h"

namespace quarnel::hub {

namespace json = boost::json;

namespace {

// Null stands for a missing member and for one that is no object, so callers have one case to
// check.
const json::object* objectAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

// Where a page stood on a channel before it reconnected.
struct Position {
  std::string epoch;
  std::uint64_t offset = 0;
};

// A missing or malformed position is no error: connect still subscribes the page and answers
// "recovered": false.
std::optional<Position> positionOf(const json::object* subs, std::string_view channel) {
  if (subs == nullptr) return std::nullopt;
  const json::object* sub = objectAt(*subs, channel);
  if (sub == nullptr) return std::nullopt;
  const json::value* epoch = sub->if_contains("epoch");
  const json::value* offset = sub->if_contains("offset");
  if (epoch == nullptr || !epoch->is_string() || offset == nullptr) return std::nullopt;
  Position p{std::string(epoch->get_string()), 0};
  // Boost.JSON holds an integer as int64 when it fits and as uint64 only above that, so both kinds
  // are read; a negative or fractional offset gives no position.
  if (offset->is_uint64()) {
    p.offset = offset->get_uint64();
  } else if (offset->is_int64() && offset->get_int64() >= 0) {
    p.offset = static_cast<std::uint64_t>(offset->get_int64());
  } else {
    return std::nullopt;
  }
  return p;
}

}  // namespace

// The text is twice as long as `bytes`: RandomHex(16) gives 32 hex digits.
std::string RandomHex(std::size_t bytes) {
  const base::Result<base::Bytes> raw = crypto::RandomBytes(bytes);
  if (!raw.Ok()) {
    // The system's random source does not fail on a running Linux; without it nothing here
    // could be trusted.
    std::abort();
  }
  return base::HexEncode(*raw);
}

// False once the connection is ending: its disconnect hook may have had its turn already, so hooks
// stored now might not run. The state is checked under the same lock that stores them.
bool Node::SetHooks(Client& c, std::function<void()> on_disconnect,
                    std::function<std::optional<std::int64_t>(std::string_view)> on_refresh) {
  base::MutexLock lock(c.mu_);
  if (c.state_ == Client::State::kEnding) return false;
  c.on_disconnect_ = std::move(on_disconnect);
  c.on_refresh_ = std::move(on_refresh);
  return true;
}

// Disconnect and Gone both come here; the exchange under the lock lets a stored hook run once. It
// is called after the lock is released, so it may use this client again.
void Node::disconnected(Client& c) {
  std::function<void()> hook;
  {
    base::MutexLock lock(c.mu_);
    hook = std::exchange(c.on_disconnect_, nullptr);
    c.on_refresh_ = nullptr;
  }
  if (hook) hook();
}

// The connection is findable by its id from here until Gone, and has kConnectTime to send an
// accepted connect. `commands_from` is the remote address whose emulation requests may command it;
// when empty, FindStream does not return it.
std::shared_ptr<Client> Node::Open(std::function<void()> wake, std::function<void()> cut,
                                   std::string commands_from) {
  auto c = std::make_shared<Client>(RandomHex(16), hooks_.steady() + kConnectTime, std::move(wake),
                                    std::move(cut), std::move(commands_from));
  base::MutexLock lock(mu_);
  open_.emplace(c->ID(), c);
  return c;
}

// Unknown id, no command address and wrong address all give the same null, so the caller cannot
// tell a foreign page that the id exists.
std::shared_ptr<Client> Node::FindStream(std::string_view id, std::string_view remote) const {
  base::MutexLock lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second->CommandsFrom().empty() ||
      it->second->CommandsFrom() != remote) {
    return nullptr;
  }
  return it->second;
}

// Counts accepted connections until Gone, so one that Disconnect has ended still counts while its
// transport finishes.
int Node::Connected() const {
  base::MutexLock lock(mu_);
  return connected_;
}

std::string Node::User(const std::shared_ptr<Client>& c) const {
  base::MutexLock lock(mu_);
  return joined(c).user;
}

// Takes {} as a pong, or an object of exactly two members: a positive "id" and one command, as in
// {"id":1,"connect":{...}}. Anything else ends the connection with kBadRequest.
void Node::Command(const std::shared_ptr<Client>& c, std::string_view text) {
  base::Result<json::value> parsed = base::ParseJson(text);
  const json::object* cmd = parsed.Ok() ? parsed->if_object() : nullptr;
  if (cmd == nullptr) return Disconnect(c, kBadRequest);
  if (cmd->empty()) {
    // The page's answer to a ping.
    base::MutexLock lock(c->mu_);
    // Zero means no pong is awaited; Tick and UntilDue then skip the pong's deadline.
    c->pong_by_ = base::kZeroSteadyTime;
    return;
  }
  const json::value* id = cmd->if_contains("id");
  // 0 stands for an absent or unusable id, so a page cannot use 0 as an id itself.
  std::uint64_t n = 0;
  if (id != nullptr && id->is_uint64()) {
    n = id->get_uint64();
  } else if (id != nullptr && id->is_int64() && id->get_int64() > 0) {
    n = static_cast<std::uint64_t>(id->get_int64());
  }
  if (n == 0 || cmd->size() != 2) return Disconnect(c, kBadRequest);
  // The scan yields the command's body as raw text, which connect and refresh parse for
  // themselves.
  base::Result<std::vector<base::RawMember>> members = base::ScanObject(text);
  if (const std::string_view* body = base::FindMember(*members, "connect")) {
    return connect(c, n, *body);
  }
  if (const std::string_view* body = base::FindMember(*members, "refresh")) {
    return refresh(c, n, *body);
  }
  Disconnect(c, kBadRequest);
}

// Asks the connecting hook about the token, then counts, subscribes and answers the page in one
// hold of mu_. A connect on a connection that is already connected or ending is ignored.
void Node::connect(const std::shared_ptr<Client>& c, std::uint64_t id, std::string_view body) {
  {
    base::MutexLock lock(c->mu_);
    if (c->state_ != Client::State::kConnecting) return;
  }
  base::Result<json::value> parsed = base::ParseJson(body);
  const json::object* connect = parsed.Ok() ? parsed->if_object() : nullptr;
  const json::value* tok = connect == nullptr ? nullptr : connect->if_contains("token");
  if (tok == nullptr || !tok->is_string()) return Disconnect(c, kBadRequest);
  const json::object* subs = objectAt(*connect, "subs");

  // No lock is held here, so the hook can take its time without stopping other connections. The
  // connection may go meanwhile, which is why open_ is checked again below.
  Admission admitted = hooks_.connecting(std::string_view(tok->get_string()));
  if (admitted.kind == Admission::Kind::kTokenExpired) {
    // The page may send another connect with a new token within its connect time.
    c->push(
        std::make_shared<const std::string>(ErrorReply(id, kTokenExpiredCode, kTokenExpiredText)));
    return;
  }
  if (admitted.kind == Admission::Kind::kRefuse) return Disconnect(c, admitted.refusal);

  const base::SteadyTime now = hooks_.steady();
  bool accepted = false;
  {
    base::MutexLock lock(mu_);
    // Makes an entry of 0 for a new user; the branch that erases it below keeps a refused connect
    // from leaving it behind.
    int& count = per_user_[admitted.user];
    if (count < kMaxPerUser && open_.contains(c->ID())) {
      accepted = true;
      ++count;
      // The two flags end at different times: leave clears `counted` when the user's place and the
      // subscriptions are given up, while `accepted` stays for Gone, which lowers connected_.
      Client::Joined& j = joined(c);
      j.counted = true;
      j.accepted = true;
      ++connected_;
      j.user = admitted.user;
      j.channels = admitted.channels;
      base::JsonWriter w;
      w.BeginObject().Key("id").Uint(id).Key("connect").BeginObject();
      w.Key("client").String(c->ID()).Key("expires").Int(admitted.expires);
      w.Key("ping").Int(std::chrono::seconds(kPingEvery).count());
      w.Key("subs").BeginObject();
      // History is read and the client subscribed under one hold of mu_, which Publish also needs.
      // A publication is thus either in this reply or pushed after it, with no gap and no repeat.
      for (const std::string& name : admitted.channels) {
        Channel& ch = channel(name);
        forgetOld(ch, now);
        // With offsets 5 to 8 held and top 8, a page at 4 recovers and gets 5 to 8, and a page at
        // 8 recovers with nothing to send. A page at 3 does not, since 4 is gone, nor does one at
        // 9, past the top.
        const std::optional<Position> from = positionOf(subs, name);
        // Exact recovery: the same epoch and every publication after the page's offset still
        // held (or none missed).
        const bool recovered =
            from && from->epoch == ch.epoch && from->offset <= ch.top &&
            (from->offset == ch.top ||
             (!ch.history.empty() && ch.history.front().offset <= from->offset + 1));
        // The offset sent is the channel's top, recovered or not, so the page counts on from
        // there.
        w.Key(name).BeginObject().Key("epoch").String(ch.epoch).Key("offset").Uint(ch.top);
        w.Key("recovered").Bool(recovered).Key("publications").BeginArray();
        if (recovered) {
          for (const Publication& p : ch.history) {
            if (p.offset <= from->offset) continue;
            w.BeginObject().Key("offset").Uint(p.offset).Key("data").Raw(p.data).EndObject();
          }
        }
        w.EndArray().EndObject();
        ch.subscribers.push_back(c);
      }
      w.EndObject().EndObject().EndObject();
      // The lock order is the node's mu_ first, then the client's; taking them the other way round
      // could deadlock with this.
      base::MutexLock client_lock(c->mu_);
      c->state_ = Client::State::kConnected;
      c->expires_ = admitted.expires;
      c->next_ping_ = now + kPingEvery;
      // The reply comes before any publication that follows it on the channels.
      c->queue_.push_back(std::make_shared<const std::string>(w.Take()));
      c->queued_bytes_ += c->queue_.back()->size();
      c->signal();
    } else if (count == 0) {
      // leave erases entries that reach 0, so a 0 here is the one made above.
      per_user_.erase(admitted.user);
    }
  }
  if (!accepted) return Disconnect(c, kConnectionLimit);
  // Called with no lock held and after the reply is queued, so whatever the hook pushes follows
  // the reply.
  if (hooks_.connected) hooks_.connected(c);
}

// The hook is copied under the lock and called outside it. A refresh before the connect is
// accepted, or while no refresh hook is set, finds none and ends the connection; one on an ending
// connection is ignored.
void Node::refresh(const std::shared_ptr<Client>& c, std::uint64_t id, std::string_view body) {
  base::Result<json::value> parsed = base::ParseJson(body);
  const json::object* refresh = parsed.Ok() ? parsed->if_object() : nullptr;
  const json::value* tok = refresh == nullptr ? nullptr : refresh->if_contains("token");
  if (tok == nullptr || !tok->is_string()) return Disconnect(c, kBadRequest);
  std::function<std::optional<std::int64_t>(std::string_view)> hook;
  {
    base::MutexLock lock(c->mu_);
    if (c->state_ == Client::State::kEnding) return;
    if (c->state_ == Client::State::kConnected) hook = c->on_refresh_;
  }
  if (!hook) return Disconnect(c, kBadRequest);
  const std::optional<std::int64_t> expires = hook(std::string_view(tok->get_string()));
  if (!expires) {
    // The connection keeps its expiry and ends when it passes.
    c->push(
        std::make_shared<const std::string>(ErrorReply(id, kTokenExpiredCode, kTokenExpiredText)));
    return;
  }
  base::JsonWriter w;
  w.BeginObject().Key("id").Uint(id).Key("refresh").BeginObject();
  w.Key("expires").Int(*expires).EndObject().EndObject();
  base::MutexLock lock(c->mu_);
  c->expires_ = *expires;
  c->pushLocked(std::make_shared<const std::string>(w.Take()));
}

// Does what is due at this moment: the connect's time-out, a missing pong, the token's end or a
// ping, at most one per call. The transport calls it on each turn and sleeps for UntilDue in
// between.
void Node::Tick(const std::shared_ptr<Client>& c) {
  // Kept until the client's lock is released, because Disconnect takes mu_ and then locks the
  // client.
  std::optional<hub::Disconnect> ending;
  {
    const base::SteadyTime now = hooks_.steady();
    const base::WallTime wall_now = hooks_.now();
    base::MutexLock lock(c->mu_);
    switch (c->state_) {
      case Client::State::kEnding:
        return;
      case Client::State::kConnecting:
        if (now >= c->connect_by_) ending = kConnectTimeout;
        break;
      case Client::State::kConnected:
        if (!base::IsZero(c->pong_by_) && now >= c->pong_by_) {
          ending = kNoPong;
        } else if (token::Ended(wall_now, c->expires_)) {
          ending = kExpired;
        } else if (now >= c->next_ping_) {
          if (c->pushLocked(std::make_shared<const std::string>(kPing))) {
            // A ping sent while an earlier pong is still owed does not extend that pong's
            // deadline.
            if (base::IsZero(c->pong_by_)) c->pong_by_ = now + kPongWithin;
          }
          // Counted from now rather than from the missed time, so a late turn sends one ping and
          // not a burst.
          c->next_ping_ = now + kPingEvery;
        }
        break;
    }
  }
  if (ending) Disconnect(c, *ending);
}

// Reads the same deadlines as Tick, so a deadline added to one must be added to the other, or the
// transport sleeps past it.
base::Duration Node::UntilDue(const std::shared_ptr<Client>& c) const {
  const base::SteadyTime now = hooks_.steady();
  const base::WallTime wall_now = hooks_.now();
  base::Duration left = kPingEvery;
  {
    base::MutexLock lock(c->mu_);
    switch (c->state_) {
      case Client::State::kConnecting:
        left = c->connect_by_ - now;
        break;
      case Client::State::kConnected: {
        // A token ends 60 seconds after its "exp" (token::Ended); a second more to be past it.
        // The expiry is dated, so a wall clock set back moves it away; the next ping comes
        // sooner in any case, and the wait is never longer than a ping's.
        const base::WallTime ends = base::WallTime(std::chrono::seconds(c->expires_ + 61));
        left = std::min(c->next_ping_ - now, base::WallWaitUntil(ends, wall_now, kPingEvery));
        // After a ping the pong's deadline is usually nearest: 10 s against 25 s to the next ping.
        if (!base::IsZero(c->pong_by_)) left = std::min(left, c->pong_by_ - now);
        break;
      }
      case Client::State::kEnding:
        break;
    }
  }
  // A deadline already past gives zero, that is, Tick has work now.
  return std::max(left, base::Duration::zero());
}

// Needs mu_ held. Disconnect and later Gone both call it; `counted` makes the second call do
// nothing, so the user's count drops once.
void Node::leave(const std::shared_ptr<Client>& c) {
  Client::Joined& j = joined(c);
  if (!j.counted) return;
  j.counted = false;
  for (const std::string& name : j.channels) {
    auto& subs = channel(name).subscribers;
    std::erase(subs, c);
  }
  auto it = per_user_.find(j.user);
  if (it != per_user_.end() && --it->second <= 0) per_user_.erase(it);
}

// Call it with neither lock held. The client leaves its channels first, so no later publication is
// queued behind the end, and the user's place is free at once. It stays in open_ until the
// transport calls Gone.
void Node::Disconnect(const std::shared_ptr<Client>& c, hub::Disconnect d) {
  {
    base::MutexLock lock(mu_);
    leave(c);
  }
  c->end(d, d.code == kSlow.code);
  disconnected(*c);
}

// The transport's last call for a connection, whether or not Disconnect came before it. What is
// still queued is dropped.
void Node::Gone(const std::shared_ptr<Client>& c) {
  c->Unwake();
  {
    base::MutexLock lock(mu_);
    leave(c);
    // The erase succeeds once, so a repeated call does not lower connected_ again.
    if (open_.erase(c->ID()) > 0 && joined(c).accepted) --connected_;
  }
  {
    base::MutexLock lock(c->mu_);
    c->state_ = Client::State::kEnding;
    c->queue_.clear();
    c->queued_bytes_ = 0;
  }
  disconnected(*c);
}

// Needs mu_ held. A channel is made on first use, even by a lookup, with a fresh random epoch.
Node::Channel& Node::channel(std::string_view name) {
  auto it = channels_.find(name);
  if (it == channels_.end()) {
    it = channels_.emplace(std::string(name), Channel{}).first;
    it->second.epoch = RandomHex(8);
  }
  return it->second;
}

// Needs mu_ held. Publications are in order of offset, so dropping from the front leaves an
// unbroken run, on which connect's recovery check relies. One exactly kHistoryTime old is dropped.
void Node::forgetOld(Channel& ch, base::SteadyTime now) {
  while (!ch.history.empty() &&
         (ch.history.size() > kHistorySize || now - ch.history.front().at >= kHistoryTime)) {
    ch.history.pop_front();
  }
}

// Returns the publication's offset in the channel. The data must be JSON, since it goes unquoted
// into pushes and connect replies.
base::Result<std::uint64_t> Node::Publish(std::string_view channel_name, std::string_view data) {
  if (!base::ParseJson(data).Ok()) {
    return base::Error("the hub's publication is not JSON");
  }
  const base::SteadyTime now = hooks_.steady();
  // Ended only after mu_ is released: Disconnect takes mu_ itself and removes the client from the
  // list being walked.
  std::vector<std::shared_ptr<Client>> slow;
  std::uint64_t offset = 0;
  {
    base::MutexLock lock(mu_);
    Channel& ch = channel(channel_name);
    offset = ++ch.top;
    ch.history.push_back(Publication{offset, std::string(data), now});
    forgetOld(ch, now);
    // One text shared by all subscribers' queues, not a copy for each.
    auto push = std::make_shared<const std::string>(PublicationPush(channel_name, offset, data));
    for (const std::shared_ptr<Client>& c : ch.subscribers) {
      if (!c->push(push)) slow.push_back(c);
    }
  }
  for (const std::shared_ptr<Client>& c : slow) Disconnect(c, kSlow);
  return offset;
}

// Subscribers stay and are told nothing. Offsets restart at 1, so the new epoch is what keeps a
// page that stood at 3 before from seeming up to date once three new publications are out.
void Node::RemoveHistory(std::string_view channel_name) {
  base::MutexLock lock(mu_);
  Channel& ch = channel(channel_name);
  ch.history.clear();
  ch.top = 0;
  ch.epoch = RandomHex(8);
}

}  // namespace quarnel::hub
