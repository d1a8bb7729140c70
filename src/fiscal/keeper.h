// The fiscal keeper: takes the server's terms for offline receipts at every sync (checking
// them, sealing their secret, keeping them with their block of receipt numbers in the store,
// or forgetting them), reports this bridge's progress through its blocks, keeps the server's
// time against which a receipt's date is checked, and issues receipts.
//
// One keeper per run of the core. `Report` and `Synced` are the uplink's (its loop's task);
// `Issue` runs on the tasks of the pages' requests, several at once: issuing is made safe by
// the store's one connection and transaction, not by the keeper's lock, which guards only the
// keeper's own fields. The store's roles (and the siblings, when given) must outlive the keeper.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "fiscal/payload.h"
#include "fiscal/store_role.h"
#include "secret/secret.h"
#include "store/settings.h"
#include "uplink/roles.h"

namespace quarnel::fiscal {

struct Request;      // a page's receipt request as read (internal/request.h)
class OpenedSecret;  // the offline QR secret opened, wiped when it goes (issue.cpp)
struct Terms;        // the server's terms as kept (internal/terms.h)

// The sibling bridges, asked whether one of them issued a receipt under a page's key already.
class Siblings {
 public:
  virtual ~Siblings() = default;
  // The payload a heard sibling gives for the key; none when none gives one.
  virtual std::optional<base::Bytes> AskReceipt(const base::Context& ctx, std::string_view key) = 0;
};

struct KeeperOptions {
  base::WallNowFn now = base::WallNow();  // dates receipts
  // Measures time passed since the server's time was heard, since the server's time was last
  // written down, and since each block was last reported.
  base::SteadyNowFn steady = base::SteadyNow();
  Siblings* siblings = nullptr;  // none: no sibling is asked
};

// A receipt as the page is answered.
struct IssuedReceipt {
  base::Bytes answer;      // series, number, date and time, totals, QR address
  std::string intent_key;  // of its "receipt.issued" intent; empty when a sibling answered
  bool fresh = false;      // issued by this very call
};

class Keeper final : public uplink::Fiscal {
 public:
  Keeper(Store& store, store::Settings& settings, std::string bridge_id,
         base::Logger log = base::Logger(), KeeperOptions options = {});

  // uplink::Fiscal.
  std::optional<store::FiscalReport> Report(const base::Context& ctx) override;
  void Synced(const base::Context& ctx, const std::optional<store::FiscalReport>& sent,
              const std::optional<store::FiscalReport>& heard,
              const uplink::RawJSON& fiscal_offline, base::WallTime date) override;

  // Issues a receipt for a page's request, or answers again the one issued under its key. A
  // refused request is an error carrying a `Refusal`; other errors are the bridge's own.
  base::Result<IssuedReceipt> Issue(const base::Context& ctx, std::string_view body,
                                    std::string_view staff_user_id);

 private:
  // Forgets the terms; `problem` is why, empty when the server withdrew them.
  void drop(const base::Context& ctx, const std::string& problem) REQUIRES(mu_);
  void heardServer(const base::Context& ctx, base::WallTime date) REQUIRES(mu_);
  // The server's time now, when it was heard in this run within kHeardTrusted.
  std::optional<base::WallTime> serverNow() EXCLUDES(mu_);

  // Issuing (issue.cpp).
  // The refusal of a request that is refused at every rate known: as it is at the rates
  // allowed now, which may refuse an earlier line.
  base::Error refusedRequest(const base::Context& ctx, std::string_view body,
                             const base::Error& at_known_rates);
  // In the store's transaction: whether a new receipt may be issued for the request now, by
  // the rates allowed, the terms held and the clock.
  base::Status readyToIssue(store::ReceiptReads& reads, const Request& request,
                            const std::optional<base::WallTime>& server_now);
  // The machine key, read when a receipt first needs it and kept for the keeper's life; none
  // while it cannot be read.
  const secret::MachineKey* machineKey() EXCLUDES(mu_);
  // The rates allowed by the store's document "fiscal" (none: not stored), decoded again only
  // when that document changes.
  std::shared_ptr<const std::vector<std::int64_t>> keptRates(
      const std::optional<base::Bytes>& document) EXCLUDES(decoded_mu_);
  // The sealed secret opened with `key`, opened again only when it changes; none when it
  // cannot be opened.
  std::shared_ptr<const OpenedSecret> openedSecret(const base::Bytes& sealed,
                                                   const secret::MachineKey* key)
      EXCLUDES(decoded_mu_);
  // Lets the opened secret go (wiped once no receipt being built holds it): when terms are
  // taken or forgotten, so that no secret the store no longer holds stays open here.
  void forgetOpened() EXCLUDES(decoded_mu_);
  // The terms decoded from the store's JSON of them, decoded again only when that JSON changes.
  base::Result<std::shared_ptr<const Terms>> decodedTerms(const base::Bytes& json)
      EXCLUDES(decoded_mu_);
  // The page's answer from a kept payload; a repeat is compared with the request first.
  base::Result<IssuedReceipt> answer(const store::Issued& issued, std::string_view body) const;
  base::Result<IssuedReceipt> answerPayload(const Payload& p, std::string intent_key, bool fresh,
                                            bool copy, std::string_view body) const;

  Store& store_;
  store::Settings& settings_;
  const std::string bridge_id_;
  const base::Logger log_;
  const KeeperOptions options_;
  // The longest page key: the receipt's intent key stays within 200 characters.
  const std::size_t longest_key_;

  base::Mutex mu_;
  std::string taken_ GUARDED_BY(mu_);  // fingerprint of the terms last taken; empty: none
  std::string said_ GUARDED_BY(mu_);   // the last problem logged, or "absent"
  std::map<std::string, base::SteadyTime> tried_ GUARDED_BY(mu_);  // block id -> last reported
  base::WallTime server_ GUARDED_BY(mu_) = base::kZeroTime;        // zero: not heard in this run
  base::SteadyTime heard_at_ GUARDED_BY(mu_);
  std::optional<base::SteadyTime> kept_ GUARDED_BY(mu_);  // when "fiscal.clock" was last written
  // Set once, never replaced: a pointer to it stays good while the keeper lives.
  std::unique_ptr<const secret::MachineKey> key_ GUARDED_BY(mu_);

  // Taken inside the store's transaction, so apart from `mu_`, which is held around store
  // calls, and never held while calling the store (it may be taken while `mu_` is held, never
  // the other way round).
  base::Mutex decoded_mu_;
  base::Bytes decoded_from_ GUARDED_BY(decoded_mu_);  // the JSON `decoded_` was read from
  std::shared_ptr<const Terms> decoded_ GUARDED_BY(decoded_mu_);
  std::optional<base::Bytes> rates_from_ GUARDED_BY(decoded_mu_);  // the document of `rates_`
  std::shared_ptr<const std::vector<std::int64_t>> rates_ GUARDED_BY(decoded_mu_);
  // The secret as opened, kept wiped on its own; a new sealed secret replaces it.
  base::Bytes opened_from_ GUARDED_BY(decoded_mu_);
  std::shared_ptr<const OpenedSecret> opened_ GUARDED_BY(decoded_mu_);
};

// The receipts' part of the status document.
struct Status {
  bool on = false;  // terms held and their block open
  std::string series;
  std::string block;
  std::int64_t numbers_left = 0;
  std::int64_t waiting = 0;  // this bridge's receipts not yet sent
  std::string problem;

  bool operator==(const Status&) const = default;
};

// Reads the status; it cannot fail, its trouble is its `problem`.
Status ReadStatus(const base::Context& ctx, Store& store, const std::string& bridge_id);
void WriteStatus(base::JsonWriter& w, const Status& s);

}  // namespace quarnel::fiscal
