// The server's documents and block of order numbers, kept for the pages while the internet is
// away, and the printer list of the last sync, kept so that a restart without the server
// drives the same printers.
#include "uplink/internal/documents.h"

#include <utility>

namespace quarnel::uplink {
namespace {

constexpr char kPrintersKey[] = "printers.list";
constexpr std::size_t kMaxKindBytes = 64;

bool blockUsable(const NumberBlock& block) {
  return !block.block_id.empty() && !block.prefix.empty() && block.first_number > 0 &&
         block.last_number >= block.first_number;
}

}  // namespace

std::optional<base::SteadyTime> Documents::NextFetch() const {
  if (hooks_.offline == nullptr || !due_) return std::nullopt;
  return next_;
}

void Documents::Fetch(const base::Context& ctx, base::Duration poll_every) {
  if (hooks_.offline == nullptr || !due_) return;
  const base::SteadyTime now = steady_();
  if (now < next_) return;
  // At most one try per poll interval, however it ends.
  next_ = now + poll_every;

  // What was read from the server is kept even when the loop stops meanwhile.
  const base::Context keep = ctx.Detached();
  auto cursor = hooks_.offline->DocumentsCursor(keep);
  if (!cursor.Ok()) {
    log_.Error("could not read the documents' cursor", {{"error", cursor.Err()}});
    return;
  }
  auto next_number = hooks_.offline->NextNumber(keep);
  if (!next_number.Ok()) {
    log_.Error("could not read the block of order numbers", {{"error", next_number.Err()}});
    return;
  }
  auto answer = calls_.Run(ctx, [&](const std::string& access) {
    return calls_.Server().documents(ctx, access, *cursor, *next_number);
  });
  if (!answer.Ok()) {
    if (ctx.Done()) return;
    const Refused* refused = base::As<Refused>(answer.Err());
    if (refused != nullptr && refused->status == 404) {
      due_ = false;
      if (unknown_) return;
      unknown_ = true;
      log_.Info(
          "the server does not give documents yet; with the API out of reach the pages have no "
          "copy from this bridge");
      return;
    }
    if (failing_) return;
    failing_ = true;
    log_.Warn(
        "could not fetch the documents; the copy the pages get while the API is out of reach is "
        "older until it answers",
        {{"error", answer.Err()}});
    return;
  }
  unknown_ = false;
  failing_ = false;

  store::Documents taken;
  taken.cursor = answer->cursor;
  taken.server_clock = answer->server_clock;
  for (const auto& [kind, raw] : answer->documents) {
    // A kind the answer leaves empty or null stays as the store holds it.
    if (raw.empty() || raw == "null") continue;
    if (kind.empty() || kind.size() > kMaxKindBytes) {
      log_.Error(
          "the server's documents name a kind this bridge cannot keep; the answer is not taken",
          {{"kind", kind}});
      return;
    }
    taken.kinds.emplace(kind, Bytes(raw.begin(), raw.end()));
  }
  if (answer->number_block) {
    if (blockUsable(*answer->number_block)) {
      taken.block = answer->number_block;
    } else {
      log_.Error(
          "the server's block of order numbers makes no sense; the one this bridge holds stays",
          {{"block", answer->number_block->block_id}});
    }
  }
  auto changed = hooks_.offline->TakeDocuments(keep, taken);
  if (!changed.Ok()) {
    log_.Error("could not keep the server's documents; they are asked for again",
               {{"error", changed.Err()}});
    return;
  }
  due_ = false;
  if (!changed->empty()) log_.Info("the server's documents were kept", {{"changed", *changed}});
}

void Documents::RestorePrinters(const base::Context& ctx) {
  if (hooks_.settings == nullptr) return;
  auto stored = hooks_.settings->Setting(ctx, kPrintersKey);
  if (!stored.Ok() || !stored->has_value() || (*stored)->empty()) return;
  const std::string text((*stored)->begin(), (*stored)->end());
  auto configs = printers::ReadConfigs(text);
  if (!configs.Ok()) {
    log_.Error(
        "the printer list of the last sync cannot be read; the printers start when the server "
        "answers",
        {{"error", configs.Err()}});
    return;
  }
  printers_kept_ = text;
  printers_.Apply(ctx, *configs);
  log_.Info("the printers of the last sync are driven until the server answers",
            {{"count", static_cast<std::uint64_t>(configs->size())}});
}

void Documents::RememberPrinters(const base::Context& ctx,
                                 const std::vector<printers::Config>& configs) {
  if (hooks_.settings == nullptr) return;
  const std::string text = printers::ConfigsJSON(configs);
  if (text == printers_kept_) return;
  base::Status kept =
      hooks_.settings->SetSettings(ctx, {{kPrintersKey, Bytes(text.begin(), text.end())}});
  if (!kept.Ok()) {
    // The next sync tries again, since what is kept stays as it was; a write that the bridge's
    // own stop cut off is no fault, and the next start's sync writes the list again.
    if (ctx.EndedBy(kept.Err())) return;
    log_.Warn(
        "could not keep the printer list; after a restart with the API out of reach no printer "
        "is driven",
        {{"error", kept.Err()}});
    return;
  }
  printers_kept_ = text;
}

}  // namespace quarnel::uplink
