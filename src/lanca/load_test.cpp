/*
 * Calls `Load` on a settings store held by the test and checks which authority comes back, the
 * sentence that explains it and what was written. `Keep` puts a state into the four settings,
 * `MustLoad` loads at a given wall time, and `AsideRoots` reads the list back; authorities are
 * told apart by their roots. An authority lives from one day before its making to 3650 days after,
 * so the tests choose `now` or the making date to land inside or outside that life. The count of
 * writes shows whether `Load` changed the store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_read.h"
#include "lanca/authority.h"
#include "lanca/internal/stored.h"
#include "lanca/testing/lanca.h"
#include "secret/secret.h"

namespace quarnel::lanca {
namespace {

using testing::At;
using testing::Days;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kCtx = base::Context::Background();
const base::WallTime kMade = At("2026-01-10T12:00:00Z");

class LoadTest : public ::testing::Test {
 protected:
  // Keys are sealed with the machine key, so the one set when `Made` runs decides whether `Load`
  // can open them later.
  void SetUp() override { testing::UseMachineKey(dir_.File("machine.key")); }
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }

  // Load that must succeed.
  Loaded MustLoad(base::WallTime now) {
    auto loaded = Load(kCtx, settings_, "Counter 1", now);
    EXPECT_TRUE(loaded.Ok()) << loaded.Err().Text();
    return loaded.Ok() ? *loaded : Loaded{};
  }
  // The aside records' roots, in order.
  std::vector<Bytes> AsideRoots() {
    std::vector<Bytes> roots;
    auto json = base::ParseJson(settings_.Text("lanca.aside"));
    EXPECT_TRUE(json.Ok());
    for (const auto& record : json->as_array()) {
      auto root =
          base::Base64Decode(std::string_view(record.at("root").as_string()), base::Base64::kStd);
      EXPECT_TRUE(root.Ok());
      roots.push_back(*root);
    }
    return roots;
  }
  // Writes the settings as a bridge would have kept them: `current` and `aside`.
  void Keep(const internal::Stored& current, const std::vector<internal::Stored>& aside) {
    // Spelled out by hand, not through the code under test, so a change of the stored form makes
    // these tests fail.
    std::string json = "[";
    for (const internal::Stored& s : aside) {
      if (json.size() > 1) json += ",";
      json += "{\"root\":\"" + base::Base64Encode(s.root, base::Base64::kStd) +
              "\",\"intermediate\":\"" + base::Base64Encode(s.intermediate, base::Base64::kStd) +
              "\",\"key\":\"" + base::Base64Encode(s.key, base::Base64::kStd) + "\"}";
    }
    json += "]";
    ASSERT_TRUE(settings_
                    .SetSettings(kCtx, {{"lanca.root", current.root},
                                        {"lanca.intermediate", current.intermediate},
                                        {"lanca.key", current.key},
                                        {"lanca.aside", Bytes(json.begin(), json.end())}})
                    .Ok());
    // From here the count shows the writes of `Load` alone.
    settings_.writes = 0;
  }
  static internal::Stored Made(base::WallTime now) {
    auto created = internal::Create("Counter 1", now);
    EXPECT_TRUE(created.Ok()) << created.Err().Text();
    return created.Ok() ? created->stored : internal::Stored{};
  }

  quarnel::testing::TempDir dir_{"lanca-load"};
  testing::StoreSettings settings_{dir_};
};

TEST_F(LoadTest, AnEmptyStoreGetsANewAuthority) {
  const Loaded loaded = MustLoad(kMade);
  EXPECT_EQ(loaded.sentence, "made: this bridge had none yet");
  EXPECT_EQ(settings_.writes, 1);
  EXPECT_EQ(settings_.Text("lanca.aside"), "[]");
  EXPECT_EQ(settings_.Get("lanca.root"), loaded.authority->RootDer());
  EXPECT_EQ(settings_.Get("lanca.intermediate"), loaded.authority->IntermediateDer());
  EXPECT_EQ(loaded.authority->Begins(), kMade - Days(1));
  EXPECT_EQ(loaded.authority->Ends(), kMade + Days(3650));

  // The next start uses it as it is.
  const Loaded again = MustLoad(kMade + Days(1));
  EXPECT_EQ(again.sentence, "");
  EXPECT_EQ(again.authority->RootDer(), loaded.authority->RootDer());
  EXPECT_EQ(settings_.writes, 1);
}

TEST_F(LoadTest, TheCurrentOneIsKeptWhileNinetyDaysAreLeft) {
  struct Case {
    int days_left;
    bool kept;
  };
  // Ninety days exactly are still enough; the limit is below that.
  for (const Case c : {Case{91, true}, Case{90, true}, Case{89, false}}) {
    SCOPED_TRACE(c.days_left);
    const internal::Stored first = Made(kMade);
    // `Keep` replaces all four settings, so no case sees what the one before left.
    Keep(first, {});
    // This is 2036-01-08, so with 89 days left the clock says 2035-10-11.
    const base::WallTime ends = kMade + Days(3650);
    const Loaded loaded = MustLoad(ends - Days(c.days_left));
    if (c.kept) {
      EXPECT_EQ(loaded.sentence, "");
      EXPECT_EQ(loaded.authority->RootDer(), first.root);
      EXPECT_EQ(settings_.writes, 0);
    } else {
      EXPECT_EQ(loaded.sentence,
                "made: the PC's clock (2035-10-11) is past the end of every one this bridge "
                "has; they are kept");
      EXPECT_NE(loaded.authority->RootDer(), first.root);
      EXPECT_EQ(AsideRoots(), std::vector<Bytes>{first.root});
    }
  }
}

TEST_F(LoadTest, AClockBeforeEveryAuthorityChangesNothing) {
  MustLoad(kMade);
  const auto before = settings_.Snapshot();
  auto loaded = Load(kCtx, settings_, "Counter 1", At("2019-03-01T08:00:00Z"));
  ASSERT_FALSE(loaded.Ok());
  EXPECT_TRUE(base::Is(loaded.Err(), ErrClockBefore));
  EXPECT_EQ(loaded.Err().Text(),
            "the PC's clock is before this bridge's certificate authority was made (the clock "
            "says 2019-03-01, the authority begins on 2026-01-09); nothing is changed");
  EXPECT_EQ(settings_.Snapshot(), before);
  // The one write is that of the first load.
  EXPECT_EQ(settings_.writes, 1);
}

TEST_F(LoadTest, AClockSetRightAgainReturnsToTheAuthoritySetAside) {
  const Loaded first = MustLoad(kMade);
  // The clock jumps twenty years ahead: the first one has ended, a new one is made.
  const Loaded ahead = MustLoad(kMade + Days(20 * 365));
  // The jump is 20 * 365 = 7300 days, well past the first one's end at day 3650; the second begins
  // at day 7299.
  EXPECT_THAT(ahead.sentence, StartsWith("made: the PC's clock (2046-"));
  EXPECT_EQ(AsideRoots(), std::vector<Bytes>{first.authority->RootDer()});
  // Set right: the one made ahead has not begun, the first one holds the clock again.
  const Loaded back = MustLoad(kMade + Days(200));
  // Day 200 is long before day 7299 and within the first one's life, so the two change places.
  EXPECT_EQ(back.sentence,
            "returned to the one made on 2026-01-10: the PC's clock is within its life again");
  EXPECT_EQ(back.authority->RootDer(), first.authority->RootDer());
  EXPECT_EQ(AsideRoots(), std::vector<Bytes>{ahead.authority->RootDer()});
  EXPECT_EQ(settings_.Get("lanca.root"), first.authority->RootDer());
}

TEST_F(LoadTest, OfTwoQualifyingAsideOnesTheOneThatBeganFirstIsTaken) {
  // Made 3700 days ago with a life of 3650, so it ended 50 days ago.
  const internal::Stored ended = Made(kMade - Days(3700));
  const internal::Stored later = Made(kMade - Days(10));
  const internal::Stored earlier = Made(kMade - Days(20));
  // The later one stands first in the list, so taking the first that qualifies would give the
  // wrong answer.
  Keep(ended, {later, earlier});
  const Loaded loaded = MustLoad(kMade);
  EXPECT_EQ(loaded.authority->RootDer(), earlier.root);
  EXPECT_THAT(loaded.sentence, StartsWith("returned to the one made on 2025-12-21"));
  // The former current one heads the list, followed by the rest in their old order.
  EXPECT_EQ(AsideRoots(), (std::vector<Bytes>{ended.root, later.root}));
}

TEST_F(LoadTest, SixteenKeptAuthoritiesAreTheMost) {
  std::vector<internal::Stored> aside;
  // These ended 50 to 64 days ago and the current one 40 days ago, so none holds the clock; 15 and
  // 1 make the 16.
  for (int i = 0; i < 15; ++i) aside.push_back(Made(kMade - Days(3700 + i)));
  Keep(Made(kMade - Days(3690)), aside);
  const auto before = settings_.Snapshot();
  auto loaded = Load(kCtx, settings_, "Counter 1", kMade);
  ASSERT_FALSE(loaded.Ok());
  EXPECT_EQ(loaded.Err().Text(),
            "this bridge already keeps 16 certificate authorities, none of which holds the PC's "
            "clock (2026-01-10); no more are made");
  EXPECT_EQ(settings_.Snapshot(), before);
  EXPECT_EQ(settings_.writes, 0);

  // With fifteen a sixteenth is made.
  aside.pop_back();
  Keep(Made(kMade - Days(3690)), aside);
  EXPECT_THAT(MustLoad(kMade).sentence, StartsWith("made: the PC's clock"));
  // There were 14 set aside and 1 current: the new one becomes current and the other 15 go aside.
  EXPECT_EQ(AsideRoots().size(), 15u);
}

TEST_F(LoadTest, AKeySealedOnAnotherMachineIsReplacedAndLost) {
  // Must be made before the machine key is changed, or it could be opened.
  const internal::Stored other_machine = Made(kMade);
  testing::UseMachineKey(dir_.File("this-machine.key"));
  Keep(other_machine, {});
  const Loaded loaded = MustLoad(kMade + Days(1));
  EXPECT_THAT(loaded.sentence,
              StartsWith("made: the stored one cannot be used: its key cannot be opened on this "
                         "machine: open: "));
  // A current authority that cannot be read is not set aside, so its parts are gone after the
  // write.
  EXPECT_EQ(settings_.Text("lanca.aside"), "[]");

  // With readable ones set aside that all ended, the clock's sentence is given instead.
  Keep(other_machine, {Made(kMade - Days(3700))});
  EXPECT_EQ(MustLoad(kMade).sentence,
            "made: the PC's clock (2026-01-10) is past the end of every one this bridge has; "
            "they are kept");
  // Only the ended one, which was sealed with this machine's key; the unreadable current one is
  // dropped again.
  EXPECT_EQ(AsideRoots().size(), 1u);
}

TEST_F(LoadTest, AStoredAuthorityWhosePartsDoNotBelongTogetherIsNotUsed) {
  // Two whole authorities of the same date, whose parts are mixed below.
  const internal::Stored a = Made(kMade);
  const internal::Stored b = Made(kMade);
  auto ed25519 = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    auto der = crypto::Pkcs8Der(key);
    EVP_PKEY_free(key);
    // Sealed properly, so that it opens and only its kind is wrong.
    auto sealed = secret::Seal(*der);
    return *sealed;
  }();
  struct Case {
    const char* name;
    internal::Stored stored;
    const char* error;
  };
  // Each case has just one thing wrong, so the error must name that thing. In the last one the key
  // does fit the intermediate, which leaves only the signature to fail.
  const Case cases[] = {
      {"no root", {{}, a.intermediate, a.key}, "its root certificate cannot be read: "},
      {"broken intermediate",
       {a.root, Bytes{0x30, 0x03, 1, 2, 3}, a.key},
       "its intermediate certificate cannot be read: "},
      {"sealed garbage", {a.root, a.intermediate, Bytes{1, 2, 3}}, "its key cannot be opened"},
      {"not an ECDSA key", {a.root, a.intermediate, ed25519}, "its key is not an ECDSA key"},
      {"another intermediate's key",
       {a.root, a.intermediate, b.key},
       "its key is not the intermediate certificate's"},
      {"another root",
       {b.root, a.intermediate, a.key},
       "its intermediate was not signed by its root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keep(c.stored, {});
    const Loaded loaded = MustLoad(kMade);
    EXPECT_THAT(loaded.sentence,
                StartsWith(std::string("made: the stored one cannot be used: ") + c.error));
  }
}

TEST_F(LoadTest, AnUnreadableAsideRecordStaysAsideAndIsNeverChosen) {
  internal::Stored broken = Made(kMade);
  // Root and dates stay good and would hold the clock; the key alone makes it unreadable.
  broken.key = Bytes{9, 9, 9};
  const internal::Stored ended = Made(kMade - Days(3700));
  Keep(ended, {broken});
  const Loaded loaded = MustLoad(kMade);
  EXPECT_THAT(loaded.sentence, StartsWith("made: the PC's clock"));
  // The broken record is written back behind the former current one, although it cannot be used.
  EXPECT_EQ(AsideRoots(), (std::vector<Bytes>{ended.root, broken.root}));
}

TEST_F(LoadTest, FailuresLeaveTheSettingsAsTheyWere) {
  // Broken JSON, no array, an item that is no object, and a root that is not Base64.
  const std::string bad_lists[] = {"{", "{}", "[1]", "[{\"root\":\"@@\"}]"};
  for (const std::string& list : bad_lists) {
    SCOPED_TRACE(list);
    ASSERT_TRUE(
        settings_.SetSettings(kCtx, {{"lanca.aside", Bytes(list.begin(), list.end())}}).Ok());
    auto loaded = Load(kCtx, settings_, "Counter 1", kMade);
    ASSERT_FALSE(loaded.Ok());
    EXPECT_THAT(loaded.Err().Text(),
                StartsWith("the certificate authorities set aside cannot be read: "));
    EXPECT_EQ(settings_.Text("lanca.aside"), list);
  }
  // An empty value counts as no list, so this time `Load` gets as far as the write.
  ASSERT_TRUE(settings_.SetSettings(kCtx, {{"lanca.aside", {}}}).Ok());
  // Set only now, since the line above needs a write that works.
  settings_.write_error = base::Error("disk full");
  auto loaded = Load(kCtx, settings_, "Counter 1", kMade);
  ASSERT_FALSE(loaded.Ok());
  EXPECT_EQ(loaded.Err().Text(), "the certificate authority could not be stored: disk full");
}

}  // namespace
}  // namespace quarnel::lanca
