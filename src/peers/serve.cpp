// The peer port's server: the routes siblings call, behind the gate and the caller's identity.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json_read.h"
#include "http/errors.h"
#include "lan/cursor.h"
#include "lan/page_key.h"
#include "lan/ticket_acceptance.h"
#include "peers/internal/answer.h"
#include "peers/internal/gate.h"
#include "peers/internal/peer_server.h"
#include "peers/internal/rows.h"
#include "store/spool.h"

namespace quarnel::peers {

namespace {

constexpr std::int64_t kFeedPage = 200;
constexpr base::Duration kPrintBodyWithin = std::chrono::seconds(10);

// The first value of a query parameter; none when absent.
std::optional<std::string> queryValue(const boost::urls::url_view& url, std::string_view name) {
  const auto params = url.params();
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

// The cursor `since`, by the rule the pages' feeds follow too.
std::optional<std::int64_t> sinceOf(const boost::urls::url_view& url) {
  return lan::ReadCursor(queryValue(url, "since").value_or(""));
}

http::Response badCursor() {
  return problem(422, "invalid_cursor", "since must be a rev this bridge gave");
}

// What a hand-over's spooling step gives when the sender has gone meanwhile.
struct SenderGone {};

}  // namespace

base::Result<std::unique_ptr<http::Server>> PeerServer::serve(http::Listener listener) {
  http::Options options;
  options.head_timeout = std::chrono::seconds(2);
  options.request_timeout = std::chrono::seconds(15);
  options.write_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(30);
  options.max_header_bytes = 8192;
  options.gate = std::make_shared<Gate>([this](const std::string& address) {
                   return roster_.isSiblingAddress(address);
                 })->shopOnly();
  options.tls = serverTls();
  // The core logs failed handshakes and broken connections at DEBUG only.
  options.log = b_.log;
  options.messages.stopped = "the peer port stopped answering the siblings";
  options.messages.fault = "a sibling's call made the peer port fail; the call was dropped";
  options.messages.note = "the peer port";
  return http::Server::Serve(
      std::move(listener), [this](http::Request& req) { return handler(req); }, std::move(options));
}

std::shared_ptr<const http::TlsConfig> PeerServer::serverTls() {
  auto config = std::make_shared<http::TlsConfig>();
  std::shared_ptr<const http::Certificate> tls = cert_->tls;
  config->certificate = [tls](const http::TlsHello&) { return tls; };
  config->min_version = http::TlsVersion::kTls13;
  // Runs before the client has proved that it holds the key: it only refuses; who called is
  // read again from the finished connection.
  config->verify_client = [this](const std::vector<base::Bytes>& chain) -> base::Status {
    QUARNEL_ASSIGN_OR_RETURN(const crypto::PublicKey key, keyOf(chain));
    if (roster_.siblingByKey(key) == nullptr) {
      return base::Error("this certificate's key is not a sibling's");
    }
    return base::OkStatus();
  };
  return config;
}

SibPtr PeerServer::who(const http::Request& req) {
  auto key = keyOf(req.Info().peer_certificates);
  if (!key.Ok()) return nullptr;
  return roster_.siblingByKey(*key);
}

http::Response PeerServer::handler(http::Request& req) {
  const SibPtr caller = who(req);
  if (caller == nullptr) {
    return problem(403, "not_a_sibling", "only a sibling bridge of this shop may call here");
  }
  if (!calls_.allow(caller->id, b_.steady())) {
    http::Response res =
        problem(429, "too_many_requests", "too many calls from this sibling; wait a moment");
    res.headers.Set("Retry-After", "1");
    return res;
  }
  roster_.heardFrom(caller);
  auto url = boost::urls::parse_origin_form(req.Target());
  const std::string path = url ? std::string(url->path()) : "";
  const bool get = req.Method() == "GET";
  if (url && get && path == "/peer/v1/intents") return serveIntents(req, sinceOf(*url), caller);
  if (url && get && path == "/peer/v1/numbers") return serveNumbers(req, sinceOf(*url), caller);
  if (url && get && path == "/peer/v1/receipt") {
    return serveReceipt(req, queryValue(*url, "key").value_or(""));
  }
  if (url && req.Method() == "POST" && path == "/peer/v1/print") return servePrint(req, caller);
  return problem(404, "not_found", "the peer port has no such call");
}

http::Response PeerServer::serveIntents(http::Request& req, std::optional<std::int64_t> since,
                                        const SibPtr& caller) {
  // A store call is not cut off half-way when the sibling hangs up.
  const base::Context store_ctx = req.Context().Detached();
  if (!since) return badCursor();
  auto page = b_.config.store->PeerIntents(store_ctx, b_.config.bridge_id, caller->id,
                                           roster_.ids(), *since, kFeedPage);
  if (!page.Ok()) {
    b_.log.Error("the intents could not be read for a sibling", {{"error", page.Err()}});
    return problem(500, "server_error", "the bridge could not read its intents");
  }
  return replyJson(200, intentsAnswerOf(*page));
}

http::Response PeerServer::serveNumbers(http::Request& req, std::optional<std::int64_t> since,
                                        const SibPtr& caller) {
  // A store call is not cut off half-way when the sibling hangs up.
  const base::Context store_ctx = req.Context().Detached();
  if (!since) return badCursor();
  auto page = b_.config.store->PeerNumbers(store_ctx, b_.config.bridge_id, caller->id,
                                           roster_.ids(), *since, kFeedPage);
  if (!page.Ok()) {
    b_.log.Error("the numbers could not be read for a sibling", {{"error", page.Err()}});
    return problem(500, "server_error", "the bridge could not read its numbers");
  }
  return replyJson(200, numbersAnswerOf(*page));
}

http::Response PeerServer::servePrint(http::Request& req, const SibPtr& caller) {
  // A store call is not cut off half-way when the sibling hangs up.
  const base::Context store_ctx = req.Context().Detached();
  req.Conn().SetReadDeadline(base::SteadyClock::now() + kPrintBodyWithin);
  auto body = req.ReadBody(lan::kMostTicketBody);
  if (!body.Ok()) {
    if (base::Is(body.Err(), http::ErrBodyTooLarge)) {
      return problem(413, "payload_too_large", "a ticket is at most 64 KB");
    }
    return problem(400, "invalid_body", "the body did not arrive");
  }
  // A sender that closed the connection gave up waiting and offers the ticket again; taken
  // now, unheard of, it could print here and at the sender's. Looked for once the body is in,
  // and again just before the ticket is spooled: a request that a cut held back may arrive
  // ahead of its sender's close, which then comes while the key is looked up. A close after
  // that is covered by the sender, which keeps the ticket in doubt and offers it here alone.
  auto gone = [&] { return req.Context().Done() || req.Conn().PeerClosed(); };
  if (gone()) return senderGone(caller);
  auto parsed = base::ParseJson(*body);
  const std::optional<lan::TicketRequest> ticket =
      parsed.Ok() ? lan::ReadTicketRequest(*parsed) : std::nullopt;
  if (!ticket) return problem(400, "invalid_body", "the body is not {key, printerId, bytesBase64}");
  lan::TicketTaken taken = lan::AcceptTicket(
      *ticket,
      {.printers = b_.config.printers ? b_.config.printers() : std::vector<std::string>{},
       .unknown_printer = "printerId must be one of this bridge's printers",
       .accept = [&](const std::string& key, const std::string& printer_id,
                     const base::Bytes& bytes) -> base::Result<store::Entry> {
         if (gone()) return base::Error::WithPayload("the sender is gone", SenderGone{});
         return b_.config.store->AcceptLocal(store_ctx, key, printer_id, bytes);
       },
       .wake = b_.config.wake,
       // The sibling that hands a ticket over again does not know whether this bridge took it
       // before: a ticket held here is answered with its state, whatever else changed.
       .held =
           [&](const std::string& key) { return b_.config.store->LocalEntry(store_ctx, key); }});
  if (taken.refusal) return std::move(*taken.refusal);
  if (taken.failure && base::As<SenderGone>(*taken.failure) != nullptr) {
    return senderGone(caller);
  }
  if (taken.failure) {
    b_.log.Error("a sibling's ticket could not be taken into the spool",
                 {{"error", *taken.failure}});
    return problem(500, "server_error", "the bridge could not take the ticket into the spool");
  }
  const std::string state(store::StateText(taken.entry->state));
  b_.log.Info(
      "a sibling handed over a page's ticket",
      {{"sibling", roster_.nameOf(caller)}, {"printer", ticket->printer_id}, {"state", state}});
  return reply(
      200, [&](base::JsonWriter& w) { w.BeginObject().Key("state").String(state).EndObject(); });
}

http::Response PeerServer::senderGone(const SibPtr& caller) {
  b_.log.Info(
      "a sibling's hand-over of a page's ticket was not taken: the sibling had stopped waiting "
      "for the answer",
      {{"sibling", roster_.nameOf(caller)}});
  http::Response res = problem(400, "sender_gone", "the hand-over's connection was closed");
  res.close = true;
  return res;
}

http::Response PeerServer::serveReceipt(http::Request& req, const std::string& key) {
  // A store call is not cut off half-way when the sibling hangs up.
  const base::Context store_ctx = req.Context().Detached();
  if (!lan::GoodPageKey(key))
    return problem(422, "invalid_key", "key must be a page's key for a receipt");
  auto found = b_.config.store->FindReceipt(store_ctx, key);
  if (!found.Ok()) {
    b_.log.Error("a receipt could not be looked up for a sibling", {{"error", found.Err()}});
    return problem(500, "server_error", "the bridge could not read its receipts");
  }
  if (!*found)
    return problem(404, "unknown_receipt", "this bridge holds no receipt under that key");
  const base::Bytes& payload = (*found)->payload;
  const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("payload").Raw(base::EscapeHtmlInJson(raw)).EndObject();
  });
}

}  // namespace quarnel::peers
