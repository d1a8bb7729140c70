// The sync, the public name, the siblings list and the question of what changed.
#include "uplink/internal/sync.h"

#include <algorithm>
#include <utility>

#include "base/json_read.h"
#include "base/utf8.h"
#include "uplink/internal/sync_parts.h"
#include "uplink/internal/wire.h"

namespace quarnel::uplink {
namespace {

using base::Duration;

constexpr char kSiblingsKey[] = "siblings.list";
// Smaller values are ignored, not raised to this: an answer of 4 leaves the interval as it was.
constexpr std::int64_t kMinPollSeconds = 5;
// A poll interval beyond this would only overflow the due times.
constexpr std::int64_t kMaxPollSeconds = 7 * 24 * 3600;
constexpr Duration kMinChangesEvery = std::chrono::seconds(5);
constexpr Duration kChangesTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxKinds = 16;
constexpr std::size_t kMaxKindLength = 32;

// Null, or nothing at all: the member says nothing.
bool absent(std::string_view raw) { return raw.empty() || raw == "null"; }

// The separator depends on whether anything has been written yet, so an empty part at the front
// adds none: "", "a" gives "a", while "a", "", "b" with "; " gives "a; ; b".
std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

// Stops at the first member that cannot be read, so `name` may be half filled when this fails and
// must not be used then.
base::Status readNameTexts(std::string_view raw, PublicName& name) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value value, base::ParseJson(raw));
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* object, wire::asObject(value, "publicName"));
  const wire::Members m(*object, "publicName");
  QUARNEL_RETURN_IF_ERROR(m.Text("label", name.label));
  QUARNEL_RETURN_IF_ERROR(m.Text("zone", name.zone));
  return m.Text("acme", name.acme);
}

}  // namespace

// Settings are taken over only for the printer's own transport; a TCP printer that comes with
// serial settings keeps the defaults. A problem found while reading is passed on with the rest and
// drops nothing.
printers::Config config(const Printer& printer) {
  printers::Config c;
  c.id = printer.id;
  c.transport = printer.transport;
  c.address = printer.address;
  c.problem = printer.problem;
  if (printer.transport == "serial") {
    if (printer.serial) {
      c.serial.baud = static_cast<int>(printer.serial->baud);
      c.serial.parity = printer.serial->parity;
      c.serial.flow = printer.serial->flow;
    }
    // Runs with or without serial settings from the server, to fill what is unset: 19200, "even"
    // and an empty flow become 19200, "even", "none".
    c.serial = c.serial.WithDefaults();
  } else if (printer.transport == "ble") {
    c.ble_profile = printer.ble && !printer.ble->profile.empty() ? printer.ble->profile : "auto";
  } else if (printer.transport == "usb" && printer.usb) {
    c.usb_serial_number = printers::USBSerialNumberOf(printer.usb->serial_number);
  }
  // Only an explicit false turns the status questions off; a missing member leaves them on.
  c.no_status_query = printer.status_query.has_value() && !*printer.status_query;
  return c;
}

// Has three outcomes that `takePublicName` tells apart: nothing when the server gave no name, a
// name with only `problem` set when it cannot be used, and a complete name. The separate
// `unusable` keeps half-read texts out of the second.
std::optional<PublicName> readPublicName(std::string_view raw) {
  if (absent(raw)) return std::nullopt;
  PublicName name;
  PublicName unusable;
  if (base::Status read = readNameTexts(raw, name); !read.Ok()) {
    unusable.problem = "it is not what the bridge expects: " + read.Text();
    return unusable;
  }
  if (name.label.empty() || name.zone.empty() || name.acme.empty()) {
    unusable.problem = "it lacks its label, its zone or its ACME directory";
    return unusable;
  }
  return name;
}

// Anything unreadable counts as no report, without a log line. Both members must be there, so a
// block id alone is not taken for a report.
std::optional<FiscalReport> readFiscalReport(std::string_view raw) {
  if (absent(raw)) return std::nullopt;
  auto value = base::ParseJson(raw);
  if (!value.Ok() || !value->is_object()) return std::nullopt;
  const wire::Members m(value->get_object(), "fiscalReport");
  if (m.Get("blockId") == nullptr || m.Get("next") == nullptr) return std::nullopt;
  FiscalReport report;
  if (!m.Text("blockId", report.block_id).Ok() || !m.Whole("next", report.next).Ok()) {
    return std::nullopt;
  }
  return report;
}

std::vector<std::string> changedKinds(const std::vector<std::string>& changed) {
  std::vector<std::string> kinds;
  for (const auto& kind : changed) {
    // Counts the kinds kept, not those looked at, so empty or overlong entries do not use up
    // places.
    if (kinds.size() == kMaxKinds) break;
    // The length is in characters, not bytes: 32 two-byte letters are 64 bytes and still pass.
    const std::size_t n = base::RuneCount(kind);
    if (n >= 1 && n <= kMaxKindLength) kinds.push_back(kind);
  }
  return kinds;
}

// An empty block id with 0 stands for "no report"; the request then carries no fiscal query.
base::Result<SyncResult> Sync::exchange(const base::Context& ctx,
                                        const std::optional<FiscalReport>& report) {
  const API& api = calls_.Server();
  return calls_.Run(ctx, [&](const std::string& access) {
    return report ? api.sync(ctx, access, report->block_id, report->next)
                  : api.sync(ctx, access, "", 0);
  });
}

// One sync from the request to the hooks. The order matters: a failed exchange returns before any
// hook is called, the fiscal keeper is told next, and the rest is applied only when the whole
// answer could be read.
base::Status Sync::Run(const base::Context& ctx) {
  std::optional<FiscalReport> sent;
  if (hooks_.fiscal != nullptr) {
    sent = hooks_.fiscal->Report(ctx);
    // `exchange` could not tell an empty block id from no report, so it is dropped here and the
    // keeper is not told that something was sent.
    if (sent && sent->block_id.empty()) sent.reset();
  }
  base::Result<SyncResult> exchanged = exchange(ctx, sent);
  if (!exchanged.Ok() && sent) {
    const Refused* refused = base::As<Refused>(exchanged.Err());
    // Only a 422 to a sync that carried a report is asked again, and only once; another refusal,
    // or a second 422, fails the sync.
    if (refused != nullptr && refused->status == 422) {
      log_.Error(
          "the server would not take this bridge's report on its block of receipt numbers; the "
          "sync is asked again without it",
          {{"block", sent->block_id}, {"next", sent->next}, {"error", exchanged.Err()}});
      // Cleared before the second request, so that both the request and the later `Synced` call go
      // without the report.
      sent.reset();
      exchanged = exchange(ctx, sent);
    }
  }
  if (!exchanged.Ok()) return exchanged.Err();
  const SyncResult& result = *exchanged;

  // An answer that is not a JSON object says nothing at all: read as one without members it
  // would withdraw the printers and the offline receipts' terms, so nothing is taken from it.
  if (!result.object) return result.problem;
  if (hooks_.fiscal != nullptr) {
    // The keeper's writes finish even when the loop stops meanwhile.
    hooks_.fiscal->Synced(ctx.Detached(), sent, readFiscalReport(result.answer.fiscal_report),
                          result.answer.fiscal_offline, result.date);
  }
  // Comes after the fiscal keeper on purpose: an object whose printers cannot be read still
  // delivers its offline terms, but must not reach `Apply`, which would take the missing printers
  // for an empty list.
  if (!result.problem.Ok()) return result.problem;

  const Synced& answer = result.answer;
  if (answer.poll_seconds >= kMinPollSeconds) {
    // The cap applies before the conversion to a duration: 120 stays 120 seconds, and anything
    // above a week becomes a week.
    poll_every_ = std::chrono::seconds(std::min(answer.poll_seconds, kMaxPollSeconds));
  }
  if (hooks_.lan_settings != nullptr) hooks_.lan_settings->Synced(ctx, answer.lan);
  takePublicName(readPublicName(answer.public_name));

  std::vector<printers::Config> configs;
  for (const auto& printer : answer.printers) {
    if (printer.id.empty()) {
      // The problem says what is wrong with its id; the name, where it has one, which it is.
      constexpr char kLeftOut[] = "the server listed a printer without an id; it is left out";
      if (printer.name.empty()) {
        log_.Error(kLeftOut, {{"problem", printer.problem}});
      } else {
        log_.Error(kLeftOut, {{"name", printer.name}, {"problem", printer.problem}});
      }
      continue;
    }
    configs.push_back(config(printer));
  }
  // Also an empty list: an answer without printers leaves none of this bridge's driven.
  printers_.Apply(ctx, configs);
  documents_.RememberPrinters(ctx, configs);

  takeSiblings(ctx, answer.siblings, answer.bridge.id);
  return {};
}

// A missing name is handed on as nothing, which differs from an unreadable one, for which the hook
// is not called.
void Sync::takePublicName(const std::optional<PublicName>& name) {
  if (!hooks_.on_public_name) return;
  if (name && !name->problem.empty()) {
    if (name->problem == public_name_said_) return;
    public_name_said_ = name->problem;
    // The keeper is not called, so it keeps what it has.
    log_.Error("the server's public name cannot be read; nothing changes",
               {{"problem", name->problem}});
    return;
  }
  // Forgotten after a usable or missing name, so the same problem is logged again if it comes
  // back.
  public_name_said_.clear();
  hooks_.on_public_name(name);
}

// Logs problems and hands on lists separately: `siblings_said_` and `siblings_kept_` change
// independently, so a list whose problems are gone but whose usable part is the same is not taken
// again.
void Sync::takeSiblings(const base::Context& ctx, const RawJSON& raw,
                        const std::string& bridge_id) {
  if (hooks_.siblings == nullptr) return;
  // The identity's own id wins; the one in the answer serves only while the identity has none.
  const std::string& self = identity_.bridge_id.empty() ? bridge_id : identity_.bridge_id;
  const SiblingList list = hooks_.siblings->Parse(raw, self);
  // The same problems are logged once until they change.
  const std::string problems = joined(list.problems, "; ");
  if (problems != siblings_said_) {
    siblings_said_ = problems;
    if (!problems.empty()) {
      log_.Error("the server's list of this bridge's siblings is not all usable",
                 {{"problems", problems}});
    }
  }
  // Without a list the node keeps its siblings; the same list is not handed on twice.
  if (!list.listed || list.json == siblings_kept_) return;
  if (hooks_.settings != nullptr) {
    // The list is stored before the node takes it, and a failed write does not hold it back.
    base::Status kept = hooks_.settings->SetSettings(
        ctx, {{kSiblingsKey, Bytes(list.json.begin(), list.json.end())}});
    // A write that the bridge's own stop cut off is no fault: the next start's sync writes
    // the list again.
    if (!kept.Ok() && !ctx.EndedBy(kept.Err())) {
      log_.Warn(
          "could not keep the list of siblings; after a restart with the API out of reach the "
          "older one is used",
          {{"error", kept.Err()}});
    }
  }
  // Set whatever the write gave, so an unchanged list is neither written nor taken again in later
  // rounds.
  siblings_kept_ = list.json;
  if (auto taken = hooks_.siblings->Take(list.json); !taken.Ok()) {
    log_.Error("the server's list of this bridge's siblings is not all usable",
               {{"problems", taken.Err()}});
  }
}

// Meant to run before the first sync, so that the siblings are known while the server is out of
// reach. It does nothing without both hooks or when nothing is stored.
void Sync::RestoreSiblings(const base::Context& ctx) {
  if (hooks_.settings == nullptr || hooks_.siblings == nullptr) return;
  auto stored = hooks_.settings->Setting(ctx, kSiblingsKey);
  if (!stored.Ok() || !stored->has_value() || (*stored)->empty()) return;
  const std::string text((*stored)->begin(), (*stored)->end());
  auto taken = hooks_.siblings->Take(text);
  if (!taken.Ok()) {
    log_.Error(
        "the list of siblings of the last sync cannot be read; the siblings are known when the "
        "server answers",
        {{"error", taken.Err()}});
    // `siblings_kept_` stays as it was, so the next sync's list is not mistaken for one already
    // taken.
    return;
  }
  // When the first sync brings the same text, it is neither written nor handed on again.
  siblings_kept_ = text;
  if (*taken > 0) {
    log_.Info("the siblings of the last sync are known until the server answers",
              {{"count", static_cast<std::uint64_t>(*taken)}});
  }
}

// Asks at most once per interval and only while a page watches. It returns nothing, as its failure
// must not fail the round.
void Sync::AskChanges(const base::Context& ctx, base::SteadyTime now) {
  if (!Watching() || now < next_changes_) return;
  // Set before the request, so a failed question also waits a full interval: with a poll interval
  // of 30 seconds the next one is due 30 seconds from `now`.
  next_changes_ = now + std::max(poll_every_, kMinChangesEvery);
  const base::Context limited = ctx.WithTimeout(kChangesTimeout);
  auto answer = calls_.Run(limited, [&](const std::string& access) {
    return calls_.Server().changes(limited, access, cursor_);
  });
  if (!answer.Ok()) {
    // Looks at the caller's context, not `limited`: a stop of the bridge stays silent, while the
    // question's own timeout is logged. After the first failure the rest are silent until an
    // answer comes.
    if (ctx.Done() || changes_failing_) return;
    changes_failing_ = true;
    const Refused* refused = base::As<Refused>(answer.Err());
    if (refused != nullptr && refused->status == 404) {
      log_.Info(
          "the server cannot say what changed yet; the pages are not told of orders from outside "
          "the shop");
    } else {
      log_.Warn(
          "could not ask the server what changed; the pages are not told of orders from outside "
          "the shop until it answers",
          {{"error", answer.Err()}});
    }
    return;
  }
  if (changes_failing_) {
    changes_failing_ = false;
    log_.Info("the server says what changed again");
  }
  // An answer without a cursor keeps the old one, so the next question still starts from the last
  // known point.
  if (!answer->cursor.empty()) cursor_ = answer->cursor;
  const std::vector<std::string> kinds = changedKinds(answer->changed);
  if (kinds.empty()) return;
  // The documents are fetched in this round or the next.
  documents_.MarkDue();
  if (hooks_.on_changed) hooks_.on_changed(kinds);
}

}  // namespace quarnel::uplink
