// The server's documents: taking a fetch, the refused blocks that keep nothing of it, and the
// documents feed.
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using namespace testing;  // the store's test support

class DocumentsTest : public testing::StoreTest {
 protected:
  // Takes a fetch that has to succeed. The answer is sorted because TakeDocuments promises no
  // order. EXPECT with a return stands in for ASSERT, which cannot be used in a function that
  // returns a value.
  std::vector<std::string> take(const Documents& documents) {
    auto changed = store_->Documents().TakeDocuments(ctx_, documents);
    EXPECT_TRUE(changed.Ok()) << changed.Err().Text();
    if (!changed.Ok()) return {};
    std::sort(changed->begin(), changed->end());
    return *changed;
  }
  // Reads the table past the facets, so it shows what is really stored. The name is pasted into
  // the SQL text and must hold no quote.
  std::string setting(const std::string& name) {
    return QueryText(*raw_, "SELECT value FROM setting WHERE name = '" + name + "'");
  }
};

TEST_F(DocumentsTest, TakesNewAndChangedKindsAndKeepsTheRest) {
  EXPECT_EQ(take({"c1", "clock-1", {{"fiscal", B("{}")}, {"menu", B("[1]")}}, std::nullopt}),
            (std::vector<std::string>{"fiscal", "menu"}));
  clock_.Advance(5);
  // The same body byte for byte is no change, but the time of the fetch moves.
  EXPECT_EQ(take({"", "", {{"fiscal", B("{}")}, {"menu", B("[2]")}}, std::nullopt}),
            (std::vector<std::string>{"menu"}));
  // The two new kinds took revisions 1 and 2 and the changed menu took 3; the repeated fiscal body
  // took none.
  EXPECT_EQ(QueryInt(*raw_, "SELECT value FROM counter WHERE name = 'documents'"), 3);
  // The clock moved by 5 between the fetches, so this matches only the second one's time.
  EXPECT_EQ(setting("documents.at"), std::to_string(clock_.Millis()));
  // Empty cursor and clock leave the stored ones.
  EXPECT_EQ(setting("documents.cursor"), "c1");
  EXPECT_EQ(setting("documents.serverClock"), "clock-1");
  EXPECT_EQ(*store_->Documents().DocumentsCursor(ctx_), "c1");
  EXPECT_EQ(*store_->Documents().DocumentsAt(ctx_), base::FromUnixMillis(clock_.Millis()));

  auto menu = store_->Documents().Document(ctx_, "menu");
  ASSERT_TRUE(menu.Ok());
  EXPECT_EQ(*menu, B("[2]"));
  EXPECT_FALSE(store_->Documents().Document(ctx_, "other")->has_value());
}

TEST_F(DocumentsTest, NothingTakenNeverReadsAsATime) {
  EXPECT_EQ(*store_->Documents().DocumentsCursor(ctx_), "");
  EXPECT_TRUE(base::IsZero(*store_->Documents().DocumentsAt(ctx_)));
  // Text that begins with digits must not pass for 12 milliseconds after the epoch.
  ASSERT_TRUE(store_->Settings().SetSettings(ctx_, {{"documents.at", B("12x")}}).Ok());
  EXPECT_TRUE(base::IsZero(*store_->Documents().DocumentsAt(ctx_)));
}

TEST_F(DocumentsTest, ARefusedBlockKeepsNothingOfTheFetch) {
  struct Case {
    NumberBlock block;
    std::string error;
  };
  // The first two blocks each have an empty text; the other two have a bad range, one running
  // backwards and one starting at 0.
  const Case cases[] = {
      {{"b1", "", 1, 9, 1},
       "the server's block of order numbers has no id or no prefix; it is not taken"},
      {{"", "A", 1, 9, 1},
       "the server's block of order numbers has no id or no prefix; it is not taken"},
      {{"b1", "A", 5, 3, 5},
       "the server's block of order numbers runs from 5 to 3, which is no block; it is not "
       "taken"},
      {{"b1", "A", 0, 3, 0},
       "the server's block of order numbers runs from 0 to 3, which is no block; it is not "
       "taken"},
  };
  // The cases share one store, so a leftover of any of them would show in the counts after the
  // loop.
  for (const Case& c : cases) {
    // The document, cursor and clock are acceptable here; the block alone makes the call fail.
    auto changed =
        store_->Documents().TakeDocuments(ctx_, {"c9", "clock-9", {{"menu", B("[1]")}}, c.block});
    ASSERT_FALSE(changed.Ok());
    EXPECT_EQ(changed.Err().Text(), c.error);
  }
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM document"), 0);
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM setting"), 0);
  // The revision taken for the menu document is undone too, down to the counter's row.
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM counter WHERE name = 'documents'"), 0);
  EXPECT_FALSE(store_->Numbers().Block(ctx_)->has_value());
}

TEST_F(DocumentsTest, FeedGivesWhatChangedAfterTheCursor) {
  take({"", "", {{"a", B("1")}, {"b", B("2")}}, std::nullopt});
  auto all = store_->Documents().DocumentsSince(ctx_, 0);
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(all->rev, 2);
  EXPECT_EQ(all->kinds.size(), 2u);

  take({"", "", {{"b", B("3")}}, std::nullopt});
  // Asking from the revision handed out before gives only what came later: "b" moved to 3 while
  // "a" stayed at 1.
  auto later = store_->Documents().DocumentsSince(ctx_, all->rev);
  ASSERT_TRUE(later.Ok());
  EXPECT_EQ(later->rev, 3);
  EXPECT_EQ(later->kinds, (std::map<std::string, Bytes>{{"b", B("3")}}));
  // The current revision as a cursor gives nothing, because only rows above it are read.
  EXPECT_TRUE(store_->Documents().DocumentsSince(ctx_, 3)->kinds.empty());

  // A cursor from before the counter was reset starts over.
  auto reset = store_->Documents().DocumentsSince(ctx_, 99);
  // 99 is above the store's 3 and is read as 0, so both kinds come again though neither has
  // changed.
  ASSERT_TRUE(reset.Ok());
  EXPECT_EQ(reset->rev, 3);
  EXPECT_EQ(reset->kinds.size(), 2u);
}

}  // namespace
}  // namespace quarnel::store
