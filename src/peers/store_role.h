// The sibling node's role on the store: the revision it announces, the feeds it serves and
// copies, the pages' tickets it takes for its printers or hands to a sibling, and the receipts
// it answers for. `StoreRoles` binds each operation to the store's facet for it. The settings
// it keeps are the store's own role (`store::Settings`), given to the node beside this one.
//
// Every operation takes the caller's cancellation signal first and may be called from any
// thread. `StoreRoles` does not own the store, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace quarnel::peers {

// Gives the node a narrow view of the store: an interface of the operations it uses, and an
// adapter that fulfils them on a real `store::Store`. Each call in `StoreRoles` becomes a single
// call on one of four facets (`Copies`, `Numbers`, `Tickets`, `Fiscal`), with the arguments in the
// same order and the result or error handed back unchanged. The adapter holds nothing but a
// pointer to the store and takes no lock, so thread safety and atomicity rest with the facets, and
// two calls in a row are not one transaction. The node gets the adapter as a plain pointer in its
// `Config`, so teardown goes node, then roles, then store.
class Store {
 public:
  // Virtual so that deleting an implementation through a `Store` pointer runs that
  // implementation's destructor.
  virtual ~Store() = default;

  virtual base::Result<std::int64_t> IntentRev(const base::Context& ctx) = 0;
  // `cut_off` is a point on the wall clock, not an age: to mean 8 days the caller passes the
  // present time minus 8 * 24 = 192 hours. A steady time has a different type.
  virtual base::Result<std::int64_t> PruneCopies(const base::Context& ctx,
                                                 const std::vector<std::string>& keep,
                                                 base::WallTime cut_off) = 0;
  // `self` and `asker` have one type, and so do `since` and `n`, so the compiler does not notice a
  // swap: a call meant as since 0, n 50 would go through as since 50, n 0.
  virtual base::Result<store::IntentsPage> PeerIntents(const base::Context& ctx,
                                                       std::string_view self,
                                                       std::string_view asker,
                                                       const std::vector<std::string>& origins,
                                                       std::int64_t since, std::int64_t n) = 0;
  virtual base::Result<store::NumbersPage> PeerNumbers(const base::Context& ctx,
                                                       std::string_view self,
                                                       std::string_view asker,
                                                       const std::vector<std::string>& origins,
                                                       std::int64_t since, std::int64_t n) = 0;
  virtual base::Result<store::Entry> AcceptLocal(const base::Context& ctx, std::string_view key,
                                                 std::string_view printer_id,
                                                 const base::Bytes& bytes) = 0;
  // Two layers to check: an error means the lookup failed, while a good result may still hold an
  // empty optional. Treating the two alike would turn a store failure into a missing receipt.
  virtual base::Result<std::optional<store::Issued>> FindReceipt(const base::Context& ctx,
                                                                 std::string_view key) = 0;
  virtual base::Result<store::Copied> TakeCopies(const base::Context& ctx, std::string_view self,
                                                 const std::vector<store::Intent>& rows) = 0;
  virtual base::Result<std::int64_t> TakeNumberCopies(
      const base::Context& ctx, std::string_view self,
      const std::vector<store::NumberCopy>& copies) = 0;
  virtual base::Result<std::vector<store::Entry>> LocalFor(
      const base::Context& ctx, const std::vector<std::string>& printers,
      const std::vector<std::string>& skip, std::int64_t n) = 0;
  virtual base::Result<std::vector<store::Entry>> UnansweredFor(
      const base::Context& ctx, const std::vector<std::string>& siblings,
      const std::vector<std::string>& skip, std::int64_t n) = 0;
  // This and the other ticket steps that return a `Status` have no value to give, so the status is
  // the caller's one sign that the step was not recorded.
  virtual base::Status ClaimForward(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Status SendingTo(const base::Context& ctx, std::string_view key,
                                 std::string_view sibling_id) = 0;
  virtual base::Status Forwarded(const base::Context& ctx, std::string_view key,
                                 std::string_view sibling_id, std::string_view detail) = 0;
  virtual base::Status Unforward(const base::Context& ctx, std::string_view key,
                                 std::string_view detail) = 0;
  virtual base::Status Unanswered(const base::Context& ctx, std::string_view key,
                                  std::string_view detail) = 0;
  virtual base::Result<std::vector<store::Entry>> EndUnanswered(
      const base::Context& ctx, const std::vector<std::string>& listed) = 0;
  virtual base::Result<std::optional<store::Entry>> LocalEntry(const base::Context& ctx,
                                                               std::string_view key) = 0;
};

// An operation added to `Store` needs its override here too, or this class turns abstract and can
// no longer be constructed. `override` makes a signature that drifts from the interface fail to
// compile.
class StoreRoles : public Store {
 public:
  // Takes a reference, so a caller holding a smart pointer must know that the store opened before
  // dereferencing it. `explicit` keeps a store from turning into a role unnoticed, as a
  // short-lived temporary.
  explicit StoreRoles(store::Store& store) : store_(&store) {}

  base::Result<std::int64_t> IntentRev(const base::Context& ctx) override {
    return store_->Copies().IntentRev(ctx);
  }
  base::Result<std::int64_t> PruneCopies(const base::Context& ctx,
                                         const std::vector<std::string>& keep,
                                         base::WallTime cut_off) override {
    return store_->Copies().PruneCopies(ctx, keep, cut_off);
  }
  base::Result<store::IntentsPage> PeerIntents(const base::Context& ctx, std::string_view self,
                                               std::string_view asker,
                                               const std::vector<std::string>& origins,
                                               std::int64_t since, std::int64_t n) override {
    return store_->Copies().PeerIntents(ctx, self, asker, origins, since, n);
  }
  // Takes the same parameters as the intents feed but is answered by `Numbers`, not `Copies`; the
  // page type returned is what tells the two calls apart.
  base::Result<store::NumbersPage> PeerNumbers(const base::Context& ctx, std::string_view self,
                                               std::string_view asker,
                                               const std::vector<std::string>& origins,
                                               std::int64_t since, std::int64_t n) override {
    return store_->Numbers().PeerNumbers(ctx, self, asker, origins, since, n);
  }
  base::Result<store::Entry> AcceptLocal(const base::Context& ctx, std::string_view key,
                                         std::string_view printer_id,
                                         const base::Bytes& bytes) override {
    return store_->Tickets().AcceptLocal(ctx, key, printer_id, bytes);
  }
  base::Result<std::optional<store::Issued>> FindReceipt(const base::Context& ctx,
                                                         std::string_view key) override {
    return store_->Fiscal().FindReceipt(ctx, key);
  }
  base::Result<store::Copied> TakeCopies(const base::Context& ctx, std::string_view self,
                                         const std::vector<store::Intent>& rows) override {
    return store_->Copies().TakeCopies(ctx, self, rows);
  }
  // Stored through another facet than the intents' copies, in a call of its own, so one of the two
  // can succeed while the other fails.
  base::Result<std::int64_t> TakeNumberCopies(
      const base::Context& ctx, std::string_view self,
      const std::vector<store::NumberCopy>& copies) override {
    return store_->Numbers().TakeNumberCopies(ctx, self, copies);
  }
  // `printers` and `skip` are both lists of strings: swapped, they still compile and ask for the
  // wrong tickets.
  base::Result<std::vector<store::Entry>> LocalFor(const base::Context& ctx,
                                                   const std::vector<std::string>& printers,
                                                   const std::vector<std::string>& skip,
                                                   std::int64_t n) override {
    return store_->Tickets().LocalFor(ctx, printers, skip, n);
  }
  base::Result<std::vector<store::Entry>> UnansweredFor(const base::Context& ctx,
                                                        const std::vector<std::string>& siblings,
                                                        const std::vector<std::string>& skip,
                                                        std::int64_t n) override {
    return store_->Tickets().UnansweredFor(ctx, siblings, skip, n);
  }
  // Nothing is held here once the call returns, so another thread's call on the same key can come
  // in before the next step.
  base::Status ClaimForward(const base::Context& ctx, std::string_view key) override {
    return store_->Tickets().ClaimForward(ctx, key);
  }
  base::Status SendingTo(const base::Context& ctx, std::string_view key,
                         std::string_view sibling_id) override {
    return store_->Tickets().SendingTo(ctx, key, sibling_id);
  }
  // Sibling first, then detail: both are string views, and `Unforward` and `Unanswered` have the
  // detail in second place after the key.
  base::Status Forwarded(const base::Context& ctx, std::string_view key,
                         std::string_view sibling_id, std::string_view detail) override {
    return store_->Tickets().Forwarded(ctx, key, sibling_id, detail);
  }
  base::Status Unforward(const base::Context& ctx, std::string_view key,
                         std::string_view detail) override {
    return store_->Tickets().Unforward(ctx, key, detail);
  }
  base::Status Unanswered(const base::Context& ctx, std::string_view key,
                          std::string_view detail) override {
    return store_->Tickets().Unanswered(ctx, key, detail);
  }
  // An empty `listed` gets no shortcut here; it reaches the store as it is.
  base::Result<std::vector<store::Entry>> EndUnanswered(
      const base::Context& ctx, const std::vector<std::string>& listed) override {
    return store_->Tickets().EndUnanswered(ctx, listed);
  }
  // As with a receipt, an empty optional in a good result is not an error.
  base::Result<std::optional<store::Entry>> LocalEntry(const base::Context& ctx,
                                                       std::string_view key) override {
    return store_->Tickets().LocalEntry(ctx, key);
  }

 private:
  // Not owned and never null, as it is set from a reference. Copies of this object share the one
  // store.
  store::Store* store_;
};

}  // namespace quarnel::peers
