// Handing the pages' tickets for a sibling's printers to the sibling that drives them, and
// recording in the spool what became of each.
//
// A hand-over that failed before any of its request went out left the ticket with this
// bridge: it waits in the spool, and prints here when this bridge stands in for the sibling.
// One that failed later may have reached the sibling, which may have taken and printed the
// ticket (a sibling that froze reads the waiting request when it runs again): the ticket then
// stays "forwarding" with that sibling named, without an answer, offered again to that sibling
// alone and never printed here. Its peer port answers the state of a key it holds before any
// check, and marks a refusal after that look "held": false: such a refusal proves that it does
// not hold the ticket, which then waits here as any other; any other refusal keeps it with the
// sibling. A sibling that leaves the shop's list never answers: its tickets end "uncertain".
//
// The spool keeps a hand-over under way in the same form as one without an answer. The relay
// is the one writer of both while the node runs, and reads a sibling's only while none of its
// own to that sibling is under way: one pass at a time serves a sibling, and lists all of that
// sibling's tickets before its first hand-over to it; passes list one at a time; and the
// tickets of siblings that left are ended while no pass lists, but those of a sibling that a
// pass serves, which end once it no longer does. So a hand-over that waits on one sibling holds
// up none to another, also of tickets taken after it began: the next pass serves the others.
// Their listings read none of the tickets the waiting one offers ("forwarding" with its sibling
// named, or not yet named but no longer "spooled"), and a spooled ticket that two passes list
// (its printer changed hands between them) is claimed by one of them alone.
#include "peers/internal/relay.h"

#include <algorithm>

#include "peers/internal/rows.h"
#include "peers/internal/tasks.h"

namespace quarnel::peers {

namespace {

constexpr std::int64_t kTicketsPerPass = 20;
constexpr base::Duration kHandOverWithin = std::chrono::seconds(15);
// A sibling heard again only lately may not have its printer list from the server yet.
constexpr base::Duration kNewlyHeard = std::chrono::seconds(30);
constexpr base::Duration kUnknownPrinterWait = std::chrono::seconds(5);
constexpr base::Duration kRefusedWait = std::chrono::seconds(60);
constexpr std::string_view kLocalPrefix = "local:";
constexpr std::string_view kNoAnswerDetail =
    "handed to its printer's own bridge, which did not answer; it is offered to it again and "
    "not printed here, since that bridge may have printed it";
constexpr std::string_view kStillInDoubt =
    "; it was handed to that bridge before without an answer, so it is offered to it again and "
    "not printed here";

// The state the sibling's spool shows for a ticket it took, as this spool records it.
std::string handedState(const std::string& answered) {
  for (std::string_view known : {"printed", "spooled", "printing", "uncertain"}) {
    if (answered == known) return answered;
  }
  return "spooled";
}

// The page's own key of a spool key.
std::string_view pageKeyOf(std::string_view key) {
  return key.starts_with(kLocalPrefix) ? key.substr(kLocalPrefix.size()) : key;
}

std::string refusalReason(const Refusal& r) {
  std::string reason = "the printer's own bridge would not take it: " + r.code;
  if (!r.message.empty()) reason += ": " + r.message;
  return reason;
}

}  // namespace

// A sibling as the pass found it.
struct Relay::Owner {
  SibPtr sib;
  std::string name;
  base::SteadyTime heard_since;
};

struct Relay::Plan {
  std::map<std::string, Owner, std::less<>> owners{};          // by sibling id
  std::map<std::string, std::string, std::less<>> owner_of{};  // relayable printer → sibling id
  std::vector<std::string> callable{};  // heard and not resting, in list order
  std::vector<std::string> skip{};      // tickets refused a while ago
};

// One sibling's part of a pass: its tickets, offered in turn by a worker of its own.
struct Relay::Share {
  const Owner& owner;
  std::vector<store::Entry> tickets{};
};

// One ticket offered to one sibling.
struct Relay::Offer {
  const base::Context& store_ctx;
  const store::Entry& ticket;
  const Owner& owner;
  const bool unanswered;  // it was handed to that sibling before, which did not answer
  std::string state{};    // what the sibling answered for it
  bool unmarked = false;  // the spool could not record the sending; nothing went out
  // When the hand-over's call began (steady time).
  base::SteadyTime began{};
};

bool Relay::begin() {
  base::MutexLock lock(mu_);
  if (relaying_) return false;
  relaying_ = true;
  return true;
}

bool Relay::running() {
  base::MutexLock lock(mu_);
  return relaying_ || !serving_.empty();
}

void Relay::pass(const base::Context& ctx) {
  // The spool's changes are never cut short; only the hand-overs end with the node.
  const base::Context store_ctx = ctx.Detached();
  const Plan plan = this->plan(b_.steady());
  std::vector<Share> shares;
  const bool listed = !plan.callable.empty() && this->shares(store_ctx, plan, shares);
  // Listed: the next pass may list the siblings this one does not serve.
  finish(store_ctx);
  std::vector<std::string> idle = plan.callable;
  Tasks workers;
  if (listed) {
    idle.clear();
    for (const Share& share : shares) {
      if (share.tickets.empty()) {
        idle.push_back(share.owner.sib->id);
        continue;
      }
      workers.Start([&] {
        offerAll(ctx, store_ctx, share);
        release(store_ctx, {share.owner.sib->id});
      });
    }
  }
  release(store_ctx, idle);
  workers.WaitAll();
}

void Relay::listed(std::vector<std::string> ids) {
  {
    base::MutexLock lock(mu_);
    listed_ = std::move(ids);
    left_due_ = true;
    if (relaying_) return;  // that pass ends them
    relaying_ = true;
  }
  finish(base::Context::Background());
}

void Relay::finish(const base::Context& store_ctx) {
  for (;;) {
    std::vector<std::string> kept;
    {
      base::MutexLock lock(mu_);
      if (!left_due_) {
        relaying_ = false;
        return;
      }
      left_due_ = false;
      kept = listed_;
      // A hand-over to a sibling that a pass serves may be under way: its tickets wait for
      // that pass.
      spared_.clear();
      for (const std::string& id : serving_) {
        if (std::find(listed_.begin(), listed_.end(), id) != listed_.end()) continue;
        spared_.insert(id);
        kept.push_back(id);
      }
    }
    endLeft(store_ctx, kept);
  }
}

void Relay::release(const base::Context& store_ctx, const std::vector<std::string>& ids) {
  {
    base::MutexLock lock(mu_);
    for (const std::string& id : ids) {
      serving_.erase(id);
      if (spared_.erase(id) > 0) left_due_ = true;
    }
    if (!left_due_ || relaying_) return;  // a pass that lists ends them
    relaying_ = true;
  }
  finish(store_ctx);
}

void Relay::endLeft(const base::Context& store_ctx, const std::vector<std::string>& kept) {
  auto ended = b_.config.store->EndUnanswered(store_ctx, kept);
  if (!ended.Ok()) {
    b_.log.Error(
        "the pages' tickets handed to a sibling that left the shop's list could not be ended; "
        "they wait for it",
        {{"error", ended.Err()}});
    return;
  }
  for (const store::Entry& e : *ended) {
    b_.log.Warn(
        "a page's ticket handed to a sibling that did not answer has ended uncertain: that "
        "sibling has left the shop's list, and it may have printed the ticket",
        {{"sibling", e.forwarded_to}, {"printer", e.printer_id}});
  }
}

Relay::Plan Relay::plan(base::SteadyTime now) {
  Plan plan;
  const std::vector<std::string> own =
      b_.config.printers ? b_.config.printers() : std::vector<std::string>{};
  {
    base::MutexLock lock(roster_.mu);
    for (const SibPtr& s : roster_.inOrder()) {
      const SibState& known = roster_.state(s);
      plan.owners.emplace(s->id, Owner{s, known.info.name, known.heard_since});
      if (!isHeard(known, now) || roster_.resting(s->id, now)) continue;
      plan.callable.push_back(s->id);
      // The network printers of a sibling stood in for print here, lent to the printers.
      const bool stood_in = standsIn(known);
      for (const Printer& p : known.info.printers) {
        if (p.transport == "tcp" && stood_in) continue;
        if (std::find(own.begin(), own.end(), p.id) != own.end()) continue;
        plan.owner_of[p.id] = s->id;
      }
    }
  }
  // A sibling that another pass serves is left to it, and its printers' tickets with it. The
  // tickets refused a while ago are read under the same lock: a pass frees its sibling only
  // after it has recorded its refusals, so a sibling taken here comes with all of them.
  base::MutexLock lock(mu_);
  std::erase_if(plan.callable,
                [&](const std::string& id) REQUIRES(mu_) { return serving_.contains(id); });
  serving_.insert(plan.callable.begin(), plan.callable.end());
  std::erase_if(refused_, [&](const auto& r) { return r.second <= now; });
  for (const auto& [key, until] : refused_) plan.skip.push_back(key);
  return plan;
}

bool Relay::shares(const base::Context& store_ctx, const Plan& plan, std::vector<Share>& shares) {
  const auto siblings = static_cast<std::int64_t>(plan.callable.size());
  for (std::int64_t i = 0; i < siblings; ++i) {
    const std::string& id = plan.callable[i];
    // The pass's places, split evenly among the siblings it offers to.
    const std::int64_t places =
        kTicketsPerPass / siblings + (i < kTicketsPerPass % siblings ? 1 : 0);
    // Those without an answer first: they are the oldest, and only their sibling can end them.
    auto tickets = b_.config.store->UnansweredFor(store_ctx, {id}, plan.skip, places);
    std::vector<std::string> printers;
    for (const auto& [printer, owner] : plan.owner_of) {
      if (owner == id) printers.push_back(printer);
    }
    const auto room = places - static_cast<std::int64_t>(tickets.Ok() ? tickets->size() : 0);
    if (tickets.Ok() && !printers.empty() && room > 0) {
      auto spooled = b_.config.store->LocalFor(store_ctx, printers, plan.skip, room);
      if (spooled.Ok()) {
        tickets->insert(tickets->end(), spooled->begin(), spooled->end());
      } else {
        tickets = spooled.Err();
      }
    }
    if (!tickets.Ok()) {
      once_.sayOnce("relay", "the pages' tickets for a sibling's printers could not be read",
                    {{"error", tickets.Err()}});
      return false;
    }
    shares.push_back({plan.owners.at(id), std::move(*tickets)});
  }
  return true;
}

void Relay::offerAll(const base::Context& ctx, const base::Context& store_ctx, const Share& share) {
  for (const store::Entry& ticket : share.tickets) {
    if (ctx.Done() || !offer(ctx, store_ctx, share.owner, ticket)) return;
  }
}

bool Relay::offer(const base::Context& ctx, const base::Context& store_ctx, const Owner& owner,
                  const store::Entry& ticket) {
  // Listed "forwarding" with its sibling while no hand-over of this relay was under way.
  const bool unanswered = ticket.state == store::State::kForwarding;
  // Printed here meanwhile, or taken by a queue that drives it now: not this pass's.
  if (!unanswered && !b_.config.store->ClaimForward(store_ctx, ticket.key).Ok()) return true;
  Offer o{store_ctx, ticket, owner, unanswered};
  const base::Status outcome = send(ctx, o);
  if (outcome.Ok()) {
    handed(o);
    return true;
  }
  if (const Refusal* r = base::As<Refusal>(outcome.Err()); r != nullptr) {
    return refused(o, *r);
  }
  if (o.unmarked) {
    b_.log.Error(
        "a page's ticket could not be handed to its printer's bridge, as the spool could not "
        "record it",
        {{"error", outcome.Err()}});
    putBack(o, "the spool could not record the hand-over: " + outcome.Err().Text());
    return true;
  }
  unreached(o, outcome.Err());
  return false;
}

base::Status Relay::send(const base::Context& ctx, Offer& o) {
  o.began = b_.steady();
  return calls_.call(
      ctx.WithTimeout(kHandOverWithin), o.owner.sib, "POST", "/peer/v1/print",
      printRequestBody(pageKeyOf(o.ticket.key), o.ticket.printer_id, o.ticket.bytes),
      [&](std::string_view body) -> base::Status {
        QUARNEL_ASSIGN_OR_RETURN(o.state, readPrintAnswer(body));
        return base::OkStatus();
      },
      // Recorded before the first byte goes out, so that a start-up after a stop mid-way finds
      // the ticket with its sibling.
      [&]() -> base::Status {
        base::Status marked =
            b_.config.store->SendingTo(o.store_ctx, o.ticket.key, o.owner.sib->id);
        o.unmarked = !marked.Ok();
        return marked;
      });
}

void Relay::handed(const Offer& o) {
  // Every answer, a refusal too, is the sibling heard and its calls working.
  roster_.answered(o.owner.sib);
  const std::string state = handedState(o.state);
  const base::Status recorded =
      b_.config.store->Forwarded(o.store_ctx, o.ticket.key, o.owner.sib->id, state);
  if (!recorded.Ok()) {
    b_.log.Error(
        "a page's ticket was handed to its printer's bridge, and that could not be recorded; it "
        "may be handed over again, which prints nothing twice",
        {{"error", recorded.Err()}});
    return;
  }
  b_.log.Info("a page's ticket was handed to its printer's own bridge",
              {{"sibling", o.owner.name}, {"printer", o.ticket.printer_id}, {"state", state}});
}

bool Relay::refused(Offer& o, const Refusal& r) {
  // The waits count from the answer, not from the pass's start: the pass may have spent
  // seconds on this sibling's other tickets, or on this call, before it came.
  const base::SteadyTime now = b_.steady();
  roster_.answered(o.owner.sib);
  const std::string reason = refusalReason(r);
  // Only the sibling's own word that it holds no such ticket ends the doubt. Every earlier
  // build refuses without it: the last of them looks the key up first as well, older ones
  // check the printer first and refuse a ticket they hold for a printer they no longer list.
  const bool kept = o.unanswered && !r.not_held;
  if (kept) {
    keepUnanswered(o.store_ctx, o.ticket.key, reason + std::string(kStillInDoubt));
  } else {
    unforward(o.store_ctx, o.ticket, reason);
  }
  base::Duration wait = r.retry_after;
  if (wait == base::Duration(0)) {
    wait = r.code == "unknown_printer" && now - o.owner.heard_since < kNewlyHeard
               ? kUnknownPrinterWait
               : kRefusedWait;
  }
  {
    base::MutexLock lock(mu_);
    refused_[o.ticket.key] = now + wait;
  }
  const std::initializer_list<base::Attr> attrs = {
      {"sibling", o.owner.name}, {"printer", o.ticket.printer_id}, {"reason", reason}};
  if (kept) {
    b_.log.Warn(
        "a sibling would not take a page's ticket handed to it before without an answer, which "
        "it may hold; the ticket stays with that sibling, offered to it alone again and not "
        "printed here, until it answers with the ticket's state, says that it does not hold "
        "it, or leaves the shop's list",
        attrs);
  } else {
    b_.log.Warn(
        "a sibling would not take a page's ticket for its printer; it waits here and is offered "
        "again",
        attrs);
  }
  // A full queue there: its other tickets wait for the next pass.
  return r.status != 429;
}

void Relay::unreached(Offer& o, const base::Error& err) {
  roster_.failed(o.owner.sib, o.began, &err);
  if (!o.unanswered && base::As<NoAnswer>(err) != nullptr) {
    keepUnanswered(o.store_ctx, o.ticket.key, kNoAnswerDetail);
    b_.log.Warn(
        "a page's ticket was handed to its printer's own bridge, which did not answer; it is "
        "offered to it again and not printed here",
        {{"sibling", o.owner.name}, {"printer", o.ticket.printer_id}, {"error", err}});
  } else {
    putBack(o, "its printer's own bridge could not be reached: " + err.Text());
  }
  roster_.rest(o.owner.sib->id);
}

void Relay::putBack(const Offer& o, const std::string& reason) {
  if (o.unanswered) {
    keepUnanswered(o.store_ctx, o.ticket.key, kNoAnswerDetail);
  } else {
    unforward(o.store_ctx, o.ticket, reason);
  }
}

void Relay::unforward(const base::Context& ctx, const store::Entry& ticket,
                      const std::string& reason) {
  const base::Status back = b_.config.store->Unforward(ctx, ticket.key, reason);
  // The entry stays "forwarding": with its sibling named, it is offered to that sibling alone
  // as one without an answer; without, the bridge's next start puts it back into the spool.
  if (!back.Ok()) {
    b_.log.Error("a page's ticket could not be put back to wait", {{"error", back.Err()}});
    return;
  }
  // Whoever puts work into the spool wakes its printer, which may print here now (its own, or
  // one lent): else the ticket waits for the printer's next check.
  if (b_.config.wake) b_.config.wake(ticket.printer_id);
}

void Relay::keepUnanswered(const base::Context& ctx, std::string_view key,
                           std::string_view detail) {
  const base::Status kept = b_.config.store->Unanswered(ctx, key, detail);
  // The entry stays "forwarding" with its sibling all the same, as the next pass finds it.
  if (!kept.Ok()) {
    b_.log.Error("a page's ticket could not be put back to wait for its printer's bridge",
                 {{"error", kept.Err()}});
  }
}

}  // namespace quarnel::peers
