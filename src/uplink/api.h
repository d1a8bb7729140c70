// The client of the shop's server API ("/api/bridge/v1/").
//
// An `API` is the server's base address and an HTTP client whose time-out covers the whole of
// each exchange (20 seconds). It never follows a redirect, so the "Authorization" header never
// reaches another host, and it keeps at most 32 MiB of an answer's body (`APIOptions`). It holds
// nothing that changes: copies share the client, and any number of threads may call it at once.
//
// Every exchange sends "Accept: application/json", "Content-Type: application/json" with a
// body, "Authorization" when one is given, and the HTTP client's user agent ("quarnel/" and the
// version). An answer outside 2xx is an error whose payload
// is a `Refused` (refused.h). The route operations (`Pair`, `sync`, ...) build every request
// the server link makes; "Bearer" routes take the access token that a `Session` holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "uplink/messages.h"
#include "uplink/refused.h"

namespace quarnel::http {
class Client;
}

namespace quarnel::uplink {

inline constexpr char kAPIPrefix[] = "/api/bridge/v1/";
// The most of an answer's body that is read; the rest is cut.
inline constexpr std::size_t kMaxAnswerBytes = 32 << 20;

// How an `API` is made; the defaults are the bridge's.
struct APIOptions {
  // The most of an answer's body that is read (tests make it small).
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  // The time limit of each exchange (tests make it short).
  base::Duration timeout = std::chrono::seconds(20);
};

// A 2xx answer: its body (cut at the most that is read) and headers.
struct Answer {
  std::string body;
  http::Headers headers;
  bool cut = false;  // the body was longer; `body` holds its first part
};

// The payload of the error `jobs` gives for an answer longer than the most that is read, so
// that the lease can ask again for fewer jobs, and refuse a single job that is too long.
struct CutJobs {
  std::size_t limit = 0;  // the most of an answer that is read, in bytes
  std::string first_id;   // the first job's id when it stands whole before the cut; or empty
};

// What `sync` gives. When the answer could not be read, `problem` says why and `answer` holds
// only the fiscal members, so that they are still handed on.
struct SyncResult {
  Synced answer;
  base::Status problem;
  base::WallTime date;  // the answer's "Date"; zero when absent or unreadable
  bool object = true;   // false when the body was not a JSON object at all
};

class API {
 public:
  // The base address as text, as pairing stores it in "api.origin".
  const std::string& Base() const { return base_; }

  // One exchange: `path` is appended to the base address; `body` is JSON text.
  base::Result<Answer> callRaw(const base::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view authorization,
                               const std::optional<std::string>& body) const;
  // `callRaw`, then the answer decoded into `target`; failures to decode read "the API's answer
  // to <method> <path> could not be read: <cause>".
  template <typename T>
  base::Status call(const base::Context& ctx, std::string_view method, std::string_view path,
                    std::string_view authorization, const std::optional<std::string>& body,
                    T& target) const {
    QUARNEL_ASSIGN_OR_RETURN(const Answer answer, callRaw(ctx, method, path, authorization, body));
    return decoded(decodeInto(answer.body, target), method, path);
  }
  // `callRaw` without looking at the answer's body (an empty 2xx body is fine).
  base::Status call(const base::Context& ctx, std::string_view method, std::string_view path,
                    std::string_view authorization, const std::optional<std::string>& body) const;

  // The routes. `access` is the current access token of a session.
  base::Result<Paired> Pair(const base::Context& ctx, const std::string& code,
                            const std::string& public_key, const std::string& version,
                            const std::string& platform) const;
  base::Result<SessionAnswer> session(const base::Context& ctx,
                                      const std::string& device_token) const;
  // With the fiscal query when `fiscal_block` is not empty. Fails only as `callRaw` fails.
  base::Result<SyncResult> sync(const base::Context& ctx, const std::string& access,
                                const std::string& fiscal_block, std::int64_t fiscal_number) const;
  base::Result<HeartbeatAnswer> heartbeat(const base::Context& ctx, const std::string& access,
                                          const Heartbeat& beat) const;
  // An answer longer than the most that is read fails with a `CutJobs` payload.
  base::Result<JobsAnswer> jobs(const base::Context& ctx, const std::string& access,
                                std::int64_t limit) const;
  base::Status ack(const base::Context& ctx, const std::string& access, const std::string& job_id,
                   std::int64_t seq) const;
  base::Status nack(const base::Context& ctx, const std::string& access, const std::string& job_id,
                    const std::string& error, bool retryable, bool uncertain) const;
  // "since" only while a cursor is held.
  base::Result<ChangesAnswer> changes(const base::Context& ctx, const std::string& access,
                                      const std::string& cursor) const;
  // "number" only above 0, "since" only when not empty.
  base::Result<DocumentsAnswer> documents(const base::Context& ctx, const std::string& access,
                                          const std::string& cursor,
                                          std::int64_t next_number) const;
  // A 404 whose body reads as an answer with at least one result is that answer.
  base::Result<IntentsAnswer> intents(const base::Context& ctx, const std::string& access,
                                      const std::vector<IntentEnvelope>& envelopes) const;

 private:
  friend base::Result<API> NewAPI(std::string_view origin, APIOptions options);
  API(std::string base, std::shared_ptr<const http::Client> client, std::size_t max_answer_bytes);

  static base::Status decoded(base::Status status, std::string_view method, std::string_view path);

  std::string base_;
  std::shared_ptr<const http::Client> http_;
  std::size_t max_answer_bytes_;
};

// A client for the server at `origin` (normalised as origin.h says); it does not contact the
// server. Fails with "%q is not an http(s) address" and the text as tried.
base::Result<API> NewAPI(std::string_view origin, APIOptions options = {});

// "Bearer " and the token.
std::string bearer(std::string_view access);

}  // namespace quarnel::uplink
