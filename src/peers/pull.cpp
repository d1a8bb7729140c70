// Copying a sibling's handed-out order numbers and offline intents into this bridge's store.
//
// The intents come page by page, and the next page is asked for and read while the store
// writes the one before, so that the sibling, the network and this bridge's disk work at the
// same time. Only after a small page, though: a page of receipts may be 8 MiB, and the rows
// being written, the next answer and the rows read from it would then be three such pages.
// After a large page the next one is asked for once its rows are written and let go, so that a
// pull holds at most one large answer and its rows.
#include <set>
#include <thread>

#include "peers/internal/call.h"
#include "peers/internal/lives.h"
#include "peers/internal/pulls.h"
#include "peers/internal/rows.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kPullTimeout = std::chrono::seconds(45);
constexpr int kMaxPages = 10;
constexpr std::int64_t kMostCopies = 5000;
constexpr base::Duration kPruneEvery = std::chrono::hours(1);
constexpr base::Duration kCopiesKept = std::chrono::hours(24 * 7);
// The largest answer after which the next page is read while it is written: one eighth of the
// largest answer, so that the page ahead adds at most that to a pull's memory.
constexpr std::size_t kAheadAfter = Client::kMaxBodyBytes / 8;

std::string feedPath(std::string_view feed, std::int64_t since) {
  return "/peer/v1/" + std::string(feed) + "?since=" + std::to_string(since);
}

// One page of a sibling's feed as read: the cursor past it, whether more follow, the rows kept
// (usable, of a current sibling), how many rows could not be used, and the size of the answer
// they came in.
template <typename Copy>
struct PageIn {
  std::int64_t rev = 0;
  bool more = false;
  std::vector<Copy> kept;
  std::int64_t unusable = 0;
  std::size_t bytes = 0;
};
using NumbersIn = PageIn<store::NumberCopy>;
using IntentsIn = PageIn<store::Intent>;

// The page after the one being written, fetched and read on a thread of its own under a
// child of the pull's context. Dropped without `Take` (the pull ends early), the fetch is
// cancelled and waited for, so that nothing of the pull runs on after it.
class PageAhead {
 public:
  using Fetch = std::function<base::Result<IntentsIn>(const base::Context& ctx)>;
  PageAhead(const base::Context& ctx, Fetch fetch)
      : ctx_(ctx.WithCancel()), thread_([this, fetch] { page_ = fetch(ctx_); }) {}
  ~PageAhead() {
    if (!thread_.joinable()) return;
    ctx_.Cancel();
    thread_.join();
  }
  PageAhead(const PageAhead&) = delete;
  PageAhead& operator=(const PageAhead&) = delete;

  // Waits for the fetch and gives its page, or how it failed.
  base::Result<IntentsIn> Take() {
    thread_.join();
    return std::move(page_);
  }

 private:
  const base::Context ctx_;
  base::Result<IntentsIn> page_ = base::Error("the page was not fetched");
  std::thread thread_;  // last: it starts once everything it uses is made
};

}  // namespace

// One pull of one sibling: the cursors as it found them and moves them, whether it got to the
// end of the feeds, and the keys it copied. Its steps run on the pull's task one after the
// other; a page read ahead runs beside them but only reads.
class Pulls::Pass {
 public:
  Pass(Pulls& pulls, const base::Context& node_ctx, SibPtr s)
      : p_(pulls), node_ctx_(node_ctx), ctx_(node_ctx.WithTimeout(kPullTimeout)), s_(std::move(s)) {
    base::MutexLock lock(p_.roster_.mu);
    const SibState& known = p_.roster_.state(s_);
    numbers_ = known.numbers_since;
    intents_ = known.intents_since;
    announced_ = known.announced_rev;
    name_ = known.info.name;
  }

  void run() {
    std::optional<std::int64_t> cursor;
    if (takeNumbers()) cursor = takeIntents();
    p_.keepCursors(s_, numbers_, cursor, cursor && complete_, announced_);
    p_.tellCopied(copied_);
  }

 private:
  // Up to 10 pages of numbers; false when the step failed.
  bool takeNumbers() {
    for (int page = 1;; ++page) {
      const base::SteadyTime began = p_.b_.steady();
      base::Result<NumbersIn> got = readPage(ctx_, "numbers", numbers_, numberRowIn);
      if (!got.Ok()) {
        p_.pullFailed(node_ctx_, s_, began, got.Err());
        return false;
      }
      p_.roster_.answered(s_);
      sayUnusable("numbers", got->unusable);
      if (!keepNumbers(got->kept)) return false;
      numbers_ = got->rev;
      if (!got->more) return true;
      if (page == kMaxPages) return incomplete(true);
    }
  }

  // A page's numbers, stored; false when the store failed.
  bool keepNumbers(const std::vector<store::NumberCopy>& kept) {
    if (kept.empty()) return true;
    auto taken = p_.b_.config.store->TakeNumberCopies(storeCtx(), p_.b_.config.bridge_id, kept);
    if (taken.Ok()) return true;
    p_.once_.sayOnce("numbers",
                     "the numbers a sibling handed out could not be kept; they are asked for again",
                     {{"sibling", name_}, {"error", taken.Err()}});
    return false;
  }

  // One page of the feed from `since`, its rows read by `row_in` while the answer's body is at
  // hand, which is then let go.
  template <typename Copy>
  base::Result<PageIn<Copy>> readPage(const base::Context& call_ctx, std::string_view feed,
                                      std::int64_t since,
                                      RowIn<Copy> (*row_in)(std::string_view raw)) {
    PageIn<Copy> page;
    const base::Status called = p_.calls_.call(
        call_ctx, s_, "GET", feedPath(feed, since), std::nullopt,
        [&](std::string_view body) -> base::Status {
          page.bytes = body.size();
          QUARNEL_ASSIGN_OR_RETURN(FeedAnswer got, readFeedAnswer(body, feed));
          page.rev = got.rev;
          page.more = got.more;
          const std::vector<std::string> ids = p_.roster_.ids();
          for (std::string_view raw : got.rows) {
            RowIn<Copy> row = row_in(raw);
            if (!row.usable) {
              if (!row.quiet) ++page.unusable;
            } else if (std::find(ids.begin(), ids.end(), row.copy.origin) != ids.end()) {
              page.kept.push_back(std::move(row.copy));
            }
          }
          return base::OkStatus();
        });
    if (!called.Ok()) return called.Err();
    return page;
  }

  base::Result<IntentsIn> readIntents(const base::Context& call_ctx, std::int64_t since) {
    return readPage(call_ctx, "intents", since, rowIn);
  }

  // Rows of the feed that this bridge cannot keep: said once per sibling while the node lives.
  void sayUnusable(std::string_view feed, std::int64_t count) {
    if (count == 0) return;
    p_.once_.sayOnce(
        "unusable " + std::string(feed) + " " + s_->id,
        "a sibling sent " + std::string(feed) + " this bridge cannot keep; they are left out",
        {{"sibling", name_}, {"count", count}});
  }

  // The intents cursor the pull ends with, none when a call or the store failed (the cursor
  // then stays where the pull found it). A page's cursor counts only once its rows are stored.
  std::optional<std::int64_t> takeIntents() {
    base::SteadyTime began = p_.b_.steady();  // of the call that got `got`
    base::Result<IntentsIn> got = readIntents(ctx_, intents_);
    for (int page = 1;; ++page) {
      if (!got.Ok()) {
        p_.pullFailed(node_ctx_, s_, began, got.Err());
        return std::nullopt;
      }
      p_.roster_.answered(s_);
      IntentsIn in = std::move(*got);
      std::optional<PageAhead> ahead;
      base::SteadyTime ahead_began;
      if (in.more && page < kMaxPages && in.bytes <= kAheadAfter) {
        ahead_began = p_.b_.steady();
        ahead.emplace(ctx_, [this, since = in.rev](const base::Context& ahead_ctx) {
          return readIntents(ahead_ctx, since);
        });
      }
      // The rows may name numbers handed out after the numbers cursor: those come first.
      if (in.rev > numbers_ && !takeNumbers()) return std::nullopt;
      const std::optional<bool> kept = keepIntents(in);
      if (!kept) return std::nullopt;
      if (!*kept) return incomplete(intents_);
      intents_ = in.rev;
      if (!in.more) return intents_;
      if (page == kMaxPages) return incomplete(intents_);
      began = ahead ? ahead_began : p_.b_.steady();
      got = ahead ? ahead->Take() : readIntents(ctx_, intents_);
    }
  }

  // Stores one page's rows: true when they are kept, false when the store holds as many
  // copies as it takes, none when the store failed.
  std::optional<bool> keepIntents(IntentsIn& in) {
    sayUnusable("intents", in.unusable);
    auto taken = p_.b_.config.store->TakeCopies(storeCtx(), p_.b_.config.bridge_id, in.kept);
    in.kept.clear();  // let go before a page that was not read ahead is asked for
    if (!taken.Ok()) {
      p_.once_.sayOnce("copies", "a sibling's intents could not be kept; they are asked for again",
                       {{"sibling", name_}, {"error", taken.Err()}});
      return std::nullopt;
    }
    copied_.insert(copied_.end(), taken->new_keys.begin(), taken->new_keys.end());
    if (taken->full) {
      p_.once_.sayOnce("full",
                       "this bridge holds as many of its siblings' intents as it takes; the rest "
                       "are copied once they have reached the API",
                       {{"most", kMostCopies}});
      return false;
    }
    p_.once_.forget("full");
    return true;
  }

  // The pull stops short of the feeds' end: `value` is what its step gives.
  template <typename T>
  T incomplete(T value) {
    complete_ = false;
    return value;
  }

  // A store call is never cut off, neither by the pull's time nor by the node's end.
  base::Context storeCtx() const { return ctx_.Detached(); }

  Pulls& p_;
  const base::Context node_ctx_;
  const base::Context ctx_;  // the node's, within the pull's time
  const SibPtr s_;
  std::int64_t numbers_ = 0;
  std::int64_t intents_ = 0;
  std::int64_t announced_ = 0;
  std::string name_;
  bool complete_ = true;
  std::vector<std::string> copied_;
};

void Pulls::pull(const base::Context& node_ctx, const SibPtr& s) {
  Pass(*this, node_ctx, s).run();
  base::MutexLock lock(roster_.mu);
  roster_.state(s).pulling = false;
}

void Pulls::setCopied(std::function<void(const std::vector<std::string>&)> copied) {
  base::MutexLock lock(mu_);
  copied_ = std::move(copied);
}

void Pulls::pruneCopies(const base::Context& ctx, base::SteadyTime now, base::WallTime wall) {
  {
    base::MutexLock lock(mu_);
    if (base::IsZero(pruned_at_)) pruned_at_ = now;
    if (now - pruned_at_ < kPruneEvery) return;
    pruned_at_ = now;
  }
  // A sibling whose entry could not be taken this sync is still one: its copies stay.
  auto pruned =
      b_.config.store->PruneCopies(ctx.Detached(), roster_.named(), wall - kCopiesKept);
  if (!pruned.Ok()) {
    b_.log.Warn("could not drop the copies of bridges that are no siblings any more",
                {{"error", pruned.Err()}});
  } else if (*pruned > 0) {
    b_.log.Info("dropped the copies of bridges that are no siblings any more",
                {{"count", *pruned}});
  }
}

void Pulls::keepCursors(const SibPtr& s, std::int64_t numbers, std::optional<std::int64_t> intents,
                        bool complete, std::int64_t announced) {
  std::string name;
  {
    base::MutexLock lock(roster_.mu);
    if (!roster_.current(s)) return;
    SibState& known = roster_.state(s);
    known.numbers_since = numbers;
    if (intents) {
      known.intents_since = *intents;
      known.failures = 0;
    }
    if (complete) {
      known.pulled_once = true;
      known.pulled_rev = announced;
    }
    name = known.info.name;
  }
  if (intents && once_.forget("pull " + s->id)) {
    b_.log.Info("this bridge copies from a sibling again", {{"sibling", name}});
  }
}

void Pulls::pullFailed(const base::Context& node_ctx, const SibPtr& s, base::SteadyTime began,
                       const base::Error& err) {
  // A call that the node's end cut off says nothing of the sibling.
  if (node_ctx.EndedBy(err)) return;
  // Whether it counts by the roster's rule (lives.h): one that began before this bridge's last
  // stop, as a call whose time ran out while this bridge was stopped, or before the sibling's
  // current life, says nothing of how its calls go now.
  const bool counts = roster_.failed(s, began, &err);
  bool heard_now = false;
  std::string name;
  {
    base::MutexLock lock(roster_.mu);
    SibState& known = roster_.state(s);
    ++known.failures;
    heard_now = isHeard(known, b_.steady());
    name = known.info.name;
  }
  if (!heard_now) {
    b_.log.Debug("a silent sibling could not be called", {{"sibling", name}, {"error", err}});
    return;
  }
  // Nor is a call refused by a sibling that cannot know this bridge yet a failure to report:
  // should the refusals last, the roster counts them and the tick says it cannot be called, and
  // why.
  if (!counts || base::As<NotYetKnown>(err) != nullptr) return;
  once_.sayOnce("pull " + s->id,
                "a sibling is heard on the network and its calls fail; its intents and numbers "
                "are not copied until they work",
                {{"sibling", name}, {"error", err}});
}

void Pulls::tellCopied(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::function<void(const std::vector<std::string>&)> copied;
  {
    base::MutexLock lock(mu_);
    copied = copied_;
  }
  if (copied) copied(keys);
}

}  // namespace quarnel::peers
