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

#include "peers/internal/client.h"
#include "peers/internal/rows.h"
#include "peers/internal/sib.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kPullTimeout = std::chrono::seconds(45);
constexpr int kMaxPages = 10;
constexpr std::int64_t kMostCopies = 5000;
// The largest answer after which the next page is read while it is written: one eighth of the
// largest answer, so that the page ahead adds at most that to a pull's memory.
constexpr std::size_t kAheadAfter = Client::kMaxBodyBytes / 8;

std::string feedPath(std::string_view feed, std::int64_t since) {
  return "/peer/v1/" + std::string(feed) + "?since=" + std::to_string(since);
}

// One page of a sibling's intents as read: the cursor past it, whether more follow, the rows
// kept (usable, of a current sibling), how many rows could not be used, and the size of the
// answer they came in.
struct IntentsIn {
  std::int64_t rev = 0;
  bool more = false;
  std::vector<store::Intent> kept;
  std::int64_t unusable = 0;
  std::size_t bytes = 0;
};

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

void Node::pull(const base::Context& node_ctx, const SibPtr& s) {
  const base::Context ctx = node_ctx.WithTimeout(kPullTimeout);
  // A store call is never cut off, neither by the pull's time nor by the node's end.
  const base::Context store_ctx = ctx.Detached();
  std::int64_t numbers = 0;
  std::int64_t intents = 0;
  std::int64_t announced = 0;
  std::string name;
  {
    base::MutexLock lock(mu_);
    numbers = s->numbers_since;
    intents = s->intents_since;
    announced = s->announced_rev;
    name = s->info.name;
  }
  bool complete = true;
  std::vector<std::string> copied;

  // Up to 10 pages of numbers; false when the step failed.
  auto takeNumbers = [&]() -> bool {
    for (int page = 1;; ++page) {
      NumbersAnswer got;
      const base::Status called = call(ctx, s, "GET", feedPath("numbers", numbers), std::nullopt,
                                       [&](std::string_view body) -> base::Status {
                                         QUARNEL_ASSIGN_OR_RETURN(got, readNumbersAnswer(body));
                                         return base::OkStatus();
                                       });
      if (!called.Ok()) {
        pullFailed(s, called.Err());
        return false;
      }
      answered(s);
      const std::vector<std::string> ids = SiblingIDs();
      std::vector<store::NumberCopy> kept;
      for (store::NumberCopy& n : got.numbers) {
        if (numberIn(n) && std::find(ids.begin(), ids.end(), n.origin) != ids.end()) {
          kept.push_back(std::move(n));
        }
      }
      if (!kept.empty()) {
        auto taken = config_.store->TakeNumberCopies(store_ctx, config_.bridge_id, kept);
        if (!taken.Ok()) {
          sayOnce("numbers",
                  "the numbers a sibling handed out could not be kept; they are asked for again",
                  {{"sibling", name}, {"error", taken.Err()}});
          return false;
        }
      }
      numbers = got.rev;
      if (!got.more) return true;
      if (page == kMaxPages) {
        complete = false;
        return true;
      }
    }
  };

  // One page of intents from `since`.
  auto readIntents = [&](const base::Context& call_ctx,
                         std::int64_t since) -> base::Result<IntentsIn> {
    IntentsIn page;
    // The rows are read while the answer's body is at hand, which is then let go.
    const base::Status called =
        call(call_ctx, s, "GET", feedPath("intents", since), std::nullopt,
             [&](std::string_view body) -> base::Status {
               page.bytes = body.size();
               QUARNEL_ASSIGN_OR_RETURN(IntentsAnswer got, readIntentsAnswer(body));
               page.rev = got.rev;
               page.more = got.more;
               const std::vector<std::string> ids = SiblingIDs();
               for (std::string_view raw : got.rows) {
                 RowIn row = rowIn(raw);
                 if (!row.usable) {
                   ++page.unusable;
                 } else if (std::find(ids.begin(), ids.end(), row.intent.origin) != ids.end()) {
                   page.kept.push_back(std::move(row.intent));
                 }
               }
               return base::OkStatus();
             });
    if (!called.Ok()) return called.Err();
    return page;
  };

  // The intents cursor a pull ends with, none when a call or the store failed (the cursor then
  // stays where the pull found it). A page's cursor counts only once its rows are stored.
  auto pullIntents = [&]() -> std::optional<std::int64_t> {
    base::Result<IntentsIn> got = readIntents(ctx, intents);
    for (int page = 1;; ++page) {
      if (!got.Ok()) {
        pullFailed(s, got.Err());
        return std::nullopt;
      }
      answered(s);
      IntentsIn in = std::move(*got);
      const bool last = !in.more || page == kMaxPages;
      std::optional<PageAhead> ahead;
      if (!last && in.bytes <= kAheadAfter) {
        ahead.emplace(ctx, [&readIntents, since = in.rev](const base::Context& ahead_ctx) {
          return readIntents(ahead_ctx, since);
        });
      }
      // The rows may name numbers handed out after the numbers cursor: those come first.
      if (in.rev > numbers && !takeNumbers()) return std::nullopt;
      if (in.unusable > 0) {
        sayOnce("unusable " + s->id,
                "a sibling sent intents this bridge cannot keep; they are left out",
                {{"sibling", name}, {"count", in.unusable}});
      }
      auto taken = config_.store->TakeCopies(store_ctx, config_.bridge_id, in.kept);
      in.kept.clear();  // let go before a page that was not read ahead is asked for
      if (!taken.Ok()) {
        sayOnce("copies", "a sibling's intents could not be kept; they are asked for again",
                {{"sibling", name}, {"error", taken.Err()}});
        return std::nullopt;
      }
      copied.insert(copied.end(), taken->new_keys.begin(), taken->new_keys.end());
      if (taken->full) {
        sayOnce("full",
                "this bridge holds as many of its siblings' intents as it takes; the rest are "
                "copied once they have reached the API",
                {{"most", kMostCopies}});
        complete = false;
        return intents;
      }
      forget("full");
      intents = in.rev;
      if (!in.more) return intents;
      if (page == kMaxPages) {
        complete = false;
        return intents;
      }
      got = ahead ? ahead->Take() : readIntents(ctx, intents);
    }
  };

  if (!takeNumbers()) {
    keepCursors(s, numbers, std::nullopt, false, announced);
  } else if (const std::optional<std::int64_t> cursor = pullIntents(); !cursor) {
    keepCursors(s, numbers, std::nullopt, false, announced);
  } else {
    keepCursors(s, numbers, *cursor, complete, announced);
  }
  tellCopied(copied);
  base::MutexLock lock(mu_);
  s->pulling = false;
}

void Node::keepCursors(const SibPtr& s, std::int64_t numbers, std::optional<std::int64_t> intents,
                       bool complete, std::int64_t announced) {
  bool again = false;
  std::string name;
  {
    base::MutexLock lock(mu_);
    auto it = siblings_.find(s->id);
    if (it == siblings_.end() || it->second != s) return;
    s->numbers_since = numbers;
    if (intents) {
      s->intents_since = *intents;
      s->failures = 0;
      again = said_.erase("pull " + s->id) > 0;
    }
    if (complete) {
      s->pulled_once = true;
      s->pulled_rev = announced;
    }
    name = s->info.name;
  }
  if (again) log_.Info("this bridge copies from a sibling again", {{"sibling", name}});
}

void Node::pullFailed(const SibPtr& s, const base::Error& err) {
  failed(s);
  bool heard_now = false;
  std::string name;
  {
    base::MutexLock lock(mu_);
    ++s->failures;
    heard_now = isHeard(*s, steady_());
    name = s->info.name;
  }
  if (heard_now) {
    sayOnce("pull " + s->id,
            "a sibling is heard on the network and its calls fail; its intents and numbers are "
            "not copied until they work",
            {{"sibling", name}, {"error", err}});
  } else {
    log_.Debug("a silent sibling could not be called", {{"sibling", name}, {"error", err}});
  }
}

}  // namespace quarnel::peers
