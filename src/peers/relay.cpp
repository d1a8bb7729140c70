// Handing the pages' tickets for a sibling's printers to the sibling that drives them, and
// recording in the spool what became of each.
//
// A hand-over that failed before any of its request went out left the ticket with this
// bridge: it waits in the spool, and prints here when this bridge stands in for the sibling.
// One that failed later may have reached the sibling, which may have taken and printed the
// ticket (a sibling that froze reads the waiting request when it runs again): the ticket is
// then "unanswered", offered again to that sibling alone (which answers the state of a key it
// holds and prints nothing twice) and never printed here.
#include <set>

#include "peers/internal/call.h"
#include "peers/internal/rows.h"
#include "peers/internal/sib.h"

namespace quarnel::peers {

namespace {

constexpr std::int64_t kTicketsPerPass = 20;
constexpr base::Duration kHandOverWithin = std::chrono::seconds(15);
constexpr base::Duration kRest = std::chrono::seconds(2);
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

std::string refusalReason(const Refusal& r) {
  std::string reason = "the printer's own bridge would not take it: " + r.code;
  if (!r.message.empty()) reason += ": " + r.message;
  return reason;
}

}  // namespace

void Node::relay(const base::Context& ctx) {
  // The spool's changes are never cut short; only the hand-overs end with the node.
  const base::Context store_ctx = ctx.Detached();
  [&] {
    const base::TimePoint now = steady_();
    const std::vector<std::string> own =
        config_.printers ? config_.printers() : std::vector<std::string>{};
    struct Owner {
      SibPtr sib;
      std::string name;
      base::TimePoint heard_since;
    };
    std::map<std::string, Owner, std::less<>> owners;         // by sibling id
    std::map<std::string, std::string, std::less<>> owner_of;  // relayable printer → sibling id
    std::vector<std::string> callable;  // heard and not resting: offered what was handed to them
    std::vector<std::string> skip;
    {
      base::MutexLock lock(mu_);
      std::erase_if(refused_, [&](const auto& r) { return r.second <= now; });
      for (const auto& [key, until] : refused_) skip.push_back(key);
      for (const std::string& id : order_) {
        const SibPtr& s = siblings_.at(id);
        owners[id] = {s, s->info.name, s->heard_since};
        const auto rest = resting_.find(id);
        if (!isHeard(*s, now) || (rest != resting_.end() && rest->second > now)) continue;
        callable.push_back(id);
        // The network printers of a sibling stood in for print here, lent to the printers.
        const bool stood_in = s->standing || s->unreachable;
        for (const Printer& p : s->info.printers) {
          if (p.transport == "tcp" && stood_in) continue;
          if (std::find(own.begin(), own.end(), p.id) != own.end()) continue;
          owner_of[p.id] = id;
        }
      }
    }
    if (callable.empty()) return;
    // The unanswered tickets first: they are the oldest, and only their sibling can end them.
    auto tickets = config_.store->UnansweredFor(store_ctx, callable, skip, kTicketsPerPass);
    if (tickets.Ok() && !owner_of.empty() &&
        static_cast<std::int64_t>(tickets->size()) < kTicketsPerPass) {
      std::vector<std::string> printers;
      for (const auto& [printer, id] : owner_of) printers.push_back(printer);
      auto spooled = config_.store->LocalFor(
          store_ctx, printers, skip, kTicketsPerPass - static_cast<std::int64_t>(tickets->size()));
      if (spooled.Ok()) {
        tickets->insert(tickets->end(), spooled->begin(), spooled->end());
      } else {
        tickets = spooled.Err();
      }
    }
    if (!tickets.Ok()) {
      sayOnce("relay", "the pages' tickets for a sibling's printers could not be read",
              {{"error", tickets.Err()}});
      return;
    }

    std::set<std::string, std::less<>> done;  // siblings this pass offers nothing more
    for (const store::Entry& ticket : *tickets) {
      if (ctx.Done()) return;
      // An unanswered ticket goes to the sibling it was handed to, whoever lists its printer.
      const bool unanswered = ticket.state == store::State::kUnanswered;
      std::string sibling_id = ticket.forwarded_to;
      if (!unanswered) {
        const auto to = owner_of.find(ticket.printer_id);
        if (to == owner_of.end()) continue;
        sibling_id = to->second;
      }
      if (done.contains(sibling_id)) continue;
      {
        base::MutexLock lock(mu_);
        if (refused_.contains(ticket.key)) continue;
      }
      // Printed here meanwhile, or taken by a queue that drives it now: not this pass's.
      if (!config_.store->ClaimForward(store_ctx, ticket.key).Ok()) continue;
      const Owner& owner = owners.at(sibling_id);
      // Back to wait: an unanswered ticket stays so, whatever this offer came to.
      auto putBack = [&](const std::string& reason) {
        if (unanswered) {
          keepUnanswered(store_ctx, ticket.key);
        } else {
          unforward(store_ctx, ticket.key, reason);
        }
      };
      const std::string_view page_key = std::string_view(ticket.key).starts_with(kLocalPrefix)
                                            ? std::string_view(ticket.key).substr(kLocalPrefix.size())
                                            : std::string_view(ticket.key);
      std::string state;
      bool unmarked = false;  // the spool could not record the sending; nothing went out
      const base::Status handed = call(
          ctx.WithTimeout(kHandOverWithin), owner.sib, "POST", "/peer/v1/print",
          printRequestBody(page_key, ticket.printer_id, ticket.bytes),
          [&](std::string_view body) -> base::Status {
            QUARNEL_ASSIGN_OR_RETURN(state, readPrintAnswer(body));
            return base::OkStatus();
          },
          // Recorded before the first byte goes out, so that a start-up after a stop mid-way
          // finds the ticket unanswered.
          [&]() -> base::Status {
            base::Status marked = config_.store->SendingTo(store_ctx, ticket.key, owner.sib->id);
            unmarked = !marked.Ok();
            return marked;
          });

      if (handed.Ok()) {
        // Every answer, a refusal too, is the sibling heard and its calls working.
        answered(owner.sib);
        state = handedState(state);
        const base::Status recorded =
            config_.store->Forwarded(store_ctx, ticket.key, owner.sib->id, state);
        if (!recorded.Ok()) {
          log_.Error(
              "a page's ticket was handed to its printer's bridge, and that could not be "
              "recorded; it may be handed over again, which prints nothing twice",
              {{"error", recorded.Err()}});
          continue;
        }
        log_.Info("a page's ticket was handed to its printer's own bridge",
                  {{"sibling", owner.name}, {"printer", ticket.printer_id}, {"state", state}});
        continue;
      }

      if (const Refusal* refused = base::As<Refusal>(handed.Err()); refused != nullptr) {
        answered(owner.sib);
        const std::string reason = refusalReason(*refused);
        putBack(reason);
        base::Duration wait = refused->retry_after;
        if (wait == base::Duration(0)) {
          wait = refused->code == "unknown_printer" && now - owner.heard_since < kNewlyHeard
                     ? kUnknownPrinterWait
                     : kRefusedWait;
        }
        {
          base::MutexLock lock(mu_);
          refused_[ticket.key] = now + wait;
        }
        if (refused->status == 429) done.insert(owner.sib->id);
        log_.Warn(
            "a sibling would not take a page's ticket for its printer; it waits here and is "
            "offered again",
            {{"sibling", owner.name}, {"printer", ticket.printer_id}, {"reason", reason}});
        continue;
      }

      if (unmarked) {
        log_.Error(
            "a page's ticket could not be handed to its printer's bridge, as the spool "
            "could not record it",
            {{"error", handed.Err()}});
        putBack("the spool could not record the hand-over: " + handed.Err().Text());
        continue;
      }
      failed(owner.sib);
      if (unanswered) {
        keepUnanswered(store_ctx, ticket.key);
      } else if (base::As<NoAnswer>(handed.Err()) != nullptr) {
        keepUnanswered(store_ctx, ticket.key);
        log_.Warn(
            "a page's ticket was handed to its printer's own bridge, which did not answer; it is "
            "offered to it again and not printed here",
            {{"sibling", owner.name}, {"printer", ticket.printer_id}, {"error", handed.Err()}});
      } else {
        unforward(store_ctx, ticket.key,
                  "its printer's own bridge could not be reached: " + handed.Err().Text());
      }
      done.insert(owner.sib->id);
      const base::TimePoint rest_until = steady_() + kRest;
      base::MutexLock lock(mu_);
      resting_[owner.sib->id] = rest_until;
    }
  }();
  base::MutexLock lock(mu_);
  relaying_ = false;
}

void Node::unforward(const base::Context& ctx, std::string_view key, const std::string& reason) {
  const base::Status back = config_.store->Unforward(ctx, key, reason);
  // The entry stays "forwarding" until the bridge's next start puts it back into the spool.
  if (!back.Ok()) log_.Error("a page's ticket could not be put back to wait", {{"error", back.Err()}});
}

void Node::keepUnanswered(const base::Context& ctx, std::string_view key) {
  const base::Status kept = config_.store->Unanswered(ctx, key, kNoAnswerDetail);
  // The entry stays "forwarding" with its sibling; the bridge's next start finds it unanswered.
  if (!kept.Ok()) {
    log_.Error("a page's ticket could not be put back to wait for its printer's bridge",
               {{"error", kept.Err()}});
  }
}

}  // namespace quarnel::peers
