/*
 * Plays a shop page against the bridge. Page's requests all pass through Do, which adds the grant
 * and origin and hands back whatever status came, so callers judge the status themselves. HubFeed
 * holds a stream open on a thread of its own: pieces go to take, which cuts them into events, and
 * message sorts those into the state that Open, WaitFor and the getters read. That state is shared
 * under mu_, and cv_ wakes the waiters when it changes.
 */
#include "e2e/page.h"

#include <openssl/rand.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdio>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "support/ed25519.h"
#include "token/token.h"

namespace quarnel::e2e {
namespace {

using std::chrono::milliseconds;

// The text a pages' hello answer of version 1 signs first; the shop's pages know it.
constexpr char kHelloLabel[] = "quarnel-pages-hello/1";

// Percent-escapes everything but the unreserved characters, for a query value.
std::string escapeQuery(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values. A '+' becomes
  // "%2B"; left as it is, a query reader could take it for a space.
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

http::ClientOptions clientOptions(const Page::Options& o, base::Duration timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.tls.ca_pem = o.ca_pem;
  return options;
}

http::Headers headersOf(const Page::Options& o) {
  http::Headers h;
  if (!o.grant.empty()) h.Set("Authorization", "Bearer " + o.grant);
  if (!o.origin.empty()) h.Set("Origin", o.origin);
  return h;
}

std::string member(const boost::json::value& v, std::string_view key) {
  // A missing key, a value that is not a string and an empty string all come back as "", so
  // callers cannot tell them apart.
  if (!v.is_object()) return "";
  const boost::json::value* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
}

}  // namespace

std::string Grant(const std::string& secret, const GrantFor& grant) {
  return Grant(secret, grant, std::chrono::system_clock::now() + grant.valid_for);
}

std::string Grant(const std::string& secret, const GrantFor& grant, base::WallTime ends_at) {
  const base::Result<base::Bytes> key = base::Base64Decode(secret, base::Base64::kStd);
  // The cast drops the fraction of a second: a grant ending at 1000.9 s says 1000.
  const std::int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(ends_at.time_since_epoch()).count();
  return token::Sign(key.Ok() ? *key : base::Bytes{}, [&](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("aud").String("quarnel-lan");
    w.Key("bid").String(grant.bridge_id);
    if (!grant.staff.empty()) w.Key("sub").String(grant.staff);
    w.Key("channels").BeginArray();
    for (const std::string& c : grant.channels) w.String(c);
    w.EndArray();
    w.Key("exp").Int(exp);
    w.Key("write").Bool(grant.write);
    w.EndObject();
  });
}

std::string LanMember(const std::string& secret, const std::vector<std::string>& origins) {
  base::JsonWriter w;
  w.BeginObject().Key("secret").String(secret).Key("origins").BeginArray();
  for (const std::string& o : origins) w.String(o);
  w.EndArray().Key("grantSeconds").Int(600).EndObject();
  return w.Take();
}

base::Result<base::Bytes> PublicKeyOfPairing(std::string_view pair_request_body) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value body, base::ParseJson(pair_request_body));
  QUARNEL_ASSIGN_OR_RETURN(base::Bytes key,
                           base::Base64Decode(member(body, "publicKey"), base::Base64::kStd));
  // A missing member reaches the decoder as "", so it ends in an error too, at the latest here.
  if (key.size() != 32) return base::Error("the pair request's public key is not 32 bytes");
  return key;
}

std::string PemOfDer(const base::Bytes& der) {
  const std::string b64 = base::Base64Encode(der, base::Base64::kStd);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // A DER of 100 bytes makes 136 Base64 characters, cut into lines of 64, 64 and 8; substr stops
  // at the end of the text.
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

boost::json::value PageAnswer::Json() const {
  // The body is parsed anew on each call, also through Text, so a caller reading several members
  // should keep the value, as Greet does.
  base::Result<boost::json::value> v = base::ParseJson(body);
  return v.Ok() ? *v : boost::json::value();
}

std::string PageAnswer::Text(std::string_view key) const { return member(Json(), key); }

// client_ is built from options_, which works because the class declares options_ first; the order
// of the two members must stay.
Page::Page(Options options)
    : options_(std::move(options)),
      client_(std::make_unique<http::Client>(clientOptions(options_, std::chrono::seconds(20)))) {}

base::Result<PageAnswer> Page::Do(const std::string& method, const std::string& path,
                                  const std::string& body) const {
  http::ClientRequest request;
  request.method = method;
  request.url = options_.base + path;
  request.headers = headersOf(options_);
  if (!body.empty()) request.headers.Set("Content-Type", "application/json");
  request.body = body;
  // Only a failed exchange is an error here; a 401 or 404 comes back as an ordinary PageAnswer, so
  // tests can look at refusals.
  QUARNEL_ASSIGN_OR_RETURN(http::ClientResponse r,
                           client_->Do(base::Context::Background(), request));
  return PageAnswer{r.status, std::move(r.body), r.headers.Get("Content-Type"),
                    r.headers.Get("Retry-After")};
}

base::Result<Hello> Page::Greet(const base::Bytes& public_key) const {
  base::Bytes random(32);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return base::Error("no random bytes for a nonce");
  }
  // The nonce goes into the query without escapeQuery, so it needs the URL alphabet rather than
  // the standard one with its '+' and '/'.
  const std::string nonce = base::Base64Encode(random, base::Base64::kUrlRaw);
  QUARNEL_ASSIGN_OR_RETURN(const PageAnswer a, Get("/lan/v1/hello?nonce=" + nonce));
  if (a.status != 200) {
    return base::Error("hello answered " + std::to_string(a.status) + ": " + a.body);
  }
  const boost::json::value v = a.Json();
  Hello hello{member(v, "bridgeId"), member(v, "version"), member(v, "at"), member(v, "host")};
  if (member(v, "nonce") != nonce) return base::Error("hello did not give the nonce back");
  QUARNEL_ASSIGN_OR_RETURN(const base::Bytes signature,
                           base::Base64Decode(member(v, "signature"), base::Base64::kStd));
  // The signed text is five lines joined by "\n" with none at the end, and it must match the
  // bridge's byte for byte. The nonce in it is the one sent, so an answer signed for another
  // greeting does not verify. The version is not part of it.
  const std::string text = std::string(kHelloLabel) + "\n" + hello.bridge_id + "\n" + nonce + "\n" +
                           hello.at + "\n" + hello.host;
  if (!quarnel::testing::Ed25519Signs(public_key, text, signature)) {
    return base::Error("hello's signature does not verify with the pairing's key: " + a.body);
  }
  return hello;
}

base::Result<PageAnswer> Page::RecordIntents(const std::string& intents) const {
  return Post("/lan/v1/intents", R"({"intents":)" + intents + "}");
}

base::Result<PageAnswer> Page::Intents(const std::string& since) const {
  return Get("/lan/v1/intents?since=" + escapeQuery(since));
}

base::Result<PageAnswer> Page::Number(const std::string& key) const {
  base::JsonWriter w;
  w.BeginObject().Key("key").String(key).EndObject();
  return Post("/lan/v1/number", w.Take());
}

base::Result<PageAnswer> Page::Receipt(const std::string& request) const {
  return Post("/lan/v1/receipt", request);
}

base::Result<PageAnswer> Page::Print(const std::string& key, const std::string& printer,
                                     const base::Bytes& bytes) const {
  base::JsonWriter w;
  w.BeginObject().Key("key").String(key).Key("printerId").String(printer);
  w.Key("bytesBase64").String(base::Base64Encode(bytes, base::Base64::kStd)).EndObject();
  return Post("/lan/v1/print", w.Take());
}

base::Result<PageAnswer> Page::PrintState(const std::string& key) const {
  // Escaping covers '/' too, so a key such as a/b stays one path segment, a%2Fb.
  return Get("/lan/v1/print/" + escapeQuery(key));
}

base::Result<std::string> Page::RealtimeToken() const {
  QUARNEL_ASSIGN_OR_RETURN(const PageAnswer a, Post("/lan/v1/realtime-token", ""));
  // A 200 without a token counts as a failure as well, so a caller that gets a value has a token
  // that is not empty.
  if (a.status != 200 || a.Text("token").empty()) {
    return base::Error("the realtime token was not given: " + std::to_string(a.status) + " " +
                       a.body);
  }
  return a.Text("token");
}

base::Result<base::Bytes> Page::Root() const {
  QUARNEL_ASSIGN_OR_RETURN(const PageAnswer a, Get("/ca.crt"));
  if (a.status != 200) {
    return base::Error("/ca.crt answered " + std::to_string(a.status) + ": " + a.body);
  }
  return base::Bytes(a.body.begin(), a.body.end());
}

base::Result<std::unique_ptr<HubFeed>> HubFeed::Open(const Page& page, const std::string& token,
                                                     milliseconds timeout) {
  // make_unique cannot reach the private constructor. The feed stays at one address when the
  // pointer moves, so the raw pointer f below is good until the destructor has joined the reader.
  std::unique_ptr<HubFeed> feed(new HubFeed());
  base::JsonWriter connect;
  connect.BeginObject().Key("id").Int(1).Key("connect").BeginObject();
  connect.Key("token").String(token).EndObject().EndObject();
  http::ClientRequest request;
  request.url = page.Opts().base + "/lan/v1/connection/sse?connect=" + escapeQuery(connect.Text());
  request.headers = headersOf(page.Opts());
  request.headers.Remove("Authorization");  // the token rides in the connect command
  request.max_body_bytes = 64 << 20;
  HubFeed* f = feed.get();
  // Takes mu_ itself, since take and message expect it held. An answer other than 200 is not read
  // as events: its status becomes the reason Open reports.
  request.body_to = [f](int status, std::string_view piece) {
    std::lock_guard lock(f->mu_);
    if (status != 200) {
      f->refused_ = "the stream answered " + std::to_string(status);
      f->cv_.notify_all();
      return false;
    }
    f->take(piece);
    return true;
  };
  // No time limit: the stream lasts until the bridge or the feed ends it.
  feed->reader_ = std::thread([f, request, options = clientOptions(page.Opts(), {})] {
    const http::Client client(options);
    base::Result<http::ClientResponse> r = client.Do(f->ctx_, request);
    std::lock_guard lock(f->mu_);
    // A reason already noted, such as the HTTP status, is kept over the client's own error. Once
    // connected, a failure is just the end of the stream, not a refusal.
    if (!r.Ok() && f->refused_.empty() && !f->connected_) f->refused_ = r.Err().Text();
    // Set however the exchange ended, so that Open and WaitFor do not sit out their timeout on a
    // dead stream.
    f->ended_ = true;
    f->cv_.notify_all();
  });
  std::string why;
  {
    std::unique_lock lock(feed->mu_);
    // Any of three outcomes ends the wait. connected_ decides afterwards, so a stream that
    // connected and ended at once still yields a feed.
    const bool answered = feed->cv_.wait_for(
        lock, timeout, [&] { return feed->connected_ || !feed->refused_.empty() || feed->ended_; });
    if (!feed->connected_)
      why = !answered                ? "no connect reply came"
            : feed->refused_.empty() ? "the stream ended"
                                     : feed->refused_;
  }
  if (!why.empty()) return base::Error("the hub's stream did not connect: " + why);
  return feed;
}

HubFeed::~HubFeed() {
  // The reader has no time limit, so joining without cancelling first could wait forever. mu_ must
  // not be held here, as the reader takes it on its way out.
  ctx_.Cancel();
  if (reader_.joinable()) reader_.join();
}

void HubFeed::take(std::string_view piece) {
  // A piece may end anywhere, so the rest waits in pending_: "data: {" gives nothing yet, and a
  // following "}\n\n" completes one event with the data "{}".
  pending_.append(piece);
  for (;;) {
    const std::size_t end = pending_.find("\n\n");
    if (end == std::string::npos) return;
    const std::string event = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    std::string data;
    std::size_t start = 0;
    while (start < event.size()) {
      std::size_t stop = event.find('\n', start);
      if (stop == std::string::npos) stop = event.size();
      std::string_view line(event.data() + start, stop - start);
      if (line.starts_with("data:")) {
        // One space after the colon belongs to the format and is dropped. Several data lines make
        // one text: "data: a\ndata: b" gives "a\nb".
        line.remove_prefix(5);
        if (line.starts_with(" ")) line.remove_prefix(1);
        if (!data.empty()) data += "\n";
        data += line;
      }
      start = stop + 1;
    }
    if (!data.empty()) message(data);
  }
}

void HubFeed::message(std::string_view text) {
  base::Result<boost::json::value> v = base::ParseJson(text);
  if (!v.Ok() || !v->is_object()) return;
  const boost::json::object& o = v->as_object();
  if (const boost::json::value* reply = o.if_contains("connect"); reply != nullptr) {
    connected_ = true;
  } else if (const boost::json::value* error = o.if_contains("error"); error != nullptr) {
    // Serialised JSON is never empty, and Open relies on that: it knows a refusal by refused_ not
    // being empty.
    refused_ = boost::json::serialize(*error);
  } else if (const boost::json::value* push = o.if_contains("push");
             push != nullptr && push->is_object()) {
    const boost::json::object& p = push->as_object();
    if (const boost::json::value* d = p.if_contains("disconnect"); d != nullptr) {
      // The code is kept only when it is an integer; otherwise disconnect_ stays as it was. ended_
      // is not touched here: it turns true when the reader's exchange finishes.
      if (d->is_object() && d->as_object().contains("code") &&
          d->as_object().at("code").is_int64()) {
        disconnect_ = static_cast<int>(d->as_object().at("code").as_int64());
      }
    } else if (const boost::json::value* pub = p.if_contains("pub");
               pub != nullptr && pub->is_object() && pub->as_object().contains("data")) {
      // Two members called data are nested: the publication's is the envelope with type and id,
      // and the envelope's own is what the event carries. An envelope that is not an object still
      // counts as an event, with empty texts and null data.
      const boost::json::value& envelope = pub->as_object().at("data");
      HubEvent e{member(envelope, "type"), member(envelope, "id"), nullptr};
      if (envelope.is_object() && envelope.as_object().contains("data")) {
        e.data = envelope.as_object().at("data");
      }
      events_.push_back(std::move(e));
    }
  }
  cv_.notify_all();
}

std::optional<HubEvent> HubFeed::WaitFor(const std::function<bool(const HubEvent&)>& matches,
                                         milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<HubEvent> found;
  // Each check scans events_ from the start, so an event that came before the call counts, and
  // asking twice gives the same one. matches runs with mu_ held, so it must not call this feed's
  // methods, which lock mu_ too.
  cv_.wait_for(lock, timeout, [&] {
    for (const HubEvent& e : events_) {
      if (matches(e)) {
        found = e;
        return true;
      }
    }
    // Asked only after the scan, so an event received before the stream ended is still found.
    return ended_;
  });
  return found;
}

std::vector<HubEvent> HubFeed::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool HubFeed::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int HubFeed::DisconnectCode() const {
  // The reader handles its messages before it sets ended_, so the code is final once Ended is
  // true.
  std::lock_guard lock(mu_);
  return disconnect_;
}

}  // namespace quarnel::e2e
