// The sealed sessions' routes: opening a session with a signed key agreement, and answering a call
// carried in a sealed box through the route table as if it came unsealed.
#include "lan/internal/seal.h"

#include <atomic>
#include <boost/json/value.hpp>
#include <limits>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/time_text.h"
#include "base/trim_space.h"
#include "crypto/p256.h"
#include "crypto/random.h"
#include "crypto/x509.h"
#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/internal/body.h"
#include "lan/internal/held_body.h"
#include "lan/internal/hello.h"
#include "lan/internal/limiter.h"
#include "lan/internal/sealable.h"
#include "lan/internal/sealed.h"
#include "lan/internal/table.h"

namespace quarnel::lan {

namespace {

constexpr std::size_t kSealBody = 1024;
constexpr std::size_t kSealedBody = 524288;
constexpr std::size_t kSessionIdBytes = 16;
// The largest whole number up to which a JavaScript number holds each one exactly, so a page can
// count without rounding.
constexpr std::uint64_t kMaxSeq = (std::uint64_t{1} << 53) - 1;

// The connection an inner request claims: the outer one's ends and TLS state, marked sealed.
// Its body is in memory, so deadlines have nothing to cut.
class InnerConnection final : public SealedConnection {
 public:
  // The info is copied, so it stays the same for the whole inner call.
  explicit InnerConnection(const http::ConnectionInfo& info) : info_(info) {}
  const http::ConnectionInfo& Info() const override { return info_; }
  void SetReadDeadline(base::SteadyTime) override {}
  void RollReadDeadline(base::Duration) override {}
  void ClearReadDeadline() override {}
  void SetWriteDeadline(base::SteadyTime) override {}
  void ClearWriteDeadline() override {}
  // Only notes the proof on this connection; answerInner reads it after the call and passes it on
  // to the session.
  void Prove() override { proven_.store(true); }
  bool Proven() const { return proven_.load(); }

 private:
  const http::ConnectionInfo info_;
  std::atomic<bool> proven_{false};
};

// "seq" as a number or a text of digits, from 1 to 2^53 - 1.
std::optional<std::uint64_t> readSeq(const boost::json::value& v) {
  std::uint64_t seq = 0;
  // A negative number, a fraction or another JSON type matches no branch, leaves seq at 0 and is
  // refused by the range check at the end.
  if (v.is_int64() && v.as_int64() > 0) {
    seq = static_cast<std::uint64_t>(v.as_int64());
  } else if (v.is_uint64()) {
    seq = v.as_uint64();
  } else if (v.is_string() && !v.as_string().empty() && v.as_string().size() <= 20) {
    for (const char c : v.as_string()) {
      // The range is checked before each multiplication: seq is then at most 2^53 - 1, and ten
      // times that plus 9 still fits in 64 bits. The last digit's result is checked after the
      // loop.
      if (c < '0' || c > '9' || seq > kMaxSeq) return std::nullopt;
      seq = seq * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  if (seq < 1 || seq > kMaxSeq) return std::nullopt;
  return seq;
}

// The additional data of a box, for example the id, 7 and "request" on three lines. It ties the
// box to its session, number and direction, so a box sealed as a response does not open as a
// request. The page must build the same bytes.
std::string additional(std::string_view session_id, std::uint64_t seq, std::string_view way) {
  return std::string(session_id) + "\n" + std::to_string(seq) + "\n" + std::string(way);
}

// A member of the inner request that must be a text when present.
bool innerText(const std::vector<base::RawMember>& members, std::string_view key,
               std::string& out) {
  const std::string_view* raw = base::FindMember(members, key);
  // A missing member and a JSON null both leave out as it was; only another type or unreadable
  // JSON is a failure.
  if (raw == nullptr) return true;
  base::Result<boost::json::value> v = base::ParseJson(*raw);
  if (!v.Ok() || !(v->is_string() || v->is_null())) return false;
  if (v->is_string()) out = std::string(v->as_string());
  return true;
}

// A refusal of the inner request. It travels inside the box like any inner answer, so the outer
// response is still a 200 and the page finds this status after opening it.
InnerAnswer innerProblem(int status, std::string_view code, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject().Key("error").String(code).Key("message").String(message).EndObject();
  return {status, w.Take(), {}};
}

// The status follows from the code: "too_many_requests" gives 429, any other code 503.
http::Response tooMany(std::string_view code, std::string_view message, std::string wait) {
  http::Response res = problem(code == "too_many_requests" ? 429 : 503, code, message);
  res.headers.Set("Retry-After", std::move(wait));
  return res;
}

}  // namespace

// Tells by the connection's type whether a request came out of a box; it holds for requests that
// answerInner makes, as InnerConnection derives from SealedConnection.
bool Sealed(const http::Request& req) {
  return dynamic_cast<const SealedConnection*>(&req.Conn()) != nullptr;
}

// The handlers keep this pointer, so the Seal must outlive the routes it adds.
void Seal::Route(Table& table) const {
  table.Route("/lan/v1/seal", "POST", [this](http::Request& req) { return serveSeal(req); });
  table.Route("/lan/v1/sealed", "POST", [this](http::Request& req) { return serveSealed(req); });
}

// Derives the session's cipher from the key agreement of both keys and signs what was agreed. The
// session id goes into the key derivation as well as the signed text, so the caller must give the
// page this very id. The first step that fails ends it with that step's error.
base::Result<Seal::Opened> Seal::OpenSession(EVP_PKEY* own, EVP_PKEY* page,
                                             std::string_view page_key, std::string_view nonce,
                                             std::string_view session_id, std::string_view host,
                                             std::string_view at) const {
  base::Result<base::Bytes> secret = crypto::EcdhSecret(own, page);
  if (!secret.Ok()) return secret.Err();
  base::Result<base::Bytes> key = sessionKey(*secret, session_id, kSealLabel);
  if (!key.Ok()) return key.Err();
  base::Result<Cipher> aead = newAEAD(*key);
  if (!aead.Ok()) return aead.Err();
  base::Result<base::Bytes> point = crypto::P256Point(own);
  if (!point.Ok()) return point.Err();
  const std::string bridge_key = base::Base64Encode(*point, base::Base64::kUrlRaw);
  // The signed text: eight values in this order, joined by line ends with none after the last.
  // Whoever checks the signature has to rebuild it byte for byte, so order, count and encodings
  // are part of the protocol. The page's key and nonce are in it, which ties the signature to this
  // one request.
  const std::string lines[] = {std::string(kSealLabel), options_.bridge_id,    std::string(nonce),
                               std::string(host),       std::string(page_key), bridge_key,
                               std::string(session_id), std::string(at)};
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  base::Result<base::Bytes> signature = signEd25519(options_.private_key, text);
  if (!signature.Ok()) return signature.Err();
  // The signature is in standard base64, while the bridge's key is in the unpadded URL form, the
  // same text that was signed.
  return Opened{std::move(*aead), bridge_key, base::Base64Encode(*signature, base::Base64::kStd)};
}

http::Response Seal::serveSeal(http::Request& req) const {
  const std::string address(senderOf(req));
  // The limit comes first, before the body is read and before any key work is spent on the caller.
  if (!limit_.allow(address, options_.steady())) {
    return tooMany("too_many_requests", "too many seals from this address; wait a moment", "1");
  }
  std::string page_key;
  std::string nonce;
  if (std::optional<http::Response> refusal =
          readJSONUpTo(req, kSealBody, [&](const boost::json::value& v) {
            return v.is_object() && takeText(v.as_object(), "pageKey", page_key) &&
                   takeText(v.as_object(), "nonce", nonce);
          })) {
    return std::move(*refusal);
  }
  if (!goodNonce(nonce)) {
    return problem(422, "invalid_nonce",
                   "nonce must be 32 random bytes in base64url, 43 characters without padding");
  }
  std::optional<crypto::KeyPtr> page = readPageKey(page_key);
  if (!page) {
    return problem(422, "invalid_page_key",
                   "pageKey must be a raw uncompressed P-256 public key (65 bytes) in base64url "
                   "without padding");
  }
  // A new key pair for each session; it lives only until this call returns, and the session keeps
  // just the cipher derived from it.
  base::Result<crypto::KeyPtr> own = crypto::NewP256Key();
  if (!own.Ok()) return problem(500, "server_error", "the bridge could not make a key");
  const std::string at = base::FormatRfc3339Utc(options_.now(), base::Fraction::kNone);
  const std::string host = calledAs(req);
  base::Result<base::Bytes> id_bytes = crypto::RandomBytes(kSessionIdBytes);
  // A failure to draw the id is folded into opened, so both failures are logged and answered in
  // one place. After the check below, id_bytes is known to hold a value.
  base::Result<Opened> opened =
      id_bytes.Ok() ? OpenSession(own->get(), page->get(), page_key, nonce,
                                  base::Base64Encode(*id_bytes, base::Base64::kUrlRaw), host, at)
                    : base::Result<Opened>(id_bytes.Err());
  if (!opened.Ok()) {
    options_.log.Error("could not open a sealed session", {{"error", opened.Err()}});
    return problem(500, "server_error", "the bridge could not open a session");
  }
  const std::string id = base::Base64Encode(*id_bytes, base::Base64::kUrlRaw);
  // The session is added before the reply, so the page can use the id as soon as it has it. Only
  // the cipher is moved out of opened; its key text and signature are still read below.
  if (!sessions_.add(
          std::make_shared<Session>(id, address, options_.steady(), std::move(opened->aead)))) {
    return tooMany("too_many_sessions",
                   "the bridge holds as many sealed sessions as it can; try again in a minute",
                   "60");
  }
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("bridgeId").String(options_.bridge_id).Key("sessionId").String(id);
    w.Key("bridgeKey").String(opened->bridge_key).Key("at").String(at).Key("host").String(host);
    w.Key("signature").String(opened->signature).EndObject();
  });
}

// Opens the box, answers the request inside and seals the answer. Errors up to the opening go out
// as plain HTTP errors; from answerInner on, the inner status is in the box.
http::Response Seal::serveSealed(http::Request& req) const {
  std::string id;
  std::string iv_text;
  std::string box_text;
  boost::json::value seq_value;
  if (std::optional<http::Response> refusal =
          readJSONUpTo(req, kSealedBody, [&](const boost::json::value& v) {
            if (!v.is_object()) return false;
            const boost::json::object& o = v.as_object();
            // Kept as raw JSON and judged later, so a missing or wrong seq gets its own 422 and
            // not the refusal of an unreadable body.
            if (const boost::json::value* seq = o.if_contains("seq")) seq_value = *seq;
            return takeText(o, "sessionId", id) && takeText(o, "iv", iv_text) &&
                   takeText(o, "box", box_text);
          })) {
    return std::move(*refusal);
  }
  const std::shared_ptr<Session> session = sessions_.get(id);
  if (session == nullptr) {
    return problem(410, "session_ended",
                   "this sealed session has ended or was never opened; make a new one");
  }
  const std::optional<std::uint64_t> seq = readSeq(seq_value);
  if (!seq) {
    return problem(422, "invalid_seq",
                   "seq must be a whole number from 1, one higher for each request of the session");
  }
  base::Result<base::Bytes> iv = base::Base64Decode(iv_text, base::Base64::kUrlRaw);
  base::Result<base::Bytes> box = base::Base64Decode(box_text, base::Base64::kUrlRaw);
  // A box shorter than the tag cannot be an AES-GCM box, so it is refused before the session's
  // window is asked.
  if (!iv.Ok() || !box.Ok() || iv->size() != kIvBytes || box->size() < kTagBytes) {
    return problem(422, "invalid_box",
                   "iv must be 12 bytes and box an AES-GCM box, both in base64url without padding");
  }
  std::optional<std::string> inner;
  // The opening runs as a callback of take, which thus learns whether the box was genuine. The seq
  // sent outside the box is part of the additional data, so a changed seq makes the opening fail.
  // Past the two refusals below, inner is relied on to hold the text.
  const Window taken = session->take(*seq, options_.steady(), [&] {
    inner = session->Aead().Open(*iv, *box, additional(id, *seq, "request"));
    return inner.has_value();
  });
  if (taken == Window::kReplayed) {
    return problem(409, "replayed",
                   "this seq was taken already in this session, or is too far behind; send a new "
                   "request with a higher one");
  }
  if (taken == Window::kUnopened) {
    return problem(400, "invalid_box", "the box does not open with this session's key");
  }
  const InnerAnswer answer = answerInner(req, *inner, session);
  base::JsonWriter w;
  // The body goes in raw, without quoting, so answerInner must give valid JSON; it uses "null" for
  // an empty answer.
  w.BeginObject().Key("status").Int(answer.status).Key("body").Raw(answer.body);
  if (!answer.headers.empty()) {
    w.Key("headers").BeginObject();
    for (const auto& [name, value] : answer.headers) w.Key(name).String(value);
    w.EndObject();
  }
  w.EndObject();
  // A fresh iv for each answer, because AES-GCM must not use one iv twice with the same key.
  base::Result<base::Bytes> answer_iv = crypto::RandomBytes(kIvBytes);
  base::Result<base::Bytes> sealed =
      answer_iv.Ok() ? session->Aead().Seal(*answer_iv, w.Take(), additional(id, *seq, "response"))
                     : base::Result<base::Bytes>(answer_iv.Err());
  // The inner call has already run at this point, so this 500 does not mean that nothing was done.
  if (!sealed.Ok()) return problem(500, "server_error", "the bridge could not seal its answer");
  return reply(200, [&](base::JsonWriter& out) {
    out.BeginObject().Key("seq").Uint(*seq);
    out.Key("iv").String(base::Base64Encode(*answer_iv, base::Base64::kUrlRaw));
    out.Key("box").String(base::Base64Encode(*sealed, base::Base64::kUrlRaw)).EndObject();
  });
}

// Turns the opened text into a request, serves it through the route table and reduces the response
// to status, JSON body and a few headers. Its refusals are returned as inner answers, not as HTTP
// errors.
InnerAnswer Seal::answerInner(const http::Request& outer, std::string_view inner,
                              const std::shared_ptr<Session>& session) const {
  base::Result<std::vector<base::RawMember>> members = base::ScanObject(inner);
  std::string method;
  std::string path;
  std::string authorization;
  if (!members.Ok() || !innerText(*members, "method", method) ||
      !innerText(*members, "path", path) || !innerText(*members, "authorization", authorization)) {
    return innerProblem(400, "invalid_inner",
                        "the box does not hold a request {method, path, authorization?, body?}");
  }
  if (method != "GET" && method != "POST") {
    return innerProblem(405, "method_not_allowed", "a request through the seal is a GET or a POST");
  }
  // The path is judged before it reaches the route table, so a box cannot carry a call to a path
  // that may not be sealed.
  const Sealing sealing = sealingOf(path);
  if (sealing == Sealing::kMisspelt) {
    return innerProblem(404, "not_sealable",
                        "this path is not written as a sealed path must be: in each segment the "
                        "characters A-Z a-z 0-9 - . _ ~ ! $ & ' ( ) * + , ; = : @ stay as they "
                        "are, and every other byte is written %XX with upper-case hex digits");
  }
  if (sealing != Sealing::kSealable) {
    return innerProblem(404, "not_sealable",
                        "only the bridge's own calls under /lan/v1 are made through the seal; not "
                        "the hub, the seal or the console");
  }
  const std::string_view* raw_body = base::FindMember(*members, "body");
  // A body of JSON null counts as no body. Otherwise the member's raw text is handed on as it was
  // written, without being built anew.
  const bool has_body = raw_body != nullptr && !raw_body->empty() && *raw_body != "null";

  http::Headers headers;
  // Host and Origin are the outer request's, so the box cannot claim another origin. Authorization
  // comes only from the box; one on the outer request is not carried over.
  headers.Set("Host", outer.Header().Get("Host"));
  if (outer.Header().Has("Origin")) headers.Set("Origin", outer.Header().Get("Origin"));
  if (!authorization.empty()) headers.Set("Authorization", authorization);
  if (has_body) headers.Set("Content-Type", "application/json");
  InnerConnection conn(outer.Info());
  HeldBody body(has_body ? std::string(*raw_body) : std::string());
  http::Request req(method, path, 11, std::move(headers), outer.Context(), conn, body);
  const http::Response res = inner_.Serve(req);
  // A proof made during the call would be lost with conn, so it is moved to the session, which
  // outlasts this request.
  if (conn.Proven()) session->prove();

  InnerAnswer answer{res.status, "null", {}};
  // Only these two response headers are passed on, and only when they are not empty; others, such
  // as Allow on a 405, are dropped.
  for (const char* name : {"Retry-After", "WWW-Authenticate"}) {
    if (const std::string& value = res.headers.Get(name); !value.empty()) {
      answer.headers.emplace_back(name, value);
    }
  }
  const std::string_view trimmed = base::TrimSpace(res.body);
  if (!trimmed.empty()) {
    // JSON goes in as it is, and anything else becomes a JSON text: a plain body of hello turns
    // into "hello".
    answer.body =
        base::ParseJson(trimmed).Ok() ? std::string(trimmed) : base::JsonQuote(trimmed, true);
  }
  return answer;
}

}  // namespace quarnel::lan
