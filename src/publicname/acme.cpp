// The ACME client for one order: the directory, nonces and signed posts with their retries, the
// account, the order and its authorizations, polling, finalizing and downloading the chain.
#include "publicname/internal/acme.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "fmt/format.h"
#include "publicname/internal/certificate.h"
#include "publicname/internal/jws.h"
#include "publicname/internal/times.h"

namespace quarnel::publicname::internal {

namespace {

namespace json = boost::json;

// Drives one certificate order over ACME, where each signed call goes through post and then
// exchange. post hands exchange a function that builds the request, not a finished one, so each
// retry is signed anew with an unused nonce. Answers refill nonce_, which nonce() empties again,
// and the directory is read once and kept in directory_. Register sets kid_, which later posts are
// signed with, so it comes before NewOrder; authorizations are then answered and awaited, and
// Finalize yields the address that Download takes.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr base::Duration kPollDefault = std::chrono::seconds(1);
constexpr base::Duration kPollLongest = std::chrono::seconds(60);

// A missing member and one of another type both read as "", so callers need only test for empty.
std::string textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string problemDetail(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? textOf(v->get_object(), "detail") : std::string();
}

// `what` only names the document in the error text. Valid JSON that is an array or a string is
// refused too, so callers can look up members at once.
base::Result<json::object> readObject(std::string_view text, std::string_view what) {
  base::Result<json::value> v = base::ParseJson(text);
  if (!v.Ok()) return base::Wrap(v.Err(), fmt::format("the {} cannot be read", what));
  if (!v->is_object()) return base::Error(fmt::format("the {} is not a JSON object", what));
  return std::move(v->get_object());
}

// The body is parsed only for a 400; one that is not a JSON object counts as some other failure,
// not as a bad nonce.
bool isBadNonce(const http::ClientResponse& answer) {
  if (answer.status != 400) return false;
  base::Result<json::value> v = base::ParseJson(answer.body);
  return v.Ok() && v->is_object() && textOf(v->get_object(), "type") == kBadNonce;
}

// A nonce rejected again after the retry at once is tried again like a busy server: a
// directory may reject any share of good nonces.
bool retryable(const base::Result<http::ClientResponse>& got, const base::Context& ctx) {
  // A request that got no answer is worth another try unless the context is done, since a further
  // try would then fail as well.
  if (!got.Ok()) return !ctx.Done();
  return got->status == 429 || got->status >= 500 || isBadNonce(*got);
}

// The wait a polled resource asks for, within reason.
base::Duration pollWait(const http::ClientResponse& answer) {
  // The result stays between the two constants: a parsed wait of 0 gives 1 second, 5 seconds stays
  // 5, and an hour is cut to 60 seconds.
  const base::Duration asked =
      parseRetryAfter(answer.headers.Get("Retry-After"), base::WallClock::now());
  if (asked <= base::Duration(0)) return kPollDefault;
  return std::min(asked, kPollLongest);
}

// Whether the client follows `url`: an absolute https address with a host.
bool isHttps(std::string_view url) {
  // parse_uri takes only text with a scheme, so a relative reference fails here. The authority and
  // host tests then refuse an https URI that names no server.
  const auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() &&
         !parsed->encoded_host().empty();
}

}  // namespace

// Gives the host without its port. Text that does not parse or has no host comes back whole, so
// the caller still has something to show.
std::string hostOf(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return std::string(url);
  return std::string(parsed->encoded_host());
}

// Turns a refused answer into an error whose payload keeps the status, headers, type and detail
// for callers that must tell problems apart. A body that is not a JSON object leaves type and
// detail empty, and the text then ends after the status.
base::Error problemError(const http::ClientResponse& answer) {
  AcmeProblem problem{.status = answer.status, .headers = answer.headers};
  if (base::Result<json::value> v = base::ParseJson(answer.body); v.Ok() && v->is_object()) {
    problem.type = textOf(v->get_object(), "type");
    problem.detail = textOf(v->get_object(), "detail");
  }
  std::string text = fmt::format("the ACME directory answered {}", answer.status);
  if (!problem.type.empty()) text += fmt::format(" {}: {}", problem.type, problem.detail);
  return base::Error::WithPayload(std::move(text), std::move(problem));
}

// The order's own address is not part of its JSON, so the caller passes it in and it is kept for
// later polls.
base::Result<AcmeOrder> readOrder(const std::string& url, std::string_view text) {
  QUARNEL_ASSIGN_OR_RETURN(const json::object o, readObject(text, "order"));
  AcmeOrder order{.url = url,
                  .status = textOf(o, "status"),
                  .finalize = textOf(o, "finalize"),
                  .certificate = textOf(o, "certificate"),
                  .error = problemDetail(o, "error")};
  if (const json::value* list = o.if_contains("authorizations"); list && list->is_array()) {
    for (const json::value& a : list->get_array()) {
      if (a.is_string()) order.authorizations.emplace_back(a.get_string());
    }
  }
  return order;
}

base::Result<AcmeAuthorization> readAuthorization(std::string_view text) {
  QUARNEL_ASSIGN_OR_RETURN(const json::object o, readObject(text, "authorization"));
  AcmeAuthorization authz{.status = textOf(o, "status")};
  if (const json::value* list = o.if_contains("challenges"); list && list->is_array()) {
    for (const json::value& c : list->get_array()) {
      if (!c.is_object()) continue;
      const json::object& challenge = c.get_object();
      authz.challenges.push_back(
          {textOf(challenge, "type"), textOf(challenge, "url"), textOf(challenge, "token")});
      // The first challenge with a non-empty error detail supplies the authorization's error;
      // later ones do not replace it.
      if (authz.error.empty()) authz.error = problemDetail(challenge, "error");
    }
  }
  return authz;
}

http::ClientRequest AcmeClient::request(std::string method, std::string url) const {
  http::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!options_.user_agent.empty()) r.headers.Set("User-Agent", options_.user_agent);
  return r;
}

base::Result<http::ClientResponse> AcmeClient::exchange(const base::Context& ctx,
                                                        const Build& build, bool signed_request) {
  // Counts only the retries that go through options_.briefly; the immediate one after a bad nonce
  // is not among them.
  int retries = 0;
  bool renonced = false;
  for (;;) {
    // Building inside the loop matters for signed requests: a nonce is good for one use, so
    // sending the same body again would be refused. The builder may itself call exchange to fetch
    // a nonce, and an error from it ends this call without a further try.
    QUARNEL_ASSIGN_OR_RETURN(const http::ClientRequest req, build(ctx));
    // Signed requests, the CSR and the certificate must not travel in the clear, whatever
    // address the directory names.
    if (!isHttps(req.url)) {
      return base::Error(fmt::format(
          "the ACME directory named {}, which is not an https address; no other is followed",
          req.url));
    }
    base::Result<http::ClientResponse> got = options_.client->Do(ctx, req);
    // A cut answer read as whole could pass for a shorter chain or order.
    if (got.Ok() && got->truncated) {
      return base::Error(
          fmt::format("the ACME directory's answer to {} {} is longer than the {} "
                      "bytes this client reads",
                      req.method, req.url, req.max_body_bytes));
    }
    // Taken before the status is judged, because refusals carry nonces too. The one that comes
    // with a badNonce answer is what the next attempt signs with.
    if (got.Ok() && got->headers.Has("Replay-Nonce")) nonce_ = got->headers.Get("Replay-Nonce");
    // The first bad nonce is retried with no wait. A second one falls through to retryable, which
    // also accepts it, and so waits like a 503 would.
    if (got.Ok() && signed_request && !renonced && isBadNonce(*got)) {
      renonced = true;
      continue;
    }
    if (retryable(got, ctx)) {
      // The callback gets the number of this retry and the answer, or null when there was none. A
      // wait of zero or less means to give up, and the last failure is then returned below. For
      // example, answers 503, 503, 200 call it with 1 and 2 before the third is returned.
      const base::Duration wait = options_.briefly(++retries, got.Ok() ? &*got : nullptr);
      if (wait > base::Duration(0)) {
        QUARNEL_RETURN_IF_ERROR(pause(ctx, wait));
        continue;
      }
    }
    if (!got.Ok()) return got.Err();
    if (got->status < 200 || got->status > 299) return problemError(*got);
    return got;
  }
}

// directory_ is set only once all three addresses are present, so after a failure the next call
// reads the directory again.
base::Status AcmeClient::directory(const base::Context& ctx) {
  if (directory_) return base::OkStatus();
  QUARNEL_ASSIGN_OR_RETURN(
      const http::ClientResponse got,
      exchange(
          ctx, [&](const base::Context&) { return request("GET", options_.directory); }, false));
  QUARNEL_ASSIGN_OR_RETURN(const json::object o, readObject(got.body, "directory"));
  Directory d{textOf(o, "newNonce"), textOf(o, "newAccount"), textOf(o, "newOrder")};
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return base::Error("the directory lacks newNonce, newAccount or newOrder");
  }
  directory_ = std::move(d);
  return base::OkStatus();
}

// Returns the saved nonce, or asks for one with an unsigned HEAD. That answer is not read here:
// exchange stores its Replay-Nonce in nonce_, which is why the field is tested again afterwards.
base::Result<std::string> AcmeClient::nonce(const base::Context& ctx) {
  if (nonce_.empty()) {
    QUARNEL_RETURN_IF_ERROR(directory(ctx));
    QUARNEL_RETURN_IF_ERROR(
        exchange(
            ctx, [&](const base::Context&) { return request("HEAD", directory_->new_nonce); },
            false)
            .AsStatus());
    if (nonce_.empty()) return base::Error("the directory gave no nonce");
  }
  // Leaves nonce_ empty, so that no two requests are signed with the same nonce.
  return std::exchange(nonce_, std::string());
}

// Without a payload the signed payload is empty, which ACME treats as a read of the resource; "{}"
// is a real payload and has a different effect.
base::Result<http::ClientResponse> AcmeClient::post(const base::Context& ctx,
                                                    const std::string& url,
                                                    const std::optional<std::string>& payload,
                                                    const std::string& accept) {
  return exchange(
      ctx,
      [&](const base::Context& c) -> base::Result<http::ClientRequest> {
        QUARNEL_ASSIGN_OR_RETURN(const std::string n, nonce(c));
        http::ClientRequest r = request("POST", url);
        QUARNEL_ASSIGN_OR_RETURN(
            r.body, signedRequest(options_.account, kid_, n, url, payload.value_or("")));
        r.headers.Set("Content-Type", "application/jose+json");
        if (!accept.empty()) r.headers.Set("Accept", accept);
        return r;
      },
      true);
}

base::Status AcmeClient::Register(const base::Context& ctx) {
  QUARNEL_RETURN_IF_ERROR(directory(ctx));
  // ACME wants a new-account request signed under the key itself, not an account address, so an
  // earlier kid_ must not remain. If the post fails, it stays empty.
  kid_.clear();
  QUARNEL_ASSIGN_OR_RETURN(const http::ClientResponse got,
                           post(ctx, directory_->new_account, R"({"termsOfServiceAgreed":true})"));
  kid_ = got.headers.Get("Location");
  if (kid_.empty()) return base::Error("the directory gave the account no address");
  return base::OkStatus();
}

base::Result<AcmeOrder> AcmeClient::NewOrder(const base::Context& ctx,
                                             const std::string& dns_name) {
  QUARNEL_RETURN_IF_ERROR(directory(ctx));
  base::JsonWriter w({.escape_html = false});
  w.BeginObject().Key("identifiers").BeginArray().BeginObject();
  w.Key("type").String("dns").Key("value").String(dns_name);
  w.EndObject().EndArray().EndObject();
  QUARNEL_ASSIGN_OR_RETURN(const http::ClientResponse got,
                           post(ctx, directory_->new_order, w.Text()));
  // The Location header is the source of the order's address, and WaitOrder cannot poll without
  // it.
  const std::string url = got.headers.Get("Location");
  if (url.empty()) return base::Error("the directory gave the order no address");
  return readOrder(url, got.body);
}

base::Result<AcmeAuthorization> AcmeClient::Authorization(const base::Context& ctx,
                                                          const std::string& url) {
  QUARNEL_ASSIGN_OR_RETURN(const http::ClientResponse got, post(ctx, url, std::nullopt));
  return readAuthorization(got.body);
}

// The empty object tells the directory that the challenge is ready to be checked. Success means
// only that this was accepted; WaitAuthorization learns the outcome.
base::Status AcmeClient::Respond(const base::Context& ctx, const std::string& url) {
  return post(ctx, url, "{}").AsStatus();
}

base::Status AcmeClient::WaitAuthorization(const base::Context& ctx, const std::string& url) {
  for (;;) {
    QUARNEL_ASSIGN_OR_RETURN(const http::ClientResponse got, post(ctx, url, std::nullopt));
    QUARNEL_ASSIGN_OR_RETURN(const AcmeAuthorization authz, readAuthorization(got.body));
    if (authz.status == "valid") return base::OkStatus();
    // Any other status, a missing one included, is final and ends the wait, giving for instance
    // "it is invalid: " and the challenge's detail.
    if (authz.status != "pending" && authz.status != "processing") {
      std::string text = fmt::format("it is {}", authz.status);
      if (!authz.error.empty()) text += ": " + authz.error;
      return base::Error(std::move(text));
    }
    // The loop has no limit of its own: it ends on a settled status, a failed request or a failed
    // pause.
    QUARNEL_RETURN_IF_ERROR(pause(ctx, pollWait(got)));
  }
}

base::Result<AcmeOrder> AcmeClient::fetchOrder(const base::Context& ctx, const std::string& url) {
  QUARNEL_ASSIGN_OR_RETURN(const http::ClientResponse got, post(ctx, url, std::nullopt));
  return readOrder(url, got.body);
}

// Judges the order it was given before asking for a new one, so an order already in the wanted
// status costs no request.
base::Result<AcmeOrder> AcmeClient::WaitOrder(const base::Context& ctx, const AcmeOrder& order,
                                              const std::string& wanted) {
  AcmeOrder now = order;
  for (;;) {
    if (now.status == wanted) return now;
    // An order may still read "ready" just after finalizing, so that status keeps the wait for
    // "valid" going. The reverse does not hold: "valid" ends a wait for "ready" with an error.
    if (now.status != "pending" && now.status != "processing" &&
        !(wanted == "valid" && now.status == "ready")) {
      std::string text = fmt::format("it is {}", now.status);
      if (!now.error.empty()) text += ": " + now.error;
      return base::Error(std::move(text));
    }
    QUARNEL_ASSIGN_OR_RETURN(const http::ClientResponse got, post(ctx, order.url, std::nullopt));
    QUARNEL_ASSIGN_OR_RETURN(now, readOrder(order.url, got.body));
    // The pause is skipped once the wanted status is there: "processing" followed by "valid"
    // returns right after the second answer.
    if (now.status != wanted) QUARNEL_RETURN_IF_ERROR(pause(ctx, pollWait(got)));
  }
}

// Sends the CSR as unpadded base64url of its DER bytes, the form ACME prescribes, then polls from
// the status in that answer. The order must already be "ready" for the directory to accept it.
base::Result<AcmeOrder> AcmeClient::Finalize(const base::Context& ctx, const AcmeOrder& order,
                                             const base::Bytes& csr_der) {
  base::JsonWriter w({.escape_html = false});
  w.BeginObject().Key("csr").String(base::Base64Encode(csr_der, base::Base64::kUrlRaw));
  w.EndObject();
  QUARNEL_ASSIGN_OR_RETURN(const http::ClientResponse got, post(ctx, order.finalize, w.Text()));
  QUARNEL_ASSIGN_OR_RETURN(const AcmeOrder finalized, readOrder(order.url, got.body));
  QUARNEL_ASSIGN_OR_RETURN(AcmeOrder valid, WaitOrder(ctx, finalized, "valid"));
  // The certificate's address is needed by Download, so a valid order without one is an error here
  // rather than a post to an empty address later.
  if (valid.certificate.empty()) return base::Error("the order names no certificate");
  return valid;
}

base::Result<std::vector<base::Bytes>> AcmeClient::Download(const base::Context& ctx,
                                                            const std::string& url) {
  QUARNEL_ASSIGN_OR_RETURN(const http::ClientResponse got,
                           post(ctx, url, std::nullopt, "application/pem-certificate-chain"));
  return pemCertificates(got.body);
}

}  // namespace quarnel::publicname::internal
