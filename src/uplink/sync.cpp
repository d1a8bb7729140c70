// The sync, the public name, the siblings list and the question of what changed.
#include <algorithm>
#include <utility>

#include "base/json_read.h"
#include "base/utf8.h"
#include "uplink/sync_parts.h"
#include "uplink/uplink.h"
#include "uplink/wire.h"

namespace quarnel::uplink {
namespace {

using base::Duration;

constexpr char kSiblingsKey[] = "siblings.list";
constexpr std::int64_t kMinPollSeconds = 5;
// A poll interval beyond this would only overflow the due times.
constexpr std::int64_t kMaxPollSeconds = 7 * 24 * 3600;
constexpr Duration kMinChangesEvery = std::chrono::seconds(5);
constexpr Duration kChangesTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxKinds = 16;
constexpr std::size_t kMaxKindLength = 32;

// Null, or nothing at all: the member says nothing.
bool absent(std::string_view raw) { return raw.empty() || raw == "null"; }

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).width);
    ++n;
  }
  return n;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

base::Status readNameTexts(std::string_view raw, PublicName& name) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value value, base::ParseJson(raw));
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* object,
                           wire::asObject(value, "publicName"));
  const wire::Members m(*object, "publicName");
  QUARNEL_RETURN_IF_ERROR(m.Text("label", name.Label));
  QUARNEL_RETURN_IF_ERROR(m.Text("zone", name.Zone));
  return m.Text("acme", name.ACME);
}

}  // namespace

printers::Config config(const Printer& printer) {
  printers::Config c;
  c.id = printer.id;
  c.transport = printer.transport;
  c.address = printer.address;
  c.problem = printer.Problem;
  if (printer.transport == "serial") {
    if (printer.serial) {
      c.serial.baud = static_cast<int>(printer.serial->baud);
      c.serial.parity = printer.serial->parity;
      c.serial.flow = printer.serial->flow;
    }
    c.serial = c.serial.WithDefaults();
  } else if (printer.transport == "ble") {
    c.ble_profile = printer.ble && !printer.ble->profile.empty() ? printer.ble->profile : "auto";
  } else if (printer.transport == "usb" && printer.usb) {
    c.usb_serial_number = printers::USBSerialNumberOf(printer.usb->serialNumber);
  }
  c.no_status_query = printer.statusQuery.has_value() && !*printer.statusQuery;
  return c;
}

std::optional<PublicName> readPublicName(std::string_view raw) {
  if (absent(raw)) return std::nullopt;
  PublicName name;
  PublicName unusable;
  if (base::Status read = readNameTexts(raw, name); !read.Ok()) {
    unusable.Problem = "it is not what the bridge expects: " + read.Text();
    return unusable;
  }
  if (name.Label.empty() || name.Zone.empty() || name.ACME.empty()) {
    unusable.Problem = "it lacks its label, its zone or its ACME directory";
    return unusable;
  }
  return name;
}

std::optional<FiscalReport> readFiscalReport(std::string_view raw) {
  if (absent(raw)) return std::nullopt;
  auto value = base::ParseJson(raw);
  if (!value.Ok() || !value->is_object()) return std::nullopt;
  const wire::Members m(value->get_object(), "fiscalReport");
  if (m.Get("blockId") == nullptr || m.Get("next") == nullptr) return std::nullopt;
  FiscalReport report;
  if (!m.Text("blockId", report.BlockID).Ok() || !m.Whole("next", report.Next).Ok()) {
    return std::nullopt;
  }
  return report;
}

std::vector<std::string> changedKinds(const std::vector<std::string>& changed) {
  std::vector<std::string> kinds;
  for (const auto& kind : changed) {
    if (kinds.size() == kMaxKinds) break;
    const std::size_t n = characters(kind);
    if (n >= 1 && n <= kMaxKindLength) kinds.push_back(kind);
  }
  return kinds;
}

base::Result<SyncResult> Uplink::syncExchange(const base::Context& ctx,
                                              const std::optional<FiscalReport>& report) {
  return call(ctx, [&](const std::string& access) {
    return report ? api_.sync(ctx, access, report->BlockID, report->Next)
                  : api_.sync(ctx, access, "", 0);
  });
}

base::Status Uplink::sync(const base::Context& ctx) {
  std::optional<FiscalReport> sent;
  if (Fiscal != nullptr) {
    sent = Fiscal->Report(ctx);
    if (sent && sent->BlockID.empty()) sent.reset();
  }
  base::Result<SyncResult> exchanged = syncExchange(ctx, sent);
  if (!exchanged.Ok() && sent) {
    const Refused* refused = base::As<Refused>(exchanged.Err());
    if (refused != nullptr && refused->Status == 422) {
      log_.Error(
          "the server would not take this bridge's report on its block of receipt numbers; the "
          "sync is asked again without it",
          {{"block", sent->BlockID}, {"next", sent->Next}, {"error", exchanged.Err()}});
      sent.reset();
      exchanged = syncExchange(ctx, sent);
    }
  }
  if (!exchanged.Ok()) return exchanged.Err();
  const SyncResult& result = *exchanged;

  // An answer that is not a JSON object says nothing at all: read as one without members it
  // would withdraw the printers and the offline receipts' terms, so nothing is taken from it.
  if (!result.object) return result.problem;
  if (Fiscal != nullptr) {
    // The keeper's writes finish even when the loop stops meanwhile.
    Fiscal->Synced(ctx.Detached(), sent, readFiscalReport(result.answer.fiscalReport),
                   result.answer.fiscalOffline, result.date);
  }
  if (!result.problem.Ok()) return result.problem;

  const Synced& answer = result.answer;
  if (answer.pollSeconds >= kMinPollSeconds) {
    PollEvery = std::chrono::seconds(std::min(answer.pollSeconds, kMaxPollSeconds));
  }
  takeLAN(ctx, answer.lan);
  takePublicName(readPublicName(answer.publicName));

  std::vector<printers::Config> configs;
  for (const auto& printer : answer.printers) {
    if (printer.id.empty()) {
      log_.Error("the server listed a printer without an id; it is left out",
                 {{"name", printer.name}, {"problem", printer.Problem}});
      continue;
    }
    configs.push_back(config(printer));
  }
  // Also an empty list: an answer without printers leaves none of this bridge's driven.
  printers_.Apply(ctx, configs);
  rememberPrinters(ctx, configs);

  takeSiblings(ctx, answer.siblings, answer.bridge.id);
  return {};
}

void Uplink::takePublicName(const std::optional<PublicName>& name) {
  if (!OnPublicName) return;
  if (name && !name->Problem.empty()) {
    if (name->Problem == public_name_said_) return;
    public_name_said_ = name->Problem;
    // The keeper is not called, so it keeps what it has.
    log_.Error("the server's public name cannot be read; nothing changes",
               {{"problem", name->Problem}});
    return;
  }
  public_name_said_.clear();
  OnPublicName(name);
}

void Uplink::takeSiblings(const base::Context& ctx, const RawJSON& raw,
                          const std::string& bridge_id) {
  if (OnSiblings == nullptr) return;
  const std::string& self = identity_.BridgeID.empty() ? bridge_id : identity_.BridgeID;
  const SiblingList list = OnSiblings->Parse(raw, self);
  // The same problems are logged once until they change.
  const std::string problems = joined(list.Problems, "; ");
  if (problems != siblings_said_) {
    siblings_said_ = problems;
    if (!problems.empty()) {
      log_.Error("the server's list of this bridge's siblings is not all usable",
                 {{"problems", problems}});
    }
  }
  // Without a list the node keeps its siblings; the same list is not handed on twice.
  if (!list.Listed || list.JSON == siblings_kept_) return;
  if (Offline != nullptr) {
    base::Status kept =
        Offline->SetSettings(ctx, {{kSiblingsKey, Bytes(list.JSON.begin(), list.JSON.end())}});
    if (!kept.Ok()) {
      log_.Warn(
          "could not keep the list of siblings; after a restart with the API out of reach the "
          "older one is used",
          {{"error", kept.Err()}});
    }
  }
  siblings_kept_ = list.JSON;
  if (auto taken = OnSiblings->Take(list.JSON); !taken.Ok()) {
    log_.Error("the server's list of this bridge's siblings is not all usable",
               {{"problems", taken.Err()}});
  }
}

void Uplink::restoreSiblings(const base::Context& ctx) {
  if (Offline == nullptr || OnSiblings == nullptr) return;
  auto stored = Offline->Setting(ctx, kSiblingsKey);
  if (!stored.Ok() || !stored->has_value() || (*stored)->empty()) return;
  const std::string text((*stored)->begin(), (*stored)->end());
  auto taken = OnSiblings->Take(text);
  if (!taken.Ok()) {
    log_.Error(
        "the list of siblings of the last sync cannot be read; the siblings are known when the "
        "server answers",
        {{"error", taken.Err()}});
    return;
  }
  siblings_kept_ = text;
  if (*taken > 0) {
    log_.Info("the siblings of the last sync are known until the server answers",
              {{"count", static_cast<std::uint64_t>(*taken)}});
  }
}

void Uplink::askChanges(const base::Context& ctx, base::TimePoint now) {
  if (!watching() || now < next_changes_) return;
  next_changes_ = now + std::max(PollEvery, kMinChangesEvery);
  const base::Context limited = ctx.WithTimeout(kChangesTimeout);
  auto answer = call(limited, [&](const std::string& access) {
    return api_.changes(limited, access, cursor_);
  });
  if (!answer.Ok()) {
    if (ctx.Done() || changes_failing_) return;
    changes_failing_ = true;
    const Refused* refused = base::As<Refused>(answer.Err());
    if (refused != nullptr && refused->Status == 404) {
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
  if (!answer->cursor.empty()) cursor_ = answer->cursor;
  const std::vector<std::string> kinds = changedKinds(answer->changed);
  if (kinds.empty()) return;
  // The documents are fetched in this round or the next.
  docs_due_ = true;
  if (OnChanged) OnChanged(kinds);
}

}  // namespace quarnel::uplink
