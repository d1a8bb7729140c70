// The pages' status, realtime-token and changed calls: the bridge's state for a page, a token for
// the local hub, and a page's change published to the others.
#include "lan/internal/calls.h"

#include <algorithm>
#include <array>

#include "base/time_text.h"
#include "lan/internal/answer.h"
#include "lan/internal/body.h"
#include "lan/internal/table.h"

namespace quarnel::lan {

namespace {

constexpr std::size_t kChangedBody = 4096;
// Counts entries, not distinct kinds: "orders" given eight times passes, nine times does not.
constexpr std::size_t kMaxKinds = 8;
constexpr std::size_t kMaxChangeID = 64;
constexpr std::array<std::string_view, 5> kChangeKinds = {"orders", "catalog", "tables", "printers",
                                                          "other"};

bool changeKind(std::string_view kind) {
  return std::find(kChangeKinds.begin(), kChangeKinds.end(), kind) != kChangeKinds.end();
}

http::Response hubUnavailable() {
  return problem(503, "hub_unavailable", "this bridge's hub is not running");
}

// Writes only the array, so the caller must have written its key just before.
void texts(base::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& t : list) w.String(t);
  w.EndArray();
}

}  // namespace

// The handlers capture this, so the object must live as long as the table serves them. Only the
// token call uses the grant's claims; the other two merely require a grant.
void Calls::Route(Table& table) const {
  table.Route("/lan/v1/realtime-token", "POST",
              table.WithGrant({}, [this](http::Request&, const GrantClaims& grant) {
                return realtimeToken(grant);
              }));
  table.Route(
      "/lan/v1/changed", "POST",
      table.WithGrant({}, [this](http::Request& req, const GrantClaims&) { return changed(req); }));
  table.Route("/lan/v1/status", "GET",
              table.WithGrant({}, [this](http::Request&, const GrantClaims&) { return status(); }));
}

http::Response Calls::status() const {
  // One copy of the state serves the whole answer, so its parts belong together. A stopping bridge
  // is answered before anything is read from that copy.
  State state = options_.state ? options_.state() : State{};
  if (state.stopping) {
    return problem(503, "bridge_stopping", "this bridge is stopping; ask again in a few seconds");
  }
  // Sorting the copy by id keeps the printers' order steady between calls; the peers stay in the
  // order the state gave.
  std::sort(state.printers.begin(), state.printers.end(),
            [](const PrinterState& a, const PrinterState& b) { return a.id < b.id; });
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("bridge").BeginObject();
    w.Key("id").String(options_.bridge_id).Key("name").String(options_.name);
    w.Key("version").String(options_.version).EndObject();
    w.Key("link").String(state.link);
    w.Key("printers").BeginArray();
    for (const PrinterState& p : state.printers) {
      w.BeginObject().Key("id").String(p.id).Key("reach").String(p.reach);
      w.Key("paper").String(p.paper).Key("cover").String(p.cover).EndObject();
    }
    w.EndArray().Key("peers").BeginArray();
    for (const PeerState& p : state.peers) {
      w.BeginObject().Key("id").String(p.id).Key("name").String(p.name);
      w.Key("heard").Bool(p.heard).Key("lastHeardAt");
      // The key is already written, so a value must follow: null when no time is known.
      if (p.last_heard_at) {
        w.String(*p.last_heard_at);
      } else {
        w.Null();
      }
      w.EndObject();
    }
    w.EndArray().Key("standingInFor");
    texts(w, state.standing_in_for);
    w.EndObject();
  });
}

http::Response Calls::realtimeToken(const GrantClaims& grant) const {
  if (options_.hub == nullptr) return hubUnavailable();
  // Staff and channels come from the checked grant, not from the request, so a page cannot ask for
  // more than it was granted. The cause of a failure goes to the log and the page gets a general
  // message.
  base::Result<HubToken> token = options_.hub->Token(grant.staff, grant.channels);
  if (!token.Ok()) {
    options_.log.Error("could not make a connection token for the local hub",
                       {{"error", token.Err()}});
    return problem(500, "server_error", "the bridge could not make a token");
  }
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("transport").String(kHubTransport);
    // Paths without a host, so the page keeps the address it already uses; both lie under "/lan/",
    // which HandlerWith sends to the table.
    w.Key("url").String("/lan/v1/connection/websocket");
    w.Key("emulationUrl").String("/lan/v1/emulation");
    w.Key("token").String(token->token).Key("channels");
    texts(w, grant.channels);
    w.Key("expiresAt").String(base::FormatRfc3339Utc(token->expires, base::Fraction::kNone));
    w.EndObject();
  });
}

http::Response Calls::changed(http::Request& req) const {
  std::vector<std::string> kinds;
  std::string id;
  if (std::optional<http::Response> refusal =
          readJSONUpTo(req, kChangedBody, [&](const boost::json::value& v) {
            // A JSON null is taken like an object without members: kinds stays empty, and the
            // answer is the 422 below instead of a 400.
            if (v.is_null()) return true;
            return v.is_object() && takeTexts(v.as_object(), "kinds", kinds) &&
                   takeText(v.as_object(), "id", id);
          })) {
    return std::move(*refusal);
  }
  // The empty list needs its own test because all_of is true for it. Kinds are checked before the
  // id, so a body wrong in both is answered with invalid_kinds.
  if (kinds.empty() || kinds.size() > kMaxKinds ||
      !std::all_of(kinds.begin(), kinds.end(), changeKind)) {
    return problem(422, "invalid_kinds",
                   "kinds must name what changed: orders, catalog, tables, printers or other");
  }
  if (id.empty() || id.size() > kMaxChangeID) {
    return problem(422, "invalid_id",
                   "id must be the page's own id for this change, at most 64 characters");
  }
  // Checked after the body, so a malformed change gets its 400 or 422 even while no hub runs.
  if (options_.hub == nullptr) return hubUnavailable();
  if (const base::Status sent = options_.hub->SyncChanged(kinds, "page", id); !sent.Ok()) {
    options_.log.Error("could not tell the pages that something changed", {{"error", sent.Err()}});
    return problem(500, "server_error", "the bridge could not pass this on");
  }
  // Built by hand because reply would add a JSON body, which a 204 must not have; the no-store
  // header therefore has to be set here too.
  http::Response res;
  res.status = 204;
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

}  // namespace quarnel::lan
