// The fiscal keeper: taking or forgetting the server's terms at each sync, choosing the block to
// report, and keeping the server's time for the clock rules.
#include "fiscal/keeper.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/utf8.h"
#include "crypto/sha256.h"
#include "fiscal/internal/clock_rules.h"
#include "fiscal/internal/reading.h"
#include "fiscal/internal/terms.h"
#include "secret/secret.h"

namespace quarnel::fiscal {

namespace {

constexpr std::size_t kLongestIntentKey = 200;
constexpr base::Duration kKeepClockEvery = std::chrono::minutes(10);

// SHA-256 over the terms' JSON, the secret, the block id and its next number, each apart.
std::string fingerprint(const base::Bytes& terms, const Offered& o) {
  std::string text(terms.begin(), terms.end());
  // The NULs keep the parts apart: without them block "b1" with next 23 and block "b12" with next
  // 3 would join to the same text.
  text.push_back('\0');
  text += o.secret;
  text.push_back('\0');
  text += o.block.block_id;
  text.push_back('\0');
  text += std::to_string(o.block.next);
  const std::array<unsigned char, crypto::kSha256Size> digest = crypto::Sha256(text);
  OPENSSL_cleanse(text.data(), text.size());
  return std::string(digest.begin(), digest.end());
}

bool sameIgnoringCase(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

}  // namespace

Keeper::Keeper(Store& store, store::Settings& settings, std::string bridge_id, base::Logger log,
               KeeperOptions options)
    : store_(store),
      settings_(settings),
      bridge_id_(std::move(bridge_id)),
      log_(std::move(log)),
      options_(std::move(options)),
      longest_key_([&] {
        // Counted in characters, prefix included: "receipt:", a bridge id of 36 and ":" take 45
        // and leave 155. A prefix of 200 or more gives 0, since the unsigned subtraction would
        // otherwise wrap round to a huge limit.
        const std::size_t taken = base::RuneCount(store::ReceiptIntentKey(bridge_id_, ""));
        return taken >= kLongestIntentKey ? 0 : kLongestIntentKey - taken;
      }()) {}

std::optional<store::FiscalReport> Keeper::Report(const base::Context& ctx) {
  base::Result<std::vector<store::FiscalBlock>> blocks = store_.FiscalReportable(ctx, bridge_id_);
  if (!blocks.Ok()) {
    // A read that the bridge's end cut off is no fault: the sync it was for ends with it.
    if (!ctx.EndedBy(blocks.Err())) {
      log_.Error("could not read the block of receipt numbers to report on",
                 {{"error", blocks.Err()}});
    }
    return std::nullopt;
  }
  // Past this line there is at least one block, so `pick` cannot be null after the loop.
  if (blocks->empty()) return std::nullopt;
  base::MutexLock lock(mu_);
  // The block reported longest ago goes next; one never reported counts as earliest, and on a
  // tie the store's order wins.
  const store::FiscalBlock* pick = nullptr;
  std::optional<base::SteadyTime> pick_at;
  for (const store::FiscalBlock& block : *blocks) {
    auto it = tried_.find(block.block_id);
    std::optional<base::SteadyTime> at =
        it == tried_.end() ? std::nullopt : std::optional<base::SteadyTime>(it->second);
    // With A reported at 60 s, B at 30 s and C never, A is taken first, B replaces it, then C
    // does; with `pick_at` empty nothing displaces C.
    if (pick == nullptr || (pick_at && (!at || *at < *pick_at))) {
      pick = &block;
      pick_at = at;
    }
  }
  // Marked when chosen, not when heard, so a sync that fails still passes the turn to another
  // block.
  tried_[pick->block_id] = options_.steady();
  return store::FiscalReport{pick->block_id, pick->next};
}

// Records what the server heard, then its time, then its terms, all under `mu_`. A failure to
// record the report or to write the time is logged and does not stop the terms from being taken.
void Keeper::Synced(const base::Context& ctx, const std::optional<store::FiscalReport>& sent,
                    const std::optional<store::FiscalReport>& heard,
                    const uplink::RawJSON& fiscal_offline, base::WallTime date) {
  base::MutexLock lock(mu_);
  // A matching id is not enough: if 4 was sent and 3 comes back, nothing is recorded.
  if (sent && heard && sameIgnoringCase(sent->block_id, heard->block_id) &&
      sent->next == heard->next) {
    base::Status recorded = store_.FiscalReported(ctx, *sent);
    if (!recorded.Ok()) {
      log_.Warn(
          "could not record that the server heard of the receipt numbers; they are reported "
          "again",
          {{"error", recorded.Err()}});
    }
  }
  if (!base::IsZero(date)) heardServer(ctx, date);

  ReadTerms read = readTerms(fiscal_offline);
  if (!read.offered) {
    drop(ctx, read.problem);
    return;
  }
  Offered& offered = *read.offered;
  const base::Bytes terms = writeTerms(offered.terms);
  std::string print = fingerprint(terms, offered);
  // The same terms again need no sealing and no write, but the secret just read is still wiped.
  // `drop` empties `taken_`, so terms offered again after a withdrawal do not stop here.
  if (print == taken_) {
    OPENSSL_cleanse(offered.secret.data(), offered.secret.size());
    return;
  }
  base::Result<base::Bytes> sealed =
      secret::Seal(base::Bytes(offered.secret.begin(), offered.secret.end()));
  OPENSSL_cleanse(offered.secret.data(), offered.secret.size());
  if (!sealed.Ok()) {
    drop(ctx, "its secret could not be sealed on this machine: " + sealed.Err().Text());
    return;
  }
  base::Result<store::TakenFiscal> taken = store_.TakeFiscal(
      ctx, store::FiscalTerms{terms, std::move(*sealed), offered.block, bridge_id_});
  if (!taken.Ok()) {
    drop(ctx, "it could not be kept: " + taken.Err().Text());
    return;
  }
  taken_ = std::move(print);
  said_.clear();
  forgetOpened();
  const store::FiscalBlock& b = offered.block;
  // `b.next` itself counts as left: last 43 and next 41 give 3, and next 44 gives 0. Changed terms
  // on the same open block are taken without a line in the log.
  if (!taken->had_terms) {
    log_.Info(
        "offline receipts are on: this bridge may issue a legal receipt while the API is away",
        {{"series", b.series},
         {"block", b.block_id},
         {"first", b.first},
         {"last", b.last},
         {"numbersLeft", std::max<std::int64_t>(0, b.last - b.next + 1)}});
  } else if (!taken->replaced_block.empty()) {
    log_.Info(
        "a new block of receipt numbers replaced the old one; numbers left in the old one are "
        "never used",
        {{"old", taken->replaced_block},
         {"block", b.block_id},
         {"first", b.first},
         {"last", b.last}});
  } else if (taken->reopened) {
    log_.Info(
        "the server named again a block of receipt numbers it had left out; numbering goes on "
        "where it stopped",
        {{"block", b.block_id}});
  }
}

void Keeper::drop(const base::Context& ctx, const std::string& problem) {
  // Cleared even if the store then fails, so the same terms offered next are taken anew rather
  // than skipped as unchanged.
  taken_.clear();
  forgetOpened();
  base::Result<bool> dropped = store_.DropFiscal(ctx);
  if (!dropped.Ok()) {
    log_.Error(
        "could not forget the terms of offline receipts; they are forgotten at the next sync",
        {{"error", dropped.Err()}});
    return;
  }
  if (!problem.empty()) {
    if (problem == said_) return;
    said_ = problem;
    log_.Error(
        "the server's terms for offline receipts cannot be used; this bridge issues none until "
        "they can",
        {{"problem", problem}});
    return;
  }
  // False when no terms were held, so further syncs without terms log nothing.
  if (*dropped) {
    said_ = "absent";
    log_.Warn(
        "the server gives this bridge no right to issue receipts offline now; its offline QR "
        "secret is forgotten");
  }
}

void Keeper::heardServer(const base::Context& ctx, base::WallTime date) {
  server_ = date;
  heard_at_ = options_.steady();
  // `kept_` is empty at the start of a run, so the first time heard is written at once. It moves
  // only after a successful write, so a failed one is tried again at the next dated sync.
  if (kept_ && heard_at_ - *kept_ < kKeepClockEvery) return;
  base::Status written =
      settings_.SetSettings(ctx, {{"fiscal.clock", writeKeptClock(date, options_.now())}});
  if (!written.Ok()) {
    log_.Warn("could not write down the server's time", {{"error", written.Err()}});
    return;
  }
  kept_ = heard_at_;
}

std::optional<base::WallTime> Keeper::serverNow() {
  base::MutexLock lock(mu_);
  if (base::IsZero(server_)) return std::nullopt;
  // Counted on the steady clock, so a change of the PC's own clock does not shift it: 10:00:00
  // heard 90 s ago gives 10:01:30.
  const base::Duration since = options_.steady() - heard_at_;
  if (since > kHeardTrusted) return std::nullopt;
  return server_ + since;
}

}  // namespace quarnel::fiscal
