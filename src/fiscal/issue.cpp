// Issuing a receipt: the repeat answered from what was issued before (here, in a sibling's copy
// or by a sibling asked now), else the request read and checked, and the store numbering and
// recording it in one transaction, in which what may stop a new receipt now (the rates the
// server's rules allow, its terms, the clock) is checked and the receipt is built. With no
// sibling to ask, that transaction is the one place a repeat is looked for, unless the request
// is refused before it: a repeat is answered whatever would stop a new receipt now.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/json_read.h"
#include "fiscal/athens.h"
#include "fiscal/internal/clock_rules.h"
#include "fiscal/internal/reading.h"
#include "fiscal/internal/request.h"
#include "fiscal/internal/terms.h"
#include "fiscal/keeper.h"
#include "fiscal/money.h"
#include "fiscal/qr.h"
#include "fiscal/refusal.h"
#include "secret/secret.h"

namespace quarnel::fiscal {

// The opened secret, wiped when it goes.
class OpenedSecret {
 public:
  explicit OpenedSecret(base::Bytes bytes) : bytes_(std::move(bytes)) {}
  ~OpenedSecret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  OpenedSecret(const OpenedSecret&) = delete;
  OpenedSecret& operator=(const OpenedSecret&) = delete;
  std::string_view Text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  base::Bytes bytes_;
};

namespace {

constexpr std::size_t kLargestPayload = 327'680;

const char* const kReceiptsOff =
    "this bridge issues no receipt offline now: the server has not given it the right to, or "
    "took it away";

std::string_view textOf(const base::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A store refusal as the page is answered; none for any other error.
std::optional<base::Error> storeRefusal(const base::Error& err) {
  if (base::Is(err, store::ErrNoReceiptRight))
    return Refuse(409, "receipts_off", kReceiptsOff, err);
  if (base::Is(err, store::ErrReceiptBlockUsedUp)) {
    return Refuse(409, "numbers_exhausted",
                  "this bridge has given every number of its block of receipt numbers; ask the "
                  "shop's other bridge",
                  err);
  }
  if (base::Is(err, store::ErrUnknownAfterIntent)) {
    return Refuse(409, "parent_unknown",
                  "orderKey names no order.place recorded on this bridge, by a page of its own or "
                  "copied from a sibling",
                  err);
  }
  if (base::Is(err, store::ErrKeyRecordedOtherwise)) {
    return Refuse(409, "key_reused", "this key was recorded with another action", err);
  }
  if (base::Is(err, store::ErrTooManyIntents)) {
    return Refuse(507, "storage_full", store::ErrTooManyIntents.Text(), err);
  }
  return std::nullopt;
}

// The receipt as the builder makes it inside the store's transaction.
// `secret` is the offline QR secret opened; none when it could not be. The payload built is
// also kept in `built`, so that the page is answered without reading it back.
base::Result<store::BuiltReceipt> build(const store::ReceiptSlot& slot, const Terms& terms,
                                        const Request& request, base::WallTime now,
                                        const OpenedSecret* secret, std::optional<Payload>& built) {
  if (secret == nullptr) {
    return Refuse(409, "receipts_off",
                  "this bridge cannot open its offline QR secret on this machine; it issues no "
                  "receipt until the server gives it again");
  }
  if (!base::IsZero(slot.last_issued) && now < slot.last_issued) {
    return Refuse(409, "clock_wrong",
                  "this PC's clock is behind the last receipt it issued; a receipt is dated by it, "
                  "so none is issued until the clock is right");
  }
  const std::vector<Field> fields = QRFields(QRData{.vat = terms.issuer.vat,
                                                    .branch = terms.branch,
                                                    .issued = now,
                                                    .invoice_type = kInvoiceType,
                                                    .number = slot.number,
                                                    .series = slot.block.series,
                                                    .net = request.totals.net,
                                                    .vat_total = request.totals.vat,
                                                    .gross = request.totals.gross,
                                                    .user_id = terms.user_id},
                                             secret->Text());
  const AthensTime at = InAthens(now);
  Payload p{
      .series = slot.block.series,
      .number = slot.number,
      .issue_date = at.date,
      .issue_time = at.time,
      .lines = request.lines,
      .totals = request.totals,
      .payments = request.payments,
      .qr_url = QRURL(terms.qr_page, fields),
      .block_id = slot.block.block_id,
      .scope = slot.block.scope,
      .vat = terms.issuer.vat,
      .branch = terms.branch,
      .invoice_type = std::string(kInvoiceType),
      .order_id = request.order_id,
      .order_key = request.order_key,
      .key = request.key,
  };
  if (p.qr_url.size() > kLongestQRURL) {
    return Refuse(409, "receipts_off",
                  "the QR of this bridge's terms is longer than the server reads; it issues no "
                  "receipt until they change");
  }
  base::Bytes bytes = EncodePayload(p);
  if (bytes.size() > kLargestPayload) {
    return Refuse(422, "receipt_too_large",
                  fmt::format("the receipt is larger than this bridge journals ({} KB)",
                              kLargestPayload / 1024));
  }
  built = std::move(p);
  return store::BuiltReceipt{std::move(bytes), now};
}

// Whether a repeated request asks for the receipt that was issued.
bool sameReceipt(const Request& r, const Payload& p) {
  return r.order_id == p.order_id && r.order_key == p.order_key && r.lines == p.lines &&
         r.payments == p.payments;
}

// The rates the fiscal rules allow a new receipt's lines: those of the document "fiscal" that
// the bridge knows as its defaults, else (no rules, none of them) all its defaults.
std::vector<std::int64_t> allowedRates(const std::optional<base::Bytes>& document) {
  std::vector<std::int64_t> defaults(kDefaultRates.begin(), kDefaultRates.end());
  if (!document) return defaults;
  auto parsed = base::ParseJson(textOf(*document));
  if (!parsed.Ok() || !parsed->is_object()) return defaults;
  const boost::json::object& o = parsed->get_object();
  const boost::json::value* allowed = o.if_contains("allowed");
  const boost::json::value* rules = o.if_contains("rules");
  if (allowed == nullptr || !allowed->is_bool() || !allowed->get_bool() || rules == nullptr ||
      !rules->is_object()) {
    return defaults;
  }
  const boost::json::value* list = rules->get_object().if_contains("rates");
  if (list == nullptr || !list->is_array()) return defaults;
  std::vector<std::int64_t> chosen;
  for (const boost::json::value& v : list->get_array()) {
    if (!v.is_int64()) continue;
    const std::int64_t rate = v.get_int64();
    if (std::find(kDefaultRates.begin(), kDefaultRates.end(), rate) != kDefaultRates.end() &&
        std::find(chosen.begin(), chosen.end(), rate) == chosen.end()) {
      chosen.push_back(rate);
    }
  }
  return chosen.empty() ? defaults : chosen;
}

}  // namespace

base::Result<IssuedReceipt> Keeper::Issue(const base::Context& ctx, std::string_view body,
                                          std::string_view staff_user_id) {
  QUARNEL_ASSIGN_OR_RETURN(KeyedBody keyed, readKeyed(body, longest_key_));
  const std::string key = keyed.key;
  if (options_.siblings != nullptr) {
    // A receipt issued here answers before any sibling is asked.
    QUARNEL_ASSIGN_OR_RETURN(std::optional<store::Issued> found, store_.FindReceipt(ctx, key));
    if (found) return answer(*found, body);
    if (std::optional<base::Bytes> theirs = options_.siblings->AskReceipt(ctx, key)) {
      base::Result<Payload> p = DecodePayload(textOf(*theirs));
      if (p.Ok() && p->key == key && p->number > 0) {
        return answerPayload(*p, std::string(), false, true, body);
      }
      log_.Error(
          "a sibling answered for a receipt with something that is not one; this bridge "
          "numbers its own",
          {{"key", key}});
    }
  }

  // Read at every rate known, the request is refused here only for what no rule of the server
  // changes; the rates allowed now, the terms and the clock are checked in the store's
  // transaction, with the state the receipt is numbered in.
  base::Result<Request> request = readRequest(std::move(keyed), kKnownRates);
  if (!request.Ok()) {
    if (options_.siblings == nullptr) {
      QUARNEL_ASSIGN_OR_RETURN(std::optional<store::Issued> found, store_.FindReceipt(ctx, key));
      if (found) return answer(*found, body);
    }
    return refusedRequest(ctx, body, request.Err());
  }
  const std::optional<base::WallTime> server_now = serverNow();
  const secret::MachineKey* machine_key = machineKey();
  const base::WallNowFn& now = options_.now;
  std::optional<Payload> built;
  base::Result<store::Issued> issued = store_.IssueReceipt(
      ctx,
      [&](const store::ReceiptSlot& slot) -> base::Result<store::BuiltReceipt> {
        base::Result<std::shared_ptr<const Terms>> terms = decodedTerms(slot.terms);
        if (!terms.Ok()) {
          return Wrap(terms.Err(), "the terms of offline receipts cannot be read back");
        }
        const std::shared_ptr<const OpenedSecret> secret = openedSecret(slot.secret, machine_key);
        return build(slot, **terms, *request, now(), secret.get(), built);
      },
      key, request->order_id, request->order_key, bridge_id_, staff_user_id, request->issued_at,
      [&](store::ReceiptReads& reads) { return readyToIssue(reads, *request, server_now); });
  if (!issued.Ok()) {
    if (base::As<Refusal>(issued.Err()) != nullptr) return issued.Err();
    if (std::optional<base::Error> refused = storeRefusal(issued.Err())) return *refused;
    return issued.Err();
  }
  if (issued->fresh && built) {
    return answerPayload(*built, std::move(issued->intent_key), true, false, body);
  }
  return answer(*issued, body);
}

base::Error Keeper::refusedRequest(const base::Context& ctx, std::string_view body,
                                   const base::Error& at_known_rates) {
  base::Result<std::optional<base::Bytes>> document = store_.Document(ctx, "fiscal");
  const std::vector<std::int64_t> allowed = allowedRates(document.Ok() ? *document : std::nullopt);
  base::Result<Request> request = readRequest(body, allowed, longest_key_);
  return request.Ok() ? at_known_rates : request.Err();
}

base::Status Keeper::readyToIssue(store::ReceiptReads& reads, const Request& request,
                                  const std::optional<base::WallTime>& server_now) {
  base::Result<std::optional<base::Bytes>> document = reads.Document("fiscal");
  QUARNEL_RETURN_IF_ERROR(
      checkRates(request, *keptRates(document.Ok() ? *document : std::nullopt)));
  const std::optional<store::HeldFiscal>& held = reads.Held();
  if (!held || held->block.closed) return Refuse(409, "receipts_off", kReceiptsOff);
  std::optional<base::WallTime> kept;
  if (!server_now) {
    base::Result<std::optional<base::Bytes>> setting = reads.Setting("fiscal.clock");
    if (setting.Ok() && setting->has_value()) kept = keptClock(textOf(**setting));
  }
  if (std::string problem = clockRule(options_.now(), server_now, kept); !problem.empty()) {
    return Refuse(409, "clock_wrong", std::move(problem));
  }
  return base::OkStatus();
}

const secret::MachineKey* Keeper::machineKey() {
  base::MutexLock lock(mu_);
  if (key_ == nullptr) {
    base::Result<secret::MachineKey> read = secret::MachineKey::Read();
    if (!read.Ok()) return nullptr;  // the secret cannot be opened: the builder refuses
    key_ = std::make_unique<const secret::MachineKey>(std::move(*read));
  }
  return key_.get();
}

std::shared_ptr<const std::vector<std::int64_t>> Keeper::keptRates(
    const std::optional<base::Bytes>& document) {
  base::MutexLock lock(decoded_mu_);
  if (rates_ == nullptr || rates_from_ != document) {
    rates_ = std::make_shared<const std::vector<std::int64_t>>(allowedRates(document));
    rates_from_ = document;
  }
  return rates_;
}

std::shared_ptr<const OpenedSecret> Keeper::openedSecret(const base::Bytes& sealed,
                                                         const secret::MachineKey* key) {
  if (key == nullptr) return nullptr;
  base::MutexLock lock(decoded_mu_);
  if (opened_ == nullptr || opened_from_ != sealed) {
    opened_.reset();
    base::Result<base::Bytes> opened = key->Open(sealed);
    if (!opened.Ok()) return nullptr;
    opened_ = std::make_shared<const OpenedSecret>(std::move(*opened));
    opened_from_ = sealed;
  }
  return opened_;
}

void Keeper::forgetOpened() {
  base::MutexLock lock(decoded_mu_);
  opened_.reset();
  opened_from_.clear();
}

base::Result<std::shared_ptr<const Terms>> Keeper::decodedTerms(const base::Bytes& json) {
  base::MutexLock lock(decoded_mu_);
  if (decoded_ == nullptr || decoded_from_ != json) {
    QUARNEL_ASSIGN_OR_RETURN(Terms terms, decodeTerms(textOf(json)));
    decoded_ = std::make_shared<const Terms>(std::move(terms));
    decoded_from_ = json;
  }
  return decoded_;
}

base::Result<IssuedReceipt> Keeper::answer(const store::Issued& issued,
                                           std::string_view body) const {
  base::Result<Payload> p = DecodePayload(textOf(issued.payload));
  if (!p.Ok()) return Wrap(p.Err(), "the receipt kept under this key cannot be read");
  return answerPayload(*p, issued.intent_key, issued.fresh, issued.copy, body);
}

base::Result<IssuedReceipt> Keeper::answerPayload(const Payload& p, std::string intent_key,
                                                  bool fresh, bool copy,
                                                  std::string_view body) const {
  if (!fresh) {
    // A repeat may use a rate no longer allowed: it was allowed when the receipt was issued.
    QUARNEL_ASSIGN_OR_RETURN(const Request again, readRequest(body, kKnownRates, longest_key_));
    if (!sameReceipt(again, p)) {
      return Refuse(409, "key_reused",
                    "a receipt was issued under this key for another order, other lines or "
                    "another payment");
    }
  }
  IssuedReceipt out{EncodeAnswer(p), std::move(intent_key), fresh};
  if (fresh) {
    log_.Info("a receipt was issued offline", {{"series", p.series},
                                               {"number", p.number},
                                               {"block", p.block_id},
                                               {"gross", Money(p.totals.gross)}});
  } else if (copy) {
    log_.Info("a page asked again for a receipt a sibling bridge issued; it is answered as issued",
              {{"series", p.series}, {"number", p.number}});
  }
  return out;
}

}  // namespace quarnel::fiscal
