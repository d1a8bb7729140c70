// The local hub from `Start` to `Close`: the seats reused across restarts, signing and reading
// connection tokens, and publishing the bridge's events on the shop channel.
#include "hub/hub.h"

#include <boost/json.hpp>
#include <thread>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "crypto/random.h"
#include "hub/internal/seat.h"
#include "token/token.h"

namespace quarnel::hub {

namespace json = boost::json;

namespace {

constexpr std::string_view kChannel = "shop";
constexpr std::string_view kAudience = "quarnel-hub";
constexpr auto kTokenLife = std::chrono::minutes(15);
// The longest that Close waits for the pages to leave; kCloseLook is the pause between two counts.
constexpr auto kCloseWait = std::chrono::seconds(3);
constexpr auto kCloseLook = std::chrono::milliseconds(5);

const base::Error ErrNoChannel("a connection token needs at least one channel");
const base::Error ErrNotOurs("the connection token is not one of this hub's");
const base::Error ErrEmptyChannel("the connection token names an empty channel");
const base::Error ErrEnded("the connection token has ended");
const base::Error ErrClosed("the local hub is closed");

// The seats no hub holds; the one put back last is taken first.
base::Mutex pool_mu;
std::vector<std::shared_ptr<Seat>> pool GUARDED_BY(pool_mu);

// A missing member keeps its default and is no error here; a member of the wrong type fails the
// whole token. ReadToken then turns away the defaults that matter, such as an empty audience.
std::optional<Claims> decodeClaims(std::string_view text) {
  base::Result<json::value> parsed = base::ParseJson(text);
  const json::object* o = parsed.Ok() ? parsed->if_object() : nullptr;
  if (o == nullptr) return std::nullopt;
  Claims c;
  auto text_of = [&](std::string_view key, std::string& into) {
    const json::value* v = o->if_contains(key);
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    into = std::string(v->get_string());
    return true;
  };
  auto int_of = [&](std::string_view key, std::int64_t& into) {
    const json::value* v = o->if_contains(key);
    if (v == nullptr) return true;
    if (!v->is_int64()) return false;
    into = v->get_int64();
    return true;
  };
  if (!text_of("aud", c.aud) || !text_of("bid", c.bid) || !text_of("sub", c.sub) ||
      !int_of("iat", c.iat) || !int_of("exp", c.exp)) {
    return std::nullopt;
  }
  // Missing or null channels leave the list empty, which ReadToken refuses as not this hub's.
  if (const json::value* v = o->if_contains("channels"); v != nullptr && !v->is_null()) {
    const json::array* list = v->if_array();
    if (list == nullptr) return std::nullopt;
    for (const json::value& e : *list) {
      if (!e.is_string()) return std::nullopt;
      c.channels.emplace_back(e.get_string());
    }
  }
  return c;
}

std::int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void writeList(base::JsonWriter& w, const std::vector<std::string>* list) {
  if (list == nullptr) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

// The node's hooks, bound to the seat rather than to a hub: they serve whichever hub holds it.
NodeHooks seatHooks(Seat* seat) {
  // The hooks keep a plain pointer to the seat. The seat owns the node and the node is given the
  // hooks, so a shared pointer here would make a cycle that frees neither.
  NodeHooks hooks;
  hooks.connecting = [seat](std::string_view token) {
    Admission a;
    const std::shared_ptr<const HubState> holder = seat->Holder();
    if (holder == nullptr) {
      a.refusal = kShutdown;
      return a;
    }
    base::Result<Claims> claims = ReadToken(*holder, token);
    if (!claims.Ok()) {
      // Only an ended token is told apart, so that the page can come back with a new one. Every
      // other failure is a plain refusal.
      a.kind = base::Is(claims.Err(), ErrEnded) ? Admission::Kind::kTokenExpired
                                                : Admission::Kind::kRefuse;
      return a;
    }
    a.kind = Admission::Kind::kAccept;
    a.user = claims->sub;
    a.expires = claims->exp;
    a.channels = claims->channels;
    return a;
  };
  hooks.connected = [seat](const std::shared_ptr<Client>& c) {
    const std::shared_ptr<const HubState> holder = seat->Holder();
    if (holder == nullptr) {
      seat->node->Disconnect(c, kShutdown);
      return;
    }
    {
      base::MutexLock lock(seat->mu);
      seat->clients.insert(c);
    }
    std::weak_ptr<Client> weak = c;
    // Holds the client weakly, since this callback is handed to the client itself and a shared
    // pointer would keep it alive for good.
    auto leave = [seat, weak] {
      if (std::shared_ptr<Client> gone = weak.lock()) {
        base::MutexLock lock(seat->mu);
        seat->clients.erase(gone);
      }
    };
    // A refresh is checked by the hub that held the seat when the page connected.
    auto refresh = [seat, holder,
                    user = seat->node->User(c)](std::string_view token) -> std::optional<std::int64_t> {
      // After a restart the seat has another holder, so a page of the old hub cannot extend its
      // stay. The token must also name the user who connected, which keeps a refresh from changing
      // whose connection it is.
      if (seat->Holder() != holder) return std::nullopt;
      base::Result<Claims> claims = ReadToken(*holder, token);
      if (!claims.Ok() || claims->sub != user) return std::nullopt;
      return claims->exp;
    };
    // When the hooks are not taken, the client inserted above is removed here, or it would stay in
    // the seat's set and be counted.
    if (!Node::SetHooks(*c, leave, refresh)) leave();
    // A close that began meanwhile may have copied the clients before this one joined.
    if (seat->Holder() != holder) seat->node->Disconnect(c, kShutdown);
    if (holder->on_connect) holder->on_connect();
  };
  hooks.now = [seat] {
    // Start swaps the clocks under this same mutex when a new hub takes the seat. The clock
    // function runs with the mutex held, so it must not lock it again.
    base::MutexLock lock(seat->holder_mu);
    return seat->now();
  };
  hooks.steady = [seat] {
    base::MutexLock lock(seat->holder_mu);
    return seat->steady();
  };
  return hooks;
}

}  // namespace

// The signature is checked before anything in the text is read, and the expiry last. ErrEnded
// therefore means that the token is otherwise one of this hub's, which the connecting hook relies
// on.
base::Result<Claims> ReadToken(const HubState& state, std::string_view token) {
  QUARNEL_ASSIGN_OR_RETURN(std::string text, token::Verify(token, {state.key}));
  std::optional<Claims> claims = decodeClaims(text);
  if (!claims) return token::ErrNotSigned;
  if (claims->aud != kAudience || claims->bid != state.bridge_id || claims->channels.empty()) {
    return ErrNotOurs;
  }
  for (const std::string& ch : claims->channels) {
    if (ch.empty()) return ErrEmptyChannel;
  }
  if (token::Ended(state.now(), claims->exp)) return ErrEnded;
  return *claims;
}

base::Result<std::unique_ptr<Hub>> Hub::Start(Options options) {
  auto state = std::make_shared<HubState>();
  state->bridge_id = std::move(options.bridge_id);
  state->log = options.log ? *options.log : base::Logger();
  state->on_connect = std::move(options.on_connect);
  state->now = options.now ? std::move(options.now) : base::WallNow();
  // Made before a seat is taken, so a failure here returns without losing a seat from the pool.
  // The fresh key is what makes the tokens of earlier hubs fail their signature check.
  base::Result<base::Bytes> key = crypto::RandomBytes(32);
  if (!key.Ok()) return base::Wrap(key.Err(), "the local hub's key could not be made");
  state->key = std::move(*key);
  std::shared_ptr<Seat> seat;
  {
    base::MutexLock lock(pool_mu);
    if (!pool.empty()) {
      seat = std::move(pool.back());
      pool.pop_back();
    }
  }
  if (seat == nullptr) {
    seat = std::make_shared<Seat>();
    seat->node = std::make_shared<Node>(seatHooks(seat.get()));
  }
  {
    // The clocks and the holder change under one lock, so whoever sees the new holder also finds
    // its clocks in place.
    base::MutexLock lock(seat->holder_mu);
    seat->now = state->now;
    seat->steady = options.steady ? std::move(options.steady) : base::SteadyNow();
    seat->holder = state;
  }
  return std::unique_ptr<Hub>(new Hub(std::move(seat), std::move(state)));
}

Hub::Hub(std::shared_ptr<Seat> seat, std::shared_ptr<HubState> state)
    : seat_(std::move(seat)), state_(std::move(state)) {}

Hub::~Hub() { Close(); }

// Compares the state's identity, so it is false both after Close and once another hub has taken
// the seat.
bool Hub::holds() const { return seat_->Holder() == state_; }

base::Result<Claims> Hub::read(std::string_view token) const { return ReadToken(*state_, token); }

void Hub::Close(Closing why) {
  {
    // Letting go of the seat comes first and decides which of several calls does the work. It must
    // precede the copy of the clients: a page joins the set before it looks at the holder again,
    // so either the copy has it or its own hook sees the change.
    base::MutexLock lock(seat_->holder_mu);
    if (seat_->holder != state_) return;
    seat_->holder = nullptr;
  }
  Node& node = *seat_->node;
  std::vector<std::shared_ptr<Client>> clients;
  {
    base::MutexLock lock(seat_->mu);
    // Copied so that Disconnect runs without the mutex, which a client's leave callback locks too.
    clients.assign(seat_->clients.begin(), seat_->clients.end());
  }
  const Disconnect shutdown = why == Closing::kStop      ? kShutdownStop
                              : why == Closing::kRestart ? kShutdownRestart
                                                         : kShutdown;
  for (const std::shared_ptr<Client>& c : clients) node.Disconnect(c, shutdown);
  // Said only when the pages stayed past the whole wait, from the count that ended it: a page
  // admitted just before the seat was let go may be counted after the wait saw none, and is
  // turned away by the connect hook.
  const base::SteadyTime give_up = base::SteadyClock::now() + kCloseWait;
  int left = node.Connected();
  while (left > 0 && base::SteadyClock::now() < give_up) {
    std::this_thread::sleep_for(kCloseLook);
    left = node.Connected();
  }
  if (left > 0) {
    state_->log.Warn("the local hub did not stop cleanly", {{"pagesStillConnected", left}});
  }
  // The history goes before the seat does: once in the pool, the seat may be taken at once by a
  // new hub, whose pages must not recover old events.
  node.RemoveHistory(kChannel);
  base::MutexLock lock(pool_mu);
  pool.push_back(seat_);
}

int Hub::Clients() const {
  if (!holds()) return 0;
  base::MutexLock lock(seat_->mu);
  return static_cast<int>(seat_->clients.size());
}

base::Result<ConnectionToken> Hub::Token(std::string_view staff,
                                         const std::vector<std::string>& channels) const {
  if (channels.empty()) return ErrNoChannel;
  const base::WallTime now = state_->now();
  // Rounded down so that the returned moment equals the token's whole-second claim. Issued at
  // 1000.7 s, the token has iat 1000 and exp 1900, and the caller is told 1900 as well.
  const auto expires = std::chrono::floor<std::chrono::seconds>(now + kTokenLife);
  const std::string token = token::Sign(state_->key, [&](base::JsonWriter& w) {
    w.BeginObject().Key("aud").String(kAudience).Key("bid").String(state_->bridge_id);
    w.Key("sub").String(staff).Key("channels");
    writeList(w, &channels);
    w.Key("iat").Int(unixSeconds(now)).Key("exp").Int(unixSeconds(expires)).EndObject();
  });
  return ConnectionToken{token, expires};
}

base::Status Hub::Publish(std::string_view type, std::string_view id, std::string_view data) const {
  if (!holds()) return ErrClosed;
  base::JsonWriter w;
  // A made id is a temporary string that lives until this statement ends, so the view of it stays
  // valid during the call.
  w.BeginObject().Key("type").String(type).Key("id").String(id.empty() ? NewID() : id);
  w.Key("data").Raw(data).EndObject();
  return seat_->node->Publish(kChannel, w.Text()).AsStatus();
}

base::Status Hub::SyncChanged(const std::vector<std::string>& kinds, std::string_view source,
                              std::string_view id) const {
  base::JsonWriter w;
  w.BeginObject().Key("kinds");
  writeList(w, &kinds);
  w.Key("source").String(source).EndObject();
  return Publish("sync.changed", id, w.Text());
}

// All the ids travel in one event, so they take one place in the history.
base::Status Hub::IntentRecorded(const std::vector<std::string>& ids) const {
  base::JsonWriter w;
  w.BeginObject().Key("ids");
  writeList(w, &ids);
  w.EndObject();
  return Publish("intent.recorded", "", w.Text());
}

base::Status Hub::PrinterStatus(std::string_view printer_id, std::string_view reach,
                                std::string_view paper, std::string_view cover) const {
  base::JsonWriter w;
  w.BeginObject().Key("printerId").String(printer_id).Key("reach").String(reach);
  w.Key("paper").String(paper).Key("cover").String(cover).EndObject();
  return Publish("printer.status", "", w.Text());
}

std::string Hub::NewID() { return RandomHex(16); }

}  // namespace quarnel::hub
