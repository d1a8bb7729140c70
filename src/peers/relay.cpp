// Handing the pages' tickets for a sibling's printers to the sibling that drives them, and
// recording in the spool what became of each.
//
// A hand-over that failed before any of its request went out left the ticket with this
// bridge: it waits in the spool, and prints here when this bridge stands in for the sibling.
// One that failed later may have reached the sibling, which may have taken and printed the
// ticket (a sibling that froze reads the waiting request when it runs again): the ticket is
// then "unanswered", offered again to that sibling alone (which answers the state of a key it
// holds and prints nothing twice) and never printed here.
#include "peers/internal/relay.h"

#include <set>

#include "peers/internal/rows.h"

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
  base::TimePoint heard_since;
};

struct Relay::Plan {
  base::TimePoint now;
  std::map<std::string, Owner, std::less<>> owners{};          // by sibling id
  std::map<std::string, std::string, std::less<>> owner_of{};  // relayable printer → sibling id
  std::vector<std::string> callable{};  // heard and not resting: offered what was handed to them
  std::vector<std::string> skip{};      // tickets refused a while ago
  std::vector<store::Entry> tickets{};
  std::set<std::string, std::less<>> done{};  // siblings this pass offers nothing more
};

// One ticket offered to one sibling.
struct Relay::Offer {
  const base::Context& store_ctx;
  const store::Entry& ticket;
  const Owner& owner;
  const bool unanswered;  // it was handed to that sibling before, which did not answer
  std::string state{};    // what the sibling answered for it
  bool unmarked = false;  // the spool could not record the sending; nothing went out
};

bool Relay::begin() {
  base::MutexLock lock(mu_);
  if (relaying_) return false;
  relaying_ = true;
  return true;
}

bool Relay::running() {
  base::MutexLock lock(mu_);
  return relaying_;
}

void Relay::pass(const base::Context& ctx) {
  // The spool's changes are never cut short; only the hand-overs end with the node.
  const base::Context store_ctx = ctx.Detached();
  Plan plan = this->plan(b_.steady());
  if (!plan.callable.empty() && tickets(store_ctx, plan)) {
    for (const store::Entry& ticket : plan.tickets) {
      if (!offer(ctx, store_ctx, plan, ticket)) break;
    }
  }
  base::MutexLock lock(mu_);
  relaying_ = false;
}

Relay::Plan Relay::plan(base::TimePoint now) {
  Plan plan{.now = now};
  const std::vector<std::string> own =
      b_.config.printers ? b_.config.printers() : std::vector<std::string>{};
  {
    base::MutexLock lock(mu_);
    std::erase_if(refused_, [&](const auto& r) { return r.second <= now; });
    for (const auto& [key, until] : refused_) plan.skip.push_back(key);
  }
  base::MutexLock lock(roster_.mu);
  for (const SibPtr& s : roster_.inOrder()) {
    const SibState& known = roster_.state(s);
    plan.owners[s->id] = {s, known.info.name, known.heard_since};
    if (!isHeard(known, now) || roster_.resting(s->id, now)) continue;
    plan.callable.push_back(s->id);
    // The network printers of a sibling stood in for print here, lent to the printers.
    const bool stood_in = known.standing || known.unreachable;
    for (const Printer& p : known.info.printers) {
      if (p.transport == "tcp" && stood_in) continue;
      if (std::find(own.begin(), own.end(), p.id) != own.end()) continue;
      plan.owner_of[p.id] = s->id;
    }
  }
  return plan;
}

bool Relay::tickets(const base::Context& store_ctx, Plan& plan) {
  // The unanswered tickets first: they are the oldest, and only their sibling can end them.
  auto tickets =
      b_.config.store->UnansweredFor(store_ctx, plan.callable, plan.skip, kTicketsPerPass);
  const auto room = kTicketsPerPass - static_cast<std::int64_t>(tickets.Ok() ? tickets->size() : 0);
  if (tickets.Ok() && !plan.owner_of.empty() && room > 0) {
    std::vector<std::string> printers;
    for (const auto& [printer, id] : plan.owner_of) printers.push_back(printer);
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
  plan.tickets = std::move(*tickets);
  return true;
}

bool Relay::offer(const base::Context& ctx, const base::Context& store_ctx, Plan& plan,
                  const store::Entry& ticket) {
  if (ctx.Done()) return false;
  const Owner* owner = ownerOf(plan, ticket);
  if (owner == nullptr) return true;
  // Printed here meanwhile, or taken by a queue that drives it now: not this pass's.
  if (!b_.config.store->ClaimForward(store_ctx, ticket.key).Ok()) return true;
  Offer o{store_ctx, ticket, *owner, ticket.state == store::State::kUnanswered};
  const base::Status outcome = send(ctx, o);
  if (outcome.Ok()) {
    handed(o);
  } else if (const Refusal* r = base::As<Refusal>(outcome.Err()); r != nullptr) {
    refused(o, plan, *r);
  } else if (o.unmarked) {
    b_.log.Error(
        "a page's ticket could not be handed to its printer's bridge, as the spool could not "
        "record it",
        {{"error", outcome.Err()}});
    putBack(o, "the spool could not record the hand-over: " + outcome.Err().Text());
  } else {
    unreached(o, plan, outcome.Err());
  }
  return true;
}

const Relay::Owner* Relay::ownerOf(const Plan& plan, const store::Entry& ticket) {
  // An unanswered ticket goes to the sibling it was handed to, whoever lists its printer.
  std::string sibling_id = ticket.forwarded_to;
  if (ticket.state != store::State::kUnanswered) {
    const auto to = plan.owner_of.find(ticket.printer_id);
    if (to == plan.owner_of.end()) return nullptr;
    sibling_id = to->second;
  }
  if (plan.done.contains(sibling_id)) return nullptr;
  {
    base::MutexLock lock(mu_);
    if (refused_.contains(ticket.key)) return nullptr;
  }
  return &plan.owners.at(sibling_id);
}

base::Status Relay::send(const base::Context& ctx, Offer& o) {
  return calls_.call(
      ctx.WithTimeout(kHandOverWithin), o.owner.sib, "POST", "/peer/v1/print",
      printRequestBody(pageKeyOf(o.ticket.key), o.ticket.printer_id, o.ticket.bytes),
      [&](std::string_view body) -> base::Status {
        QUARNEL_ASSIGN_OR_RETURN(o.state, readPrintAnswer(body));
        return base::OkStatus();
      },
      // Recorded before the first byte goes out, so that a start-up after a stop mid-way finds
      // the ticket unanswered.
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

void Relay::refused(Offer& o, Plan& plan, const Refusal& r) {
  roster_.answered(o.owner.sib);
  const std::string reason = refusalReason(r);
  putBack(o, reason);
  base::Duration wait = r.retry_after;
  if (wait == base::Duration(0)) {
    wait = r.code == "unknown_printer" && plan.now - o.owner.heard_since < kNewlyHeard
               ? kUnknownPrinterWait
               : kRefusedWait;
  }
  {
    base::MutexLock lock(mu_);
    refused_[o.ticket.key] = plan.now + wait;
  }
  if (r.status == 429) plan.done.insert(o.owner.sib->id);
  b_.log.Warn(
      "a sibling would not take a page's ticket for its printer; it waits here and is offered "
      "again",
      {{"sibling", o.owner.name}, {"printer", o.ticket.printer_id}, {"reason", reason}});
}

void Relay::unreached(Offer& o, Plan& plan, const base::Error& err) {
  roster_.failed(o.owner.sib);
  if (!o.unanswered && base::As<NoAnswer>(err) != nullptr) {
    keepUnanswered(o.store_ctx, o.ticket.key);
    b_.log.Warn(
        "a page's ticket was handed to its printer's own bridge, which did not answer; it is "
        "offered to it again and not printed here",
        {{"sibling", o.owner.name}, {"printer", o.ticket.printer_id}, {"error", err}});
  } else {
    putBack(o, "its printer's own bridge could not be reached: " + err.Text());
  }
  plan.done.insert(o.owner.sib->id);
  roster_.rest(o.owner.sib->id);
}

void Relay::putBack(const Offer& o, const std::string& reason) {
  if (o.unanswered) {
    keepUnanswered(o.store_ctx, o.ticket.key);
  } else {
    unforward(o.store_ctx, o.ticket.key, reason);
  }
}

void Relay::unforward(const base::Context& ctx, std::string_view key, const std::string& reason) {
  const base::Status back = b_.config.store->Unforward(ctx, key, reason);
  // The entry stays "forwarding" until the bridge's next start puts it back into the spool.
  if (!back.Ok())
    b_.log.Error("a page's ticket could not be put back to wait", {{"error", back.Err()}});
}

void Relay::keepUnanswered(const base::Context& ctx, std::string_view key) {
  const base::Status kept = b_.config.store->Unanswered(ctx, key, kNoAnswerDetail);
  // The entry stays "forwarding" with its sibling; the bridge's next start finds it unanswered.
  if (!kept.Ok()) {
    b_.log.Error("a page's ticket could not be put back to wait for its printer's bridge",
                 {{"error", kept.Err()}});
  }
}

}  // namespace quarnel::peers
