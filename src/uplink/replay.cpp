// The replay of offline intents to the server's intents route: batches of bounded weight,
// settling each intent with the server's answer, narrowing a refused batch down to the one
// intent the server cannot take, and backing off while it takes none.
#include "uplink/internal/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "uplink/internal/replay_parts.h"

namespace quarnel::uplink {
namespace {

using store::Intent;

constexpr std::int64_t kBatchIntents = 50;
constexpr int kBatchesPerRound = 10;
constexpr std::size_t kBatchWeight = 256 << 10;
constexpr std::size_t kIntentOverhead = 512;
constexpr int kStrikesLimit = 3;
constexpr base::Duration kFirstReplayWait = std::chrono::seconds(10);
constexpr base::Duration kMaxReplayWait = std::chrono::seconds(900);
constexpr char kUnreadable[] = "unreadable_by_server";

bool isReceipt(const Intent& intent) { return intent.kind == store::kReceiptIssued; }

std::size_t weight(const Intent& intent) { return intent.payload.size() + kIntentOverhead; }

// The statuses after which a batch is sent again in smaller parts.
bool splittable(const Refused& refused) {
  return refused.status == 422 || refused.status == 413 || refused.status >= 500;
}

// The mark on the error of a part whose sending ended without a refusal of the server's: it
// could not be reached (an outage that began after the batch's answer), its answer could not be
// read, or the sending could not begin here.
struct NoAnswer {};

base::Error noAnswer(const base::Error& err) {
  return base::Error::WithPayload(err.Text(), NoAnswer{}, err);
}

std::vector<std::string> keysOf(const std::vector<Intent>& intents) {
  std::vector<std::string> keys;
  keys.reserve(intents.size());
  for (const auto& intent : intents) keys.push_back(intent.key);
  return keys;
}

// The server's reason, with its error code in front unless the reason already starts with it.
std::string reasonOf(const IntentResult& result) {
  if (result.error.empty() || result.reason.substr(0, result.error.size()) == result.error) {
    return result.reason;
  }
  if (result.reason.empty()) return result.error;
  return result.error + ": " + result.reason;
}

IntentEnvelope envelopeOf(const Intent& intent) {
  IntentEnvelope e;
  e.idempotency_key = intent.key;
  e.kind = intent.kind;
  e.order_id = intent.order_id;
  e.after_intent = intent.after_intent;
  e.offline_printed = intent.offline_printed;
  e.device_clock = intent.device_clock;
  e.server_clock_seen = intent.server_clock;
  e.staff_user_id = intent.staff_user_id;
  e.payload.assign(intent.payload.begin(), intent.payload.end());
  return e;
}

}  // namespace

std::vector<std::vector<Intent>> intentGroups(const std::vector<Intent>& intents) {
  std::vector<std::vector<Intent>> groups;
  for (const auto& intent : intents) {
    const bool follows =
        !groups.empty() && isReceipt(intent) && intent.after_intent == groups.back().front().key;
    if (!follows) groups.emplace_back();
    groups.back().push_back(intent);
  }
  return groups;
}

std::vector<Intent> byWeight(const std::vector<Intent>& intents) {
  std::vector<Intent> batch;
  std::size_t sum = 0;
  for (auto& group : intentGroups(intents)) {
    for (const auto& intent : group) sum += weight(intent);
    if (sum > kBatchWeight && !batch.empty()) break;
    batch.insert(batch.end(), group.begin(), group.end());
  }
  return batch;
}

base::Status Replay::Run(const base::Context& ctx) {
  // Only what this round's replay hears counts when its suspect is judged.
  intents_taken_ = false;
  suspect_.clear();
  if (hooks_.offline == nullptr || steady_() < replay_after_) return {};
  OfflineStore& offline = *hooks_.offline;
  QUARNEL_ASSIGN_OR_RETURN(const bool own_waiting,
                           replayFrom(ctx, [&](const base::Context& keep, std::int64_t n) {
                             return offline.PendingIntents(keep, identity_.bridge_id, n);
                           }));
  // A sibling's copies go only once this bridge's own intents are all out of the way.
  if (own_waiting || hooks_.peers == nullptr) return {};
  return replayFrom(
             ctx,
             [&](const base::Context& keep, std::int64_t n) -> base::Result<store::PendingBatch> {
               QUARNEL_ASSIGN_OR_RETURN(std::vector<std::string> origins,
                                        offline.CopyOrigins(keep));
               std::erase_if(origins, [&](const std::string& origin) {
                 return !hooks_.peers->Replayable(origin);
               });
               if (origins.empty()) return store::PendingBatch();
               return offline.PendingCopies(keep, origins, n);
             })
      .AsStatus();
}

base::Result<bool> Replay::replayFrom(const base::Context& ctx, const IntentSource& source) {
  // A stop in the middle of a send still puts back or settles what was begun.
  const base::Context keep = ctx.Detached();
  bool progressed = false;
  for (int sent = 1;; ++sent) {
    QUARNEL_ASSIGN_OR_RETURN(const store::PendingBatch fetched, source(keep, kBatchIntents));
    const std::vector<Intent> batch = byWeight(fetched.intents);
    if (batch.empty()) return false;
    // The store's batch may be short for intents it held back; its word says whether more wait.
    const bool more = fetched.more || batch.size() < fetched.intents.size();

    base::Result<IntentsAnswer> answer = sendIntents(ctx, keep, batch);
    if (answer.Ok()) {
      intents_unknown_ = false;
      const Settled settled = settle(keep, batch, *answer);
      if (settled.recorded > 0) replay_wait_ = base::Duration(0);
      progressed = progressed || settled.recorded > 0 || settled.deferred > 0;
      QUARNEL_RETURN_IF_ERROR(settled.status);
    } else {
      const Refused* refused = base::As<Refused>(answer.Err());
      if (refused == nullptr) return answer.Err();
      if (refused->status == 404) {
        if (!intents_unknown_) {
          intents_unknown_ = true;
          log_.Info("the server does not take offline actions yet; they wait on this PC",
                    {{"waiting", static_cast<std::uint64_t>(batch.size())}});
        }
        return true;
      }
      if (!splittable(*refused)) return answer.Err();
      if (base::Status parts = sendInParts(ctx, keep, batch, progressed); !parts.Ok()) {
        // Parts that got no answer are no refusal of the batch: the round tells of the outage
        // at WARN. The replay backs off all the same, since the rest of the round may succeed.
        backOff(base::As<NoAnswer>(parts.Err()) == nullptr);
        return parts.Err();
      }
    }
    if (!more) return false;
    if (sent == kBatchesPerRound) {
      // The next round follows at once while the queue moves.
      if (progressed) nudge_.Notify();
      return true;
    }
  }
}

base::Result<IntentsAnswer> Replay::sendIntents(const base::Context& ctx, const base::Context& keep,
                                                const std::vector<Intent>& batch) {
  std::set<std::string> in_batch;
  for (const auto& intent : batch) in_batch.insert(intent.key);
  std::vector<IntentEnvelope> envelopes;
  envelopes.reserve(batch.size());
  for (const auto& intent : batch) {
    IntentEnvelope e = envelopeOf(intent);
    // A receipt whose order went out earlier names the order the server made of it.
    if (isReceipt(intent) && !intent.after_intent.empty() &&
        in_batch.count(intent.after_intent) == 0) {
      QUARNEL_ASSIGN_OR_RETURN(const std::optional<Intent> parent,
                               hooks_.offline->Intent(keep, intent.after_intent));
      if (parent && parent->state == store::kIntentDone && !parent->result_order_id.empty()) {
        e.order_id = parent->result_order_id;
        e.after_intent.clear();
      }
    }
    envelopes.push_back(std::move(e));
  }
  const std::vector<std::string> keys = keysOf(batch);
  QUARNEL_RETURN_IF_ERROR(hooks_.offline->BeginSending(keep, keys));
  base::Result<IntentsAnswer> answer = calls_.Run(ctx, [&](const std::string& access) {
    return calls_.Server().intents(ctx, access, envelopes);
  });
  if (!answer.Ok()) {
    requeue(keep, keys);
    return answer.Err();
  }
  intents_taken_ = true;
  return answer;
}

base::Status Replay::sendInParts(const base::Context& ctx, const base::Context& keep,
                                 const std::vector<Intent>& batch, bool& progressed) {
  std::vector<std::vector<Intent>> parts = intentGroups(batch);
  if (parts.size() == 1 && parts.front().size() > 1) {
    std::vector<std::vector<Intent>> singles;
    for (const auto& intent : parts.front()) singles.push_back({intent});
    parts = std::move(singles);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const base::Status sent = sendPart(ctx, keep, parts[i], progressed);
    if (sent.Ok()) continue;
    // An intent that failed alone is compared with the next part, unless the server already
    // answered another intents request: only an answer to another intent tells whether the
    // server fails for this intent's sake or for all of them.
    if (!suspect_.empty() && !intents_taken_ && i + 1 < parts.size()) {
      const std::string suspect = suspect_;
      (void)sendPart(ctx, keep, parts[i + 1], progressed);
      suspect_ = suspect;
    }
    return sent;
  }
  unreadable_said_ = false;
  return {};
}

base::Status Replay::sendPart(const base::Context& ctx, const base::Context& keep,
                              const std::vector<Intent>& part, bool& progressed) {
  base::Result<IntentsAnswer> answer = sendIntents(ctx, keep, part);
  if (answer.Ok()) {
    const Settled settled = settle(keep, part, *answer);
    progressed = progressed || settled.recorded > 0 || settled.deferred > 0;
    return settled.status;
  }
  const Refused* refused = base::As<Refused>(answer.Err());
  if (refused == nullptr) return noAnswer(answer.Err());
  if (!splittable(*refused)) return answer.Err();
  if (part.size() > 1) {
    for (const auto& intent : part)
      QUARNEL_RETURN_IF_ERROR(sendPart(ctx, keep, {intent}, progressed));
    return {};
  }
  if (refused->status < 500) {
    QUARNEL_RETURN_IF_ERROR(refuseLocally(keep, part.front(), *refused));
    progressed = true;
    return {};
  }
  // It failed alone: judged at the end of the round against what else the server answered.
  suspect_ = part.front().key;
  return answer.Err();
}

Replay::Settled Replay::settle(const base::Context& keep, const std::vector<Intent>& batch,
                               const IntentsAnswer& answer) {
  std::unordered_map<std::string, const IntentResult*> results;
  for (const auto& result : answer.results) results[result.idempotency_key] = &result;

  std::vector<store::IntentOutcome> outcomes;
  std::vector<std::string> deferred;
  std::size_t deferred_receipts = 0;
  std::vector<std::string> unanswered;
  for (const auto& intent : batch) {
    const auto found = results.find(intent.key);
    if (found == results.end() || found->second->outcome.empty()) {
      unanswered.push_back(intent.key);
      continue;
    }
    const IntentResult& result = *found->second;
    const std::string& outcome = result.outcome == "duplicate" && !result.original_outcome.empty()
                                     ? result.original_outcome
                                     : result.outcome;
    // The server did not keep it: whatever its kind, it goes again later. Settling it would
    // lose an order the server asked to have again.
    if (outcome == "retry") {
      deferred.push_back(intent.key);
      if (isReceipt(intent)) ++deferred_receipts;
      continue;
    }
    strikes_.erase(intent.key);
    const std::string reason = reasonOf(result);
    outcomes.push_back({intent.key, outcome, reason, result.order_id, result.order_number});
    if (outcome == "applied") {
      log_.Info(
          "an offline action reached the API",
          {{"kind", intent.kind}, {"order", result.order_id}, {"number", result.order_number}});
    } else if (outcome == "refused" && isReceipt(intent)) {
      log_.Error(
          "the API refused a receipt printed offline; someone must deal with it in the console",
          {{"intent", intent.key}, {"reason", result.reason}});
    } else if (outcome == "refused") {
      log_.Error("the API refused an offline action",
                 {{"kind", intent.kind}, {"reason", result.reason}});
    } else {
      log_.Info("an offline action changed nothing at the API",
                {{"kind", intent.kind}, {"outcome", outcome}, {"reason", result.reason}});
    }
  }

  Settled settled;
  if (!outcomes.empty()) {
    if (base::Status kept = hooks_.offline->SettleIntents(keep, outcomes, answer.server_clock);
        !kept.Ok()) {
      // All of the batch stays "sending" and is taken again; the server knows the keys.
      settled.status =
          base::Wrap(kept.Err(),
                     "could not keep what the API answered about offline actions; they are sent "
                     "again");
      return settled;
    }
    settled.recorded = outcomes.size();
  }
  if (!deferred.empty()) {
    if (base::Status kept = hooks_.offline->DeferIntents(keep, deferred); !kept.Ok()) {
      settled.status = base::Wrap(
          kept.Err(),
          "could not put back receipts the API asked to have again; they are sent again");
      return settled;
    }
    settled.deferred = deferred.size();
    if (deferred_receipts > 0) {
      log_.Warn(
          "the API could not keep receipts printed offline just now; they stay on this PC and are "
          "sent again",
          {{"count", static_cast<std::uint64_t>(deferred_receipts)}});
    }
    if (deferred.size() > deferred_receipts) {
      log_.Warn(
          "the API could not take offline actions just now; they stay on this PC and are sent "
          "again",
          {{"count", static_cast<std::uint64_t>(deferred.size() - deferred_receipts)}});
    }
  }
  if (!unanswered.empty()) {
    requeue(keep, unanswered);
    settled.status = base::Error(fmt::format(
        "the API answered a batch of offline actions without answering {} of them; those are "
        "sent again next round",
        unanswered.size()));
  }
  return settled;
}

base::Status Replay::refuseLocally(const base::Context& keep, const Intent& intent,
                                   const Refused& refused) {
  std::string reason = (refused.code.empty() ? std::string(kUnreadable) : refused.code) +
                       ": the API answered " + std::to_string(refused.status);
  if (!refused.message.empty()) reason += ": " + refused.message;
  if (isReceipt(intent)) {
    // A receipt was printed and handed over: only the server itself may refuse it.
    QUARNEL_RETURN_IF_ERROR(hooks_.offline->DeferIntents(keep, {intent.key}));
    strikes_.erase(intent.key);
    log_.Error(
        "the API cannot take a receipt printed offline; it stays on this PC and is offered again "
        "later",
        {{"reason", reason}});
    return {};
  }
  QUARNEL_RETURN_IF_ERROR(
      hooks_.offline->SettleIntents(keep, {{intent.key, "refused", reason, "", ""}}, ""));
  strikes_.erase(intent.key);
  log_.Error("the API will never take an offline action; it is kept as refused",
             {{"kind", intent.kind}, {"reason", reason}});
  return {};
}

void Replay::requeue(const base::Context& keep, const std::vector<std::string>& keys) {
  if (base::Status back = hooks_.offline->RequeueIntents(keep, keys); !back.Ok()) {
    log_.Warn("could not put offline actions back to waiting", {{"error", back.Err()}});
  }
}

void Replay::backOff(bool refused) {
  replay_wait_ = std::clamp(replay_wait_ * 2, kFirstReplayWait, kMaxReplayWait);
  replay_after_ = steady_() + replay_wait_;
  if (!refused || unreadable_said_) return;
  unreadable_said_ = true;
  log_.Error(
      "the API would not take a batch of offline actions; they stay on this PC and are offered "
      "again later, one at a time where needed");
}

void Replay::JudgeSuspect(const base::Context& ctx, bool round_ok) {
  const std::string key = std::exchange(suspect_, std::string());
  // An intent is blamed only when the server answered everything else, other intents
  // requests included: while the intents route fails for all, it fails for no intent's sake.
  if (key.empty() || !round_ok || !intents_taken_ || hooks_.offline == nullptr) return;
  if (++strikes_[key] < kStrikesLimit) return;

  const base::Context keep = ctx.Detached();
  Intent intent;
  intent.key = key;
  intent.kind = "?";
  if (auto read = hooks_.offline->Intent(keep, key); read.Ok() && read->has_value()) {
    intent.kind = (*read)->kind;
  }
  Refused refused;
  refused.status = 500;
  refused.code = kUnreadable;
  refused.message =
      fmt::format("the API failed on this action alone {} times while it answered everything else",
                  kStrikesLimit);
  // On failure the strikes stay, so that the next charge tries again.
  if (base::Status kept = refuseLocally(keep, intent, refused); !kept.Ok()) {
    log_.Error("could not keep an offline action as refused", {{"error", kept.Err()}});
  }
}

}  // namespace quarnel::uplink
