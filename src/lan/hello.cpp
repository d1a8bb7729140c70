// The pages' hello: who this bridge is and the address the page called, signed with the pairing key
// over the page's nonce, under the hello's rate limits.
#include "lan/internal/hello.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/host_port.h"
#include "base/time_text.h"
#include "crypto/ed25519.h"
#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/internal/limiter.h"
#include "lan/internal/table.h"
#include "lan/internal/text.h"

namespace quarnel::lan {

namespace {

// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding. The last
// one carries 4 bits of data and 2 spare bits.
constexpr std::size_t kNonceText = 43;
constexpr std::size_t kNonceBytes = 32;

// Gives "0" when the connection has no local address that splits into host and port, so the host
// in a hello still has a port part.
std::string arrivalPort(const http::Request& req) {
  base::Result<base::HostPort> local = base::SplitHostPort(req.Info().endpoints.local_address);
  return local.Ok() && !local->port.empty() ? local->port : "0";
}

}  // namespace

// The length is checked first, so a long text is never decoded. The decoder must then accept the
// text as unpadded base64url, and the result must be exactly 32 bytes.
bool goodNonce(std::string_view nonce) {
  if (nonce.size() != kNonceText) return false;
  base::Result<base::Bytes> bytes = base::Base64Decode(nonce, base::Base64::kUrlRaw);
  return bytes.Ok() && bytes->size() == kNonceBytes;
}

// A Host with a port is used as sent, in lower case. One without gets the arrival port: "[::1]" on
// port 80 loses its brackets, and joining puts them back, giving "[::1]:80".
std::string calledAs(const http::Request& req) {
  const std::string& host = req.Header().Get("Host");
  if (base::SplitHostPort(host).Ok()) return Lower(host);
  std::string_view bare = host;
  if (bare.starts_with("[")) bare.remove_prefix(1);
  if (bare.ends_with("]")) bare.remove_suffix(1);
  return base::JoinHostPort(bare, arrivalPort(req));
}

// The key is read anew for each signature. A key that cannot be used comes back as an error, which
// Serve turns into a 500.
base::Result<base::Bytes> signEd25519(const base::Bytes& private_key, std::string_view text) {
  QUARNEL_ASSIGN_OR_RETURN(const crypto::KeyPtr key, crypto::PairingKey(private_key));
  std::optional<base::Bytes> signature = crypto::SignEd25519(key.get(), text);
  if (!signature) return base::Error("could not sign with the pairing key");
  return std::move(*signature);
}

// Takes the first parameter of that name, with its escapes decoded. An absent one and a target
// that does not parse both give "", which goodNonce then refuses.
std::string queryValue(std::string_view target, std::string_view name) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return "";
  const auto params = url->params();
  const auto it = params.find(name);
  return it == params.end() ? "" : std::string((*it).value);
}

// The handler holds this object by pointer, so it must outlive the table's use of the route.
void Hello::Route(Table& table) const {
  table.Route("/lan/v1/hello", "GET", [this](http::Request& req) { return Serve(req); });
}

http::Response Hello::Serve(const http::Request& req) const {
  // The limiter comes before the nonce check, so broken requests use up the allowance too. It runs
  // on the steady clock, which a change of the wall clock does not touch.
  if (!limit_.allow(senderOf(req), options_.steady())) {
    http::Response res =
        problem(429, "too_many_requests", "too many hellos from this address; wait a moment");
    res.headers.Set("Retry-After", "1");
    return res;
  }
  const std::string nonce = queryValue(req.Target(), "nonce");
  if (!goodNonce(nonce)) {
    return problem(422, "invalid_nonce",
                   "nonce must be 32 random bytes in base64url, 43 characters without padding");
  }
  const std::string at = base::FormatRfc3339Utc(options_.now(), base::Fraction::kNone);
  const std::string host = calledAs(req);
  // Five parts joined by newlines, with none at the end. Whoever checks the signature must build
  // the same bytes, so a change of order, separator or time format breaks every checker.
  const std::string text =
      std::string(kHelloLabel) + "\n" + options_.bridge_id + "\n" + nonce + "\n" + at + "\n" + host;
  base::Result<base::Bytes> signature = signEd25519(options_.private_key, text);
  if (!signature.Ok()) {
    // The cause goes to the log only; the page gets a general message.
    options_.log.Error("could not sign a hello for a page", {{"error", signature.Err()}});
    return problem(500, "server_error", "the bridge could not sign its hello");
  }
  // Sends back the very nonce, time and host strings that were signed, so the page can rebuild the
  // signed text from the answer.
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject()
        .Key("bridgeId")
        .String(options_.bridge_id)
        .Key("version")
        .String(options_.version)
        .Key("nonce")
        .String(nonce)
        .Key("at")
        .String(at)
        .Key("host")
        .String(host)
        .Key("signature")
        .String(base::Base64Encode(*signature, base::Base64::kStd))
        .EndObject();
  });
}

}  // namespace quarnel::lan
