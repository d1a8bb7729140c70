// A page of the shop on a staff device, as the end-to-end tests and the demo play it: it calls
// the bridge's pages' API on loopback over HTTP, or over HTTPS trusting a root it was given, with
// a grant the test signs with the shop's LAN secret as the server would; it checks the bridge's
// signed hello against the pairing's public key; and it follows the local hub's live events over
// server-sent events.
//
// A `Page` is thread-safe (each call is one exchange of the bridge's HTTP client). A `HubFeed`
// reads on a task of its own and may be asked from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace quarnel::e2e {

// A LAN secret as the server hands it out in its sync: 32 bytes in standard Base64.
inline constexpr char kLanSecret[] = "cXVhcm5lbC1lMmUtbGFuLXNlY3JldC0zMi1ieXRlcyE=";

// What a grant says, as the shop's server would sign it for one page.
struct GrantFor {
  std::string bridge_id{};
  std::string staff = "staff-1";  // empty: the grant names no member of staff
  std::vector<std::string> channels = {"shop"};
  bool write = true;
  std::chrono::seconds valid_for = std::chrono::minutes(10);
};

// A grant signed with the key that the secret (standard Base64) decodes to; a secret that does
// not decode signs with an empty key, whose grants no bridge takes.
std::string Grant(const std::string& secret, const GrantFor& grant);
// The same, ending at `ends_at` (to the second) instead of `valid_for` from now.
std::string Grant(const std::string& secret, const GrantFor& grant, base::WallTime ends_at);

// The "lan" member of a sync answer that hands out `secret` and lets pages of `origins` in.
std::string LanMember(const std::string& secret, const std::vector<std::string>& origins);

// The bridge's pairing key as the shop's server got it at pairing: the "publicKey" member
// (standard Base64 of 32 bytes) of the pair request.
base::Result<base::Bytes> PublicKeyOfPairing(std::string_view pair_request_body);

// DER bytes (such as the root downloaded from "/ca.crt") as one PEM certificate.
std::string PemOfDer(const base::Bytes& der);

// An answer of the bridge, with its body read as JSON where that works.
struct PageAnswer {
  int status = 0;
  std::string body;
  std::string header_content_type;
  std::string header_retry_after;
  // The body as JSON; null when it is not JSON.
  boost::json::value Json() const;
  // The text member `key` of the body's object; "" when there is none.
  std::string Text(std::string_view key) const;
};

// A hello answer whose signature verified.
struct Hello {
  std::string bridge_id;
  std::string version;
  std::string at;
  std::string host;
};

class Page {
 public:
  struct Options {
    std::string base;    // "http://127.0.0.1:47611" or "https://127.0.0.1:47612"
    std::string ca_pem;  // the roots an https base is checked against
    std::string grant;   // sent as "Authorization: Bearer"; empty: none
    std::string origin;  // the "Origin" header; empty: none
  };
  explicit Page(Options options);

  const Options& Opts() const { return options_; }

  // One exchange; `path` holds the query too. A failure to reach the bridge is an error.
  base::Result<PageAnswer> Do(const std::string& method, const std::string& path,
                              const std::string& body = "") const;
  base::Result<PageAnswer> Get(const std::string& path) const { return Do("GET", path); }
  base::Result<PageAnswer> Post(const std::string& path, const std::string& body) const {
    return Do("POST", path, body);
  }

  // Greets the bridge with a fresh nonce, as a page does before it trusts an address: the
  // answer must echo the nonce, and its signature over the hello text must verify with
  // `public_key` (32 raw Ed25519 bytes).
  base::Result<Hello> Greet(const base::Bytes& public_key) const;

  // POST "/lan/v1/intents" with the intents (a JSON list's text).
  base::Result<PageAnswer> RecordIntents(const std::string& intents) const;
  // GET "/lan/v1/intents?since=<since>".
  base::Result<PageAnswer> Intents(const std::string& since = "") const;
  // POST "/lan/v1/number" for the page's key.
  base::Result<PageAnswer> Number(const std::string& key) const;
  // POST "/lan/v1/receipt" with the receipt request's JSON.
  base::Result<PageAnswer> Receipt(const std::string& request) const;
  // POST "/lan/v1/print": a ticket of `bytes` for `printer` under the page's key.
  base::Result<PageAnswer> Print(const std::string& key, const std::string& printer,
                                 const base::Bytes& bytes) const;
  // GET "/lan/v1/print/<key>".
  base::Result<PageAnswer> PrintState(const std::string& key) const;
  // POST "/lan/v1/realtime-token"; the hub's connection token.
  base::Result<std::string> RealtimeToken() const;
  // GET "/ca.crt": the root's DER bytes.
  base::Result<base::Bytes> Root() const;

 private:
  Options options_;
  std::unique_ptr<http::Client> client_;
};

// One event of the local hub: the envelope a publication carries.
struct HubEvent {
  std::string type;
  std::string id;
  boost::json::value data;
};

// The hub's live events for one page, read over server-sent events: it connects with the
// connection token, then keeps every publication until it is asked for. Closing (or destroying)
// ends the stream.
class HubFeed {
 public:
  // Connects; the stream's first message must be the reply to the connect command.
  static base::Result<std::unique_ptr<HubFeed>> Open(const Page& page, const std::string& token,
                                                     std::chrono::milliseconds timeout);
  ~HubFeed();
  HubFeed(const HubFeed&) = delete;
  HubFeed& operator=(const HubFeed&) = delete;

  // The first event from the start of the stream on that `matches`; none when none came
  // within `timeout`.
  std::optional<HubEvent> WaitFor(const std::function<bool(const HubEvent&)>& matches,
                                  std::chrono::milliseconds timeout) const;
  // Every event so far.
  std::vector<HubEvent> Events() const;
  // Whether the bridge ended the stream, and the disconnect code it gave (0 without one).
  bool Ended() const;
  int DisconnectCode() const;

 private:
  HubFeed() = default;
  void take(std::string_view piece);    // under mu_
  void message(std::string_view text);  // under mu_

  base::Context ctx_ = base::Context::Background().WithCancel();
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::string pending_;  // bytes of the stream not yet cut into events
  bool connected_ = false;
  std::string refused_;  // why the connect failed
  std::vector<HubEvent> events_;
  bool ended_ = false;
  int disconnect_ = 0;
  std::thread reader_;
};

}  // namespace quarnel::e2e
