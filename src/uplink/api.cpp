// The server API's client: one JSON exchange with its fixed fields and optional authorization,
// refusals turned into `Refused` errors, and one operation per route.
#include "uplink/api.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/time_text.h"
#include "http/client.h"
#include "uplink/origin.h"

namespace quarnel::uplink {
namespace {

std::string route(std::string_view name) { return std::string(kAPIPrefix) + std::string(name); }

}  // namespace

std::string bearer(std::string_view access) { return "Bearer " + std::string(access); }

// Nothing is built when normalizeOrigin refuses the text. The client is const and held by a shared
// pointer, so copies of the API use the same one.
base::Result<API> NewAPI(std::string_view origin, APIOptions options) {
  QUARNEL_ASSIGN_OR_RETURN(std::string base, normalizeOrigin(origin));
  http::ClientOptions client;
  client.timeout = options.timeout;
  return API(std::move(base), std::make_shared<const http::Client>(client),
             options.max_answer_bytes);
}

API::API(std::string base, std::shared_ptr<const http::Client> client, std::size_t max_answer_bytes)
    : base_(std::move(base)), http_(std::move(client)), max_answer_bytes_(max_answer_bytes) {}

// Every route goes through here, directly or by way of `call`. A failed exchange comes back as the
// client's error and an answer outside 2xx as a Refused, so callers that get an Answer need not
// look at the status.
base::Result<Answer> API::callRaw(const base::Context& ctx, std::string_view method,
                                  std::string_view path, std::string_view authorization,
                                  const std::optional<std::string>& body) const {
  http::ClientRequest request;
  request.method = std::string(method);
  request.url = base_ + std::string(path);
  request.headers.Set("Accept", "application/json");
  if (body) {
    request.headers.Set("Content-Type", "application/json");
    request.body = *body;
  }
  // An empty text means no header at all; Pair passes one, as it is given a pairing code and no
  // token.
  if (!authorization.empty()) request.headers.Set("Authorization", std::string(authorization));
  request.max_body_bytes = max_answer_bytes_;
  QUARNEL_ASSIGN_OR_RETURN(http::ClientResponse response, http_->Do(ctx, request));
  // Redirects are not followed, so a 3xx such as 302 ends here as a refusal too.
  if (response.status < 200 || response.status > 299) {
    // Retry-After may hold a date instead of a number of seconds, so the current time is handed
    // over with it.
    return readRefusal(response.status, std::move(response.body),
                       response.headers.Get("Retry-After"), base::WallClock::now())
        .AsError();
  }
  // A cut body is still a success here; `jobs` looks at the flag and makes its own error of it.
  return Answer{std::move(response.body), std::move(response.headers), response.truncated};
}

base::Status API::call(const base::Context& ctx, std::string_view method, std::string_view path,
                       std::string_view authorization,
                       const std::optional<std::string>& body) const {
  return callRaw(ctx, method, path, authorization, body).AsStatus();
}

base::Status API::decoded(base::Status status, std::string_view method, std::string_view path) {
  // Only a failure to decode gets the prefix; errors from callRaw have returned before this point
  // and keep their own text.
  if (status.Ok()) return status;
  return base::Wrap(status.Err(), "the API's answer to " + std::string(method) + " " +
                                      std::string(path) + " could not be read");
}

base::Result<Paired> API::Pair(const base::Context& ctx, const std::string& code,
                               const std::string& public_key, const std::string& version,
                               const std::string& platform) const {
  Paired paired;
  QUARNEL_RETURN_IF_ERROR(call(ctx, "POST", route("pair"), "",
                               PairRequestJSON({code, public_key, version, platform}), paired));
  return paired;
}

base::Result<SessionAnswer> API::session(const base::Context& ctx,
                                         const std::string& device_token) const {
  SessionAnswer answer;
  // The token goes under the scheme "Device", unlike the access token of the other routes. With
  // std::nullopt the POST has neither a body nor a Content-Type.
  QUARNEL_RETURN_IF_ERROR(
      call(ctx, "POST", route("session"), "Device " + device_token, std::nullopt, answer));
  return answer;
}

base::Result<SyncResult> API::sync(const base::Context& ctx, const std::string& access,
                                   const std::string& fiscal_block,
                                   std::int64_t fiscal_number) const {
  std::string path = route("sync");
  // Without a block the number is ignored and the plain path is asked for.
  if (!fiscal_block.empty()) {
    path += query({{"fiscalBlock", fiscal_block}, {"fiscalNumber", std::to_string(fiscal_number)}});
  }
  // callRaw is used instead of `call` because the Date header and, after a failed decode, the raw
  // body are still needed.
  QUARNEL_ASSIGN_OR_RETURN(const Answer answer, callRaw(ctx, "GET", path, bearer(access), {}));
  SyncResult result;
  // An unreadable body does not fail the operation. The answer is reset because decodeInto may
  // have set some members before it failed, and the reason goes into `problem`, which the caller
  // must check.
  if (base::Status read = decodeInto(answer.body, result.answer); !read.Ok()) {
    // The fiscal members are handed on even when the rest cannot be read.
    result.answer = Synced();
    result.problem = decoded(read, "GET", path);
    fiscalMembers(answer.body, result.answer.fiscal_offline, result.answer.fiscal_report);
    result.object = base::ScanObject(answer.body).Ok();
  }
  // A missing or unreadable Date leaves `date` at its zero value and is no failure.
  if (auto date = base::ParseHttpDate(answer.headers.Get("Date")); date.Ok()) {
    result.date = *date;
  }
  return result;
}

base::Result<HeartbeatAnswer> API::heartbeat(const base::Context& ctx, const std::string& access,
                                             const Heartbeat& beat) const {
  HeartbeatAnswer answer;
  QUARNEL_RETURN_IF_ERROR(
      call(ctx, "POST", route("heartbeat"), bearer(access), HeartbeatJSON(beat), answer));
  return answer;
}

base::Result<JobsAnswer> API::jobs(const base::Context& ctx, const std::string& access,
                                   std::int64_t limit) const {
  const std::string path = route("jobs") + query({{"limit", std::to_string(limit)}});
  QUARNEL_ASSIGN_OR_RETURN(const Answer got, callRaw(ctx, "GET", path, bearer(access), {}));
  // This must come before decoding: cut JSON would otherwise be reported as unreadable, and the
  // caller would not learn the limit and the first job's id that CutJobs carries.
  if (got.cut) {
    return base::Error::WithPayload(
        fmt::format("the API's answer to GET {} is longer than the {} bytes the bridge reads", path,
                    max_answer_bytes_),
        CutJobs{max_answer_bytes_, firstJobID(got.body)});
  }
  JobsAnswer answer;
  QUARNEL_RETURN_IF_ERROR(decoded(decodeInto(got.body, answer), "GET", path));
  return answer;
}

base::Status API::ack(const base::Context& ctx, const std::string& access,
                      const std::string& job_id, std::int64_t seq) const {
  // This is the `call` without a target, so the body of a 2xx answer is ignored and may be empty.
  return call(ctx, "POST", route("jobs/") + pathSegment(job_id) + "/ack", bearer(access),
              AckRequestJSON({seq}));
}

base::Status API::nack(const base::Context& ctx, const std::string& access,
                       const std::string& job_id, const std::string& error, bool retryable,
                       bool uncertain) const {
  return call(ctx, "POST", route("jobs/") + pathSegment(job_id) + "/nack", bearer(access),
              NackRequestJSON({error, retryable, uncertain}));
}

base::Result<ChangesAnswer> API::changes(const base::Context& ctx, const std::string& access,
                                         const std::string& cursor) const {
  ChangesAnswer answer;
  std::string path = route("changes");
  if (!cursor.empty()) path += query({{"since", cursor}});
  QUARNEL_RETURN_IF_ERROR(call(ctx, "GET", path, bearer(access), std::nullopt, answer));
  return answer;
}

base::Result<DocumentsAnswer> API::documents(const base::Context& ctx, const std::string& access,
                                             const std::string& cursor,
                                             std::int64_t next_number) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (next_number > 0) params.emplace_back("number", std::to_string(next_number));
  if (!cursor.empty()) params.emplace_back("since", cursor);
  const std::string path = route("documents") + query(std::move(params));
  DocumentsAnswer answer;
  QUARNEL_RETURN_IF_ERROR(call(ctx, "GET", path, bearer(access), std::nullopt, answer));
  return answer;
}

base::Result<IntentsAnswer> API::intents(const base::Context& ctx, const std::string& access,
                                         const std::vector<IntentEnvelope>& envelopes) const {
  const std::string path = route("intents");
  IntentsAnswer answer;
  base::Status status =
      call(ctx, "POST", path, bearer(access), IntentsRequestJSON(envelopes), answer);
  if (!status.Ok()) {
    // A server that knows some of the intents under a 404 still answers them.
    const Refused* refused = base::As<Refused>(status.Err());
    IntentsAnswer in404;
    // `refused` is null for an error that is no refusal, so that test must come first. The check
    // for results keeps a plain 404 an error even when its body decodes.
    if (refused != nullptr && refused->status == 404 && decodeInto(refused->body, in404).Ok() &&
        !in404.results.empty()) {
      return in404;
    }
    return status.Err();
  }
  return answer;
}

}  // namespace quarnel::uplink
