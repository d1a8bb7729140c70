// Calling a sibling: the dial loop over its addresses, and one JSON exchange.
#include "peers/internal/call.h"

#include <charconv>

#include "base/json_read.h"
#include "peers/internal/calls.h"

namespace quarnel::peers {

namespace {

constexpr std::int64_t kMostRetryAfter = 300;
constexpr base::Duration kDialTimeout = std::chrono::seconds(3);

base::Duration retryAfterOf(const std::string& header) {
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  if (header.empty() || ec != std::errc() || end != header.data() + header.size() || seconds <= 0) {
    return base::Duration(0);
  }
  return std::chrono::seconds(std::min(seconds, kMostRetryAfter));
}

base::Error refusalOf(const PeerAnswer& answer) {
  Refusal r;
  r.status = answer.status;
  if (auto parsed = base::ParseJson(answer.body); parsed.Ok() && parsed->is_object()) {
    const auto& o = parsed->as_object();
    const boost::json::value* code = o.if_contains("error");
    const boost::json::value* message = o.if_contains("message");
    if (code != nullptr && code->is_string() && message != nullptr && message->is_string()) {
      r.code = std::string(code->as_string());
      r.message = std::string(message->as_string());
    }
    const boost::json::value* held = o.if_contains("held");
    r.not_held = held != nullptr && held->is_bool() && !held->as_bool();
  }
  r.retry_after = retryAfterOf(answer.retry_after);
  std::string text =
      "the sibling answered " + std::to_string(r.status) + " " + r.code + ": " + r.message;
  return base::Error::WithPayload(std::move(text), std::move(r));
}

}  // namespace

base::Result<std::unique_ptr<PeerConnection>> Calls::dial(const base::Context& ctx,
                                                          const SibPtr& s) {
  std::vector<Target> to;
  {
    base::MutexLock lock(roster_.mu);
    to = targetsOf(roster_.state(s));
  }
  if (to.empty()) return base::Error("no address is known for this sibling");
  std::optional<base::Error> last;
  for (const Target& t : to) {
    auto conn = s->client->Dial(ctx, t.host, t.port, kDialTimeout);
    if (conn.Ok()) {
      base::MutexLock lock(roster_.mu);
      roster_.state(s).dialed = t.host;
      return conn;
    }
    last = conn.Err();
    if (ctx.Done()) break;
  }
  return *last;
}

base::Status Calls::call(const base::Context& parent, const SibPtr& s, std::string_view method,
                         std::string_view path, const std::optional<std::string>& body,
                         const std::function<base::Status(std::string_view)>& read,
                         const std::function<base::Status()>& sending) {
  const base::Context ctx = parent.WithTimeout(s->client->Limits().call);
  bool told = false;  // `sending` was asked
  bool sent = false;  // some of the request went out, on this connection or an earlier one
  auto exchange = [&](PeerConnection& conn) -> base::Result<PeerAnswer> {
    if (!told) {
      told = true;
      if (sending) QUARNEL_RETURN_IF_ERROR(sending());
    }
    base::Result<PeerAnswer> got = Client::Exchange(ctx, conn, method, path, body);
    const ExchangeFailure* failure = got.Ok() ? nullptr : base::As<ExchangeFailure>(got.Err());
    if (got.Ok() || failure == nullptr || failure->sent) sent = true;
    return got;
  };
  // What a failure after some of the request went out is: the sibling may have acted on it.
  auto unanswered = [&](const base::Error& err) -> base::Status {
    if (!sent) return err;
    return base::Error::WithPayload(err.Text(), NoAnswer{}, err);
  };
  std::unique_ptr<PeerConnection> conn = s->client->TakeIdle();
  std::optional<base::Result<PeerAnswer>> answer;
  // What became of a request that went out on a kept connection before it was dialled afresh.
  std::optional<base::Error> kept_unanswered;
  if (conn != nullptr) {
    answer = exchange(*conn);
    // A kept connection that the sibling closed after it was looked at: dial afresh. The
    // sibling takes a request it already took as the same one.
    if (!answer->Ok()) {
      const ExchangeFailure* failure = base::As<ExchangeFailure>(answer->Err());
      if (failure != nullptr && failure->before_answer && !ctx.Done()) {
        if (failure->sent) kept_unanswered = answer->Err();
        answer.reset();
      }
    }
  }
  if (!answer) {
    // The request that went out on the kept connection is what a failure from here is: the
    // new connection only failed to send it again.
    const auto after_kept = [&](const base::Error& err, std::string_view then) {
      if (!kept_unanswered) return err;
      return base::Wrap(err, kept_unanswered->Text() + ", and " + std::string(then));
    };
    auto dialed = dial(ctx, s);
    if (!dialed.Ok()) {
      return unanswered(after_kept(dialed.Err(), "a new connection could not be made"));
    }
    conn = std::move(*dialed);
    answer = exchange(*conn);
    if (!answer->Ok()) {
      const base::Status failed =
          unanswered(after_kept(answer->Err(), "it was sent again on a new connection"));
      // Turned away at its first exchange by a sibling that never answered this bridge: its
      // list does not name this bridge yet (call.h).
      const ExchangeFailure* failure = base::As<ExchangeFailure>(answer->Err());
      if (failure == nullptr || !failure->turned_away || s->client->EverAnswered()) return failed;
      return base::Error::WithPayload(failed.Err().Text(), NotYetKnown{}, failed.Err());
    }
  }
  if (!answer->Ok()) return unanswered(answer->Err());
  s->client->MarkAnswered();
  if ((*answer)->keep_alive) s->client->Keep(std::move(conn));
  const PeerAnswer& got = **answer;
  if (got.status < 200 || got.status > 299) return refusalOf(got);
  if (!read) return base::OkStatus();
  if (base::Status taken = read(got.body); !taken.Ok()) {
    // A success that cannot be read tells nothing of what the sibling did with the request.
    return unanswered(base::Wrap(taken.Err(), "the sibling's answer to " + std::string(method) +
                                                  " " + std::string(path) + " cannot be read"));
  }
  return base::OkStatus();
}

}  // namespace quarnel::peers
