// The peer port's server: the routes siblings call, behind the gate and the caller's identity.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "base/base64.h"
#include "base/json_read.h"
#include "http/errors.h"
#include "lan/page_key.h"
#include "peers/internal/answer.h"
#include "peers/internal/certificate.h"
#include "peers/internal/gate.h"
#include "peers/internal/rows.h"
#include "peers/internal/sib.h"
#include "store/spool.h"

namespace quarnel::peers {

namespace {

constexpr std::int64_t kFeedPage = 200;
constexpr std::size_t kMaxPrintBody = 98304;
constexpr std::size_t kMaxTicket = 65536;
constexpr base::Duration kPrintBodyWithin = std::chrono::seconds(10);

// The first value of a query parameter; none when absent.
std::optional<std::string> queryValue(const boost::urls::url_view& url, std::string_view name) {
  const auto params = url.params();
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

// The cursor `since`: absent or empty 0, else a decimal revision of 0 or more.
std::optional<std::int64_t> sinceOf(const boost::urls::url_view& url) {
  const std::string text = queryValue(url, "since").value_or("");
  if (text.empty()) return 0;
  std::int64_t since = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
  if (ec != std::errc() || end != text.data() + text.size() || since < 0) return std::nullopt;
  return since;
}

http::Response badCursor() {
  return problem(422, "invalid_cursor", "since must be a rev this bridge gave");
}

struct PrintRequest {
  std::string key;
  std::string printer_id;
  std::string bytes_base64;
};

std::optional<PrintRequest> printRequestOf(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.Ok() || !parsed->is_object()) return std::nullopt;
  PrintRequest out;
  for (auto [name, field] : {std::pair{"key", &out.key}, std::pair{"printerId", &out.printer_id},
                             std::pair{"bytesBase64", &out.bytes_base64}}) {
    const boost::json::value* v = parsed->as_object().if_contains(name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *field = std::string(v->as_string());
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<http::Server>> Node::serve(http::Listener listener) {
  http::Options options;
  options.head_timeout = std::chrono::seconds(2);
  options.request_timeout = std::chrono::seconds(15);
  options.write_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(30);
  options.max_header_bytes = 8192;
  options.gate = std::make_shared<Gate>([this](const std::string& address) {
                   return isSiblingAddress(address);
                 })->shopOnly();
  options.tls = serverTls();
  // The core logs failed handshakes and broken connections at DEBUG only.
  options.log = log_;
  options.messages.stopped = "the peer port stopped answering the siblings";
  options.messages.fault = "a sibling's call made the peer port fail; the call was dropped";
  options.messages.note = "the peer port";
  return http::Server::Serve(
      std::move(listener), [this](http::Request& req) { return handler(req); }, std::move(options));
}

Node::SibPtr Node::who(const http::Request& req) {
  auto key = keyOf(req.Info().peer_certificates);
  if (!key.Ok()) return nullptr;
  return siblingByKey(*key);
}

http::Response Node::handler(http::Request& req) {
  const SibPtr caller = who(req);
  if (caller == nullptr) {
    return problem(403, "not_a_sibling", "only a sibling bridge of this shop may call here");
  }
  if (!calls_.allow(caller->id, steady_())) {
    http::Response res =
        problem(429, "too_many_requests", "too many calls from this sibling; wait a moment");
    res.headers.Set("Retry-After", "1");
    return res;
  }
  heardFrom(caller);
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

http::Response Node::serveIntents(http::Request& req, std::optional<std::int64_t> since,
                                  const SibPtr& caller) {
  // A store call is not cut off half-way when the sibling hangs up.
  const base::Context store_ctx = req.Context().Detached();
  if (!since) return badCursor();
  auto page = config_.store->PeerIntents(store_ctx, config_.bridge_id, caller->id, SiblingIDs(),
                                         *since, kFeedPage);
  if (!page.Ok()) {
    log_.Error("the intents could not be read for a sibling", {{"error", page.Err()}});
    return problem(500, "server_error", "the bridge could not read its intents");
  }
  return replyJson(200, intentsAnswerOf(*page));
}

http::Response Node::serveNumbers(http::Request& req, std::optional<std::int64_t> since,
                                  const SibPtr& caller) {
  // A store call is not cut off half-way when the sibling hangs up.
  const base::Context store_ctx = req.Context().Detached();
  if (!since) return badCursor();
  auto page = config_.store->PeerNumbers(store_ctx, config_.bridge_id, caller->id, SiblingIDs(),
                                         *since, kFeedPage);
  if (!page.Ok()) {
    log_.Error("the numbers could not be read for a sibling", {{"error", page.Err()}});
    return problem(500, "server_error", "the bridge could not read its numbers");
  }
  return replyJson(200, numbersAnswerOf(*page));
}

http::Response Node::servePrint(http::Request& req, const SibPtr& caller) {
  // A store call is not cut off half-way when the sibling hangs up.
  const base::Context store_ctx = req.Context().Detached();
  req.Conn().SetReadDeadline(base::Clock::now() + kPrintBodyWithin);
  auto body = req.ReadBody(kMaxPrintBody);
  if (!body.Ok()) {
    if (base::Is(body.Err(), http::ErrBodyTooLarge)) {
      return problem(413, "payload_too_large", "a ticket is at most 64 KB");
    }
    return problem(400, "invalid_body", "the body did not arrive");
  }
  // A sender that closed the connection gave up waiting and offers the ticket again; taken
  // now, unheard of, it could print here and at the sender's.
  if (req.Context().Done() || req.Conn().PeerClosed()) {
    log_.Info(
        "a sibling's hand-over of a page's ticket was not taken: the sibling had stopped "
        "waiting for the answer",
        {{"sibling", nameOf(caller)}});
    http::Response res = problem(400, "sender_gone", "the hand-over's connection was closed");
    res.close = true;
    return res;
  }
  const std::optional<PrintRequest> ticket = printRequestOf(*body);
  if (!ticket) return problem(400, "invalid_body", "the body is not {key, printerId, bytesBase64}");
  if (!lan::GoodPageKey(ticket->key)) {
    return problem(422, "invalid_key",
                   "key must be the page's own key for this job, at most 200 characters");
  }
  const std::vector<std::string> own =
      config_.printers ? config_.printers() : std::vector<std::string>{};
  if (ticket->printer_id.empty() ||
      std::find(own.begin(), own.end(), ticket->printer_id) == own.end()) {
    return problem(422, "unknown_printer", "printerId must be one of this bridge's printers");
  }
  auto bytes = base::Base64Decode(ticket->bytes_base64, base::Base64::kStd);
  if (!bytes.Ok() || bytes->empty()) {
    return problem(422, "invalid_bytes", "bytesBase64 must be the ticket's bytes in base64");
  }
  if (bytes->size() > kMaxTicket)
    return problem(413, "payload_too_large", "a ticket is at most 64 KB");
  auto entry = config_.store->AcceptLocal(store_ctx, ticket->key, ticket->printer_id, *bytes);
  if (!entry.Ok()) {
    const base::Error& err = entry.Err();
    if (base::Is(err, store::ErrKeyOtherPrinter)) {
      return problem(409, "key_used", "this key was used for a ticket on another printer");
    }
    if (base::Is(err, store::ErrTooManyTickets)) return problem(507, "storage_full", err.Text());
    if (base::Is(err, store::ErrPrinterTicketsFull)) {
      http::Response res = problem(429, "printer_backlog", err.Text());
      res.headers.Set("Retry-After", "30");
      return res;
    }
    log_.Error("a sibling's ticket could not be taken into the spool", {{"error", err}});
    return problem(500, "server_error", "the bridge could not take the ticket into the spool");
  }
  if (entry->state == store::State::kSpooled && config_.wake) config_.wake(ticket->printer_id);
  const std::string state(store::StateText(entry->state));
  log_.Info("a sibling handed over a page's ticket",
            {{"sibling", nameOf(caller)}, {"printer", ticket->printer_id}, {"state", state}});
  return reply(
      200, [&](base::JsonWriter& w) { w.BeginObject().Key("state").String(state).EndObject(); });
}

http::Response Node::serveReceipt(http::Request& req, const std::string& key) {
  // A store call is not cut off half-way when the sibling hangs up.
  const base::Context store_ctx = req.Context().Detached();
  if (!lan::GoodPageKey(key))
    return problem(422, "invalid_key", "key must be a page's key for a receipt");
  auto found = config_.store->FindReceipt(store_ctx, key);
  if (!found.Ok()) {
    log_.Error("a receipt could not be looked up for a sibling", {{"error", found.Err()}});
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
