#include "peers/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/duration.h"
#include "base/json_writer.h"
#include "peers/announcement.h"
#include "peers/internal/addresses.h"
#include "peers/testing/node_fixture.h"
#include "peers/testing/peers.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "uplink/uplink.h"

namespace quarnel::peers {
namespace {

using namespace std::chrono_literals;
using testing::FakeClocks;
using testing::kSource;
using testing::NewKey;
using testing::NodeTest;
using testing::SiblingOf;
using testing::TestKey;

// A sync's list that names `id` in an entry the node cannot take this time, or no longer names
// it ("gone"); `key` is its key, where the entry has a usable one.
struct ListCase {
  std::string name;
  std::string id;
  std::string raw;
  bool gone;
};
// An entry of the server's list as it comes.
std::string listEntry(const std::string& id, const std::string& public_key) {
  return R"({"id":")" + id + R"(","publicKey":")" + public_key + R"("})";
}
std::vector<ListCase> listCases(const TestKey& key) {
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += listEntry("s" + std::to_string(i), NewKey().public_key) + ",";
  const std::string long_id(65, 'a');
  return {
      {"no public key", "a", R"([{"id":"a"}])", false},
      {"a key not Ed25519", "a", "[" + listEntry("a", "AAAA") + "]", false},
      {"listed ninth", "a", "[" + eight + listEntry("a", key.public_key) + "]", false},
      {"an id too long", long_id, "[" + listEntry(long_id, key.public_key) + "]", false},
      {"gone", "a", "[" + listEntry("b", NewKey().public_key) + "]", true},
  };
}

TEST_F(NodeTest, TakesTheFirstEightUsableEntries) {
  std::vector<Sibling> list = {SiblingOf("self", NewKey()), SiblingOf("", NewKey())};
  Sibling bad = SiblingOf("bad", NewKey());
  bad.public_key = "AAAA";
  list.push_back(bad);
  Sibling first = SiblingOf("s0", a_);
  first.name = "first";
  list.push_back(first);
  list.push_back(SiblingOf("s0", NewKey()));
  for (int i = 1; i < 9; ++i) list.push_back(SiblingOf("s" + std::to_string(i), NewKey()));
  node_->SetSiblings(list);
  EXPECT_EQ(node_->SiblingIDs(),
            (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"}));
  EXPECT_EQ(node_->Report().front().name, "first");
  EXPECT_EQ(lines_->Count({"this bridge knows its siblings in the shop", "siblings=8"}), 1);
  EXPECT_EQ(changed_, 1);
}

TEST_F(NodeTest, TheSameSiblingsKeepTheirStateAndAKeyChangeGivesAFreshRecord) {
  Sibling s = SiblingOf("a", a_);
  node_->SetSiblings({s});
  take(announcement(a_, "a", 10));
  ASSERT_TRUE(heard("a"));
  auto client = NodeTesting::ClientOf(*node_, "a");
  const int lines = static_cast<int>(lines_->With("").size());

  s.name = "renamed";
  s.rank = 0;
  node_->SetSiblings({s});
  EXPECT_EQ(static_cast<int>(lines_->With("").size()), lines);
  EXPECT_EQ(changed_, 2);  // the list, then the first hearing; not the same list again
  EXPECT_EQ(NodeTesting::ClientOf(*node_, "a"), client);
  const Heard h = node_->Report().at(0);
  EXPECT_TRUE(h.heard);
  EXPECT_EQ(h.name, "renamed");
  EXPECT_EQ(h.rank, 0);
  base::JsonWriter w;
  WriteHeard(w, h);
  EXPECT_NE(w.Text().find(R"("rank":0)"), std::string::npos) << w.Text();

  node_->SetSiblings({SiblingOf("a", NewKey())});
  EXPECT_NE(NodeTesting::ClientOf(*node_, "a"), client);
  EXPECT_FALSE(heard("a"));
  EXPECT_EQ(lines_->Count("this bridge knows its siblings in the shop"), 2);
  node_->SetSiblings({});
  EXPECT_EQ(lines_->Count({"a bridge is no longer this one's sibling", "dropped=\"[bridge a]\""}), 1);
}

// The uplink hands each sync's list to the node through its role, not through SetSiblings: a
// ticket handed to a sibling that the list no longer names ends there just as well. One whose
// entry the list still names, but that cannot be used in this sync, stays in doubt, after a
// restart from the kept list too, and the next whole list finds it; a sibling really gone ends
// it, the same from the kept list.
TEST_F(NodeTest, TheUplinksListEndsTheUnansweredTicketsOfASiblingThatLeftTheListOnly) {
  const base::Context bg = base::Context::Background();
  int n = 0;
  // The ticket was handed to the case's sibling.
  for (const ListCase& c : listCases(a_)) {
    SCOPED_TRACE(c.name);
    open();
    uplink::UplinkHooks hooks;
    node_->BindUplink(hooks);
    ASSERT_NE(hooks.siblings, nullptr);
    ASSERT_EQ(*hooks.siblings->Take(WriteSiblings({SiblingOf("a", a_)})), 1u);
    // The store of the node as it is now: a start-up opens it again.
    const auto tickets = [this]() -> auto& { return store_->Tickets(); };
    const std::string id = "t" + std::to_string(++n);
    const std::string key = "local:" + id;
    ASSERT_TRUE(tickets().AcceptLocal(bg, id, "a-queue", base::Bytes{'x'}).Ok());
    ASSERT_TRUE(tickets().ClaimForward(bg, key).Ok());
    ASSERT_TRUE(tickets().SendingTo(bg, key, c.id).Ok());
    const auto in_doubt = [&] {
      const auto e = tickets().LocalEntry(bg, id);
      EXPECT_TRUE(e.Ok() && e->has_value());
      return e.Ok() && e->has_value() && (*e)->state == store::State::kForwarding &&
             (*e)->forwarded_to == c.id;
    };

    const uplink::SiblingList list = hooks.siblings->Parse(c.raw, "self");
    ASSERT_TRUE(hooks.siblings->Take(list.json).Ok());
    EXPECT_EQ(in_doubt(), !c.gone);
    // A start-up takes the kept list alone.
    open();
    hooks = {};
    node_->BindUplink(hooks);
    ASSERT_TRUE(hooks.siblings->Take(list.json).Ok());
    EXPECT_EQ(in_doubt(), !c.gone);
    if (c.gone) {
      const auto ended = tickets().LocalEntry(bg, id);
      ASSERT_TRUE(ended.Ok() && ended->has_value());
      EXPECT_EQ((*ended)->state, store::State::kUncertain);
      EXPECT_EQ((*ended)->detail, "handed to " + c.id +
                                      ", which did not answer and has left the shop's list; it "
                                      "may have printed there");
      continue;
    }
    const uplink::SiblingList whole = hooks.siblings->Parse("[" + listEntry(c.id, a_.public_key) + "]",
                                                            "self");
    ASSERT_TRUE(hooks.siblings->Take(whole.json).Ok());
    const auto found = tickets().UnansweredFor(bg, {c.id}, {}, 20);
    ASSERT_TRUE(found.Ok());
    EXPECT_TRUE(std::any_of(found->begin(), found->end(),
                            [&](const store::Entry& e) { return e.key == key; }));
  }
}

TEST_F(NodeTest, ReportOfASiblingNeverHeard) {
  node_->SetSiblings({SiblingOf("a", a_)});
  const std::vector<Heard> report = node_->Report();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_FALSE(report[0].heard);
  base::JsonWriter w;
  WriteHeard(w, report[0]);
  EXPECT_EQ(w.Text(),
            R"({"id":"a","name":"bridge a","heard":false,"lastHeardAt":"0001-01-01T00:00:00Z","standingIn":false})");
}

TEST_F(NodeTest, HeardForTenSecondsAndReplayableFrom130) {
  node_->SetSiblings({SiblingOf("a", a_)});
  EXPECT_FALSE(node_->Replayable("nobody"));
  clock_.Advance(119s);
  EXPECT_FALSE(node_->Replayable("a"));
  clock_.Advance(1s);
  EXPECT_TRUE(node_->Replayable("a"));  // never heard: 120 s after the list named it

  take(announcement(a_, "a", 1));
  EXPECT_EQ(lines_->Count({"a sibling is heard", "at=" + kSource}), 1);
  clock_.Advance(10s - 1ns);
  EXPECT_TRUE(heard("a"));
  clock_.Advance(1ns);
  EXPECT_FALSE(heard("a"));
  clock_.Advance(120s - 1ns);  // 130 s after it was last heard, less a moment
  EXPECT_FALSE(node_->Replayable("a"));
  clock_.Advance(1ns);
  EXPECT_TRUE(node_->Replayable("a"));
}

TEST_F(NodeTest, RefusesWhatNoSiblingSent) {
  node_->SetSiblings({SiblingOf("a", a_)});
  TestKey stranger = NewKey();
  std::string forged = announcement(a_, "a", 5);
  forged.replace(forged.find("\"rev\":1"), 7, "\"rev\":2");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {announcement(stranger, "stranger", 5), kSource},
      {announcement(stranger, "a", 5), kSource},
      {forged, kSource},
      {announcement(a_, "a", 5), "8.8.8.8"},
      {announcement(a_, "a", 5), "127.0.0.1"},
  };
  for (const auto& [datagram, source] : refused) {
    take(datagram, source);
    EXPECT_FALSE(heard("a")) << source << " " << datagram;
  }
  take(announcement(a_, "a", 5));
  EXPECT_TRUE(heard("a"));
}

TEST_F(NodeTest, TakesEachSequenceOnceAndKeepsThemAcrossARestart) {
  node_->SetSiblings({SiblingOf("a", a_)});
  const std::string first = announcement(a_, "a", 100, 1);
  take(first);
  EXPECT_TRUE(NodeTesting::Poked(*node_));  // a revision not pulled yet
  take(first);
  take(announcement(a_, "a", 99, 2));
  EXPECT_FALSE(NodeTesting::Poked(*node_));
  take(announcement(a_, "a", 101, 1));
  EXPECT_TRUE(NodeTesting::Poked(*node_));  // no pull has ended complete: each one pokes

  NodeTesting::KeepSeqs(*node_, true);
  open();
  node_->SetSiblings({SiblingOf("a", a_)});
  take(first);
  EXPECT_FALSE(heard("a"));
  take(announcement(a_, "a", 102));
  EXPECT_TRUE(heard("a"));
}

TEST_F(NodeTest, AClockFarApartIsSaidOnceUntilAGoodAnnouncement) {
  node_->SetSiblings({SiblingOf("a", a_)});
  take(announcement(a_, "a", 1, 1, 5min + 1s));
  take(announcement(a_, "a", 2, 1, 7min + 3s));
  EXPECT_FALSE(heard("a"));
  EXPECT_EQ(lines_->Count({"its clock and this PC's are more than 5 minutes apart",
                           "apart=-5m1s"}), 1);
  take(announcement(a_, "a", 3, 1, -5min));
  EXPECT_TRUE(heard("a"));
  take(announcement(a_, "a", 4, 1, 6min));
  EXPECT_EQ(lines_->Count("more than 5 minutes apart"), 2);
}

// An announcement more than 5 minutes old is refused, but it is from a clock apart only when it
// was so far from this PC's clock already when it arrived, not when it merely waited in the
// socket while this bridge did not run.
TEST_F(NodeTest, AnAnnouncementOldFromWaitingInTheSocketIsNoClockApart) {
  struct Case {
    std::string name;
    base::Duration skew;    // of the sibling's clock
    base::Duration waited;  // in the socket
    std::string apart;      // said; empty: nothing said
  };
  const std::vector<Case> cases = {
      {"read as it arrived", -6min, 0s, "apart=6m0s"},
      {"waited 6 minutes", -6min, 6min, ""},
      {"waited 10 minutes, from a clock a minute behind", -11min, 10min, ""},
      {"8 minutes old after 2 minutes in the socket", -8min, 2min, "apart=6m0s"},
      {"from a clock ahead, after a minute in the socket", 6min, 1min, "apart=-7m0s"},
  };
  std::uint64_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_ = std::make_shared<::quarnel::testing::LogLines>();
    open();
    node_->SetSiblings({SiblingOf("a", a_)});
    NodeTesting::Take(*node_, announcement(a_, "a", seq++, 1, c.skew), kSource, clock_.Wall(),
                      clock_.Steady(), c.waited);
    EXPECT_FALSE(heard("a"));
    EXPECT_EQ(lines_->Count("more than 5 minutes apart"), c.apart.empty() ? 0 : 1);
    if (!c.apart.empty()) {
      EXPECT_EQ(lines_->Count({"more than 5 minutes apart", c.apart}), 1);
    }
  }
}

TEST_F(NodeTest, LimitsTheRateOfDatagrams) {
  node_->SetSiblings({SiblingOf("a", a_)});
  std::uint64_t seq = 1;
  // Ten from one source in one instant pass, the eleventh is dropped.
  for (int i = 0; i < 10; ++i) take(announcement(a_, "a", seq++), "192.168.1.40");
  const std::string eleventh = announcement(a_, "a", 1000);
  take(eleventh, "192.168.1.40");
  take(eleventh, "192.168.1.41");
  EXPECT_EQ(NodeTesting::SourceOf(*node_, "a"), "192.168.1.41");
}

TEST(Limiter, BurstRefillAndTheCapOnKeys) {
  Limiter limiter(40, 20);
  const base::SteadyTime t0 = base::kZeroSteadyTime + 1s;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(limiter.allow("all", t0));
  EXPECT_FALSE(limiter.allow("all", t0));
  EXPECT_FALSE(limiter.allow("all", t0 + 49ms));
  EXPECT_TRUE(limiter.allow("all", t0 + 50ms + 1ms));
  for (int i = 0; i < 255; ++i) limiter.allow("k" + std::to_string(i), t0);
  EXPECT_FALSE(limiter.allow("all", t0 + 51ms));
  limiter.allow("k-257th", t0 + 51ms);  // the 257th key empties the table
  EXPECT_TRUE(limiter.allow("all", t0 + 51ms));
}

TEST_F(NodeTest, SequencesOnlyGrowAcrossRestarts) {
  auto udp = UdpSocket::Open(0);
  ASSERT_TRUE(udp.Ok());
  node_->Open(std::nullopt, std::nullopt, "");
  // Without a port nothing is sent and no sequence is taken.
  NodeTesting::Announce(*node_, &*udp);
  EXPECT_FALSE(store_->Settings().Setting(base::Context::Background(), "peers.seq")->has_value());

  auto sockets = Listen(0);
  ASSERT_TRUE(sockets.Ok()) << sockets.Err().Text();
  const std::uint64_t millis = static_cast<std::uint64_t>(base::UnixMillis(clock_.Wall()));
  auto seq = [&] {
    auto v = store_->Settings().Setting(base::Context::Background(), "peers.seq");
    return std::stoull(std::string(v->value().begin(), v->value().end()));
  };
  open();
  node_->Open(std::move(sockets->tcp), std::nullopt, "");
  NodeTesting::Announce(*node_, &sockets->udp);
  EXPECT_EQ(seq(), millis + 1 + 10000);
  EXPECT_TRUE(store_->Settings().SetSettings(base::Context::Background(),
                                             {{"peers.seq", base::Bytes{'9', '9', '9', '9', '9', '9', '9', '9', '9', '9', '9', '9', '9', '9'}}}).Ok());
  auto again = Listen(0);
  ASSERT_TRUE(again.Ok());
  open();
  node_->Open(std::move(again->tcp), std::nullopt, "");
  NodeTesting::Announce(*node_, &again->udp);
  EXPECT_EQ(seq(), 99999999999999ull + 1 + 10000);
}

TEST_F(NodeTest, ListeningReasons) {
  EXPECT_EQ(node_->Listening().reason, "not started");
  node_->Open(std::nullopt, std::nullopt, "");
  EXPECT_EQ(node_->Listening().reason, "the peer port is not open");
  EXPECT_EQ(node_->Port(), 0);
}

TEST(PortSetting, ReadsTheVariable) {
  struct Case {
    const char* value;
    int port;
    bool on;
    bool error;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 47613, true, false},
                                         {"  ", 47613, true, false},
                                         {" OFF ", 0, false, false},
                                         {" 47614 ", 47614, true, false},
                                         {"0", 0, false, true},
                                         {"65536", 0, false, true},
                                         {"47613x", 0, false, true}}) {
    if (c.value == nullptr) {
      ::unsetenv(kPeerPortVar);
    } else {
      ::setenv(kPeerPortVar, c.value, 1);
    }
    auto got = PortSetting();
    ASSERT_EQ(!got.Ok(), c.error) << (c.value ? c.value : "unset");
    if (c.error) {
      EXPECT_EQ(got.Err().Text(),
                std::string("QUARNEL_PEER_PORT is \"") + c.value + "\", which is neither a port nor \"off\"");
      continue;
    }
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->on, c.on);
  }
  ::unsetenv(kPeerPortVar);
}

TEST_F(NodeTest, LendsOnlyNetworkPrintersAndOnlyWhenTheyChange) {
  Sibling s = SiblingOf("a", a_);
  s.printers = {{"p-serial", "", "serial", "COM1", ""}, {"p-tcp", "", "tcp", "192.168.1.9:9100", ""}};
  node_->SetSiblings({s});
  node_->SetSiblings({s});
  EXPECT_EQ(node_->SiblingPrinters(), (std::vector<std::string>{"p-serial", "p-tcp"}));
  ASSERT_EQ(borrowed_.size(), 1u);
  ASSERT_EQ(borrowed_[0].first.size(), 1u);
  EXPECT_EQ(borrowed_[0].first[0].id, "p-tcp");
  EXPECT_EQ(borrowed_[0].first[0].address, "192.168.1.9:9100");
  node_->SetSiblings({});
  ASSERT_EQ(borrowed_.size(), 2u);
  EXPECT_TRUE(borrowed_[1].first.empty());
}

TEST_F(NodeTest, TargetsAndSiblingAddresses) {
  Sibling s = SiblingOf("a", a_, {"192.168.1.31", "10.0.0.5", "8.8.8.8"});
  s.peer_port = 47620;
  node_->SetSiblings({s});
  EXPECT_EQ(NodeTesting::Targets(*node_, "a"),
            (std::vector<std::string>{"192.168.1.31:47620", "10.0.0.5:47620"}));
  take(announcement(a_, "a", 1));
  EXPECT_EQ(NodeTesting::Targets(*node_, "a"),
            (std::vector<std::string>{"192.168.1.30:47613", "192.168.1.31:47613", "10.0.0.5:47613"}));
  EXPECT_TRUE(NodeTesting::IsSiblingAddress(*node_, "::ffff:10.0.0.5"));
  EXPECT_FALSE(NodeTesting::IsSiblingAddress(*node_, "10.0.0.6"));
}

TEST(SubnetBroadcasts, PrivateNetworksOfEightToThirtyBits) {
  using netif::Interface;
  const std::uint32_t up = netif::kFlagUp | netif::kFlagBroadcast;
  auto net = [](std::vector<std::uint8_t> ip, std::vector<std::uint8_t> mask) {
    return netif::IPNet{std::move(ip), std::move(mask)};
  };
  const std::vector<Interface> interfaces = {
      {1, up | netif::kFlagLoopback, {net({127, 0, 0, 1}, {255, 0, 0, 0})}},
      {2, up,
       {net({192, 168, 1, 20}, {255, 255, 255, 0}), net({10, 1, 2, 3}, {255, 255, 255, 254}),
        net({10, 9, 9, 9}, {255, 255, 255, 255}), net({203, 0, 113, 5}, {255, 255, 255, 0}),
        net({172, 16, 5, 1}, {255, 240, 0, 0}), net({192, 168, 1, 21}, {255, 255, 255, 0}),
        net({10, 0, 0, 1}, {255, 0, 255, 0})}},
      {3, netif::kFlagBroadcast, {net({192, 168, 7, 1}, {255, 255, 255, 0})}},
      {4, up | netif::kFlagPointToPoint, {net({192, 168, 8, 1}, {255, 255, 255, 0})}},
  };
  EXPECT_EQ(subnetBroadcasts(interfaces),
            (std::vector<netif::IPv4>{{192, 168, 1, 255}, {172, 31, 255, 255}}));
}

// A sibling's copies are not sent as a silent one's right after a stop of this bridge's own: not
// before a tick has seen it, nor until this bridge has listened for 10 seconds.
TEST_F(NodeTest, ASiblingsCopiesAreNotSentRightAfterAStopOfThisBridgesOwn) {
  node_->SetSiblings({SiblingOf("a", a_)});
  NodeTesting::Edit(*node_, "a", [](auto& s) { s.pulling = true; });
  take(announcement(a_, "a", 1));
  NodeTesting::Beat(*node_);
  NodeTesting::Tick(*node_);
  clock_.Advance(200s);
  EXPECT_FALSE(node_->Replayable("a"));
  for (int i = 0; i < 20; ++i) {
    NodeTesting::Tick(*node_);
    EXPECT_FALSE(node_->Replayable("a")) << "tick " << i;
    clock_.Advance(500ms);
    NodeTesting::Beat(*node_);
  }
  NodeTesting::Tick(*node_);
  EXPECT_TRUE(node_->Replayable("a"));
}

// A stop of this bridge's own is seen wherever it lands: between two ticks, or inside one (here
// while the printer manager borrows), whether the watch or the tick wakes first after it. Then a
// sibling heard until the stop is not taken for silent while the receiver has not run yet. A
// tick that itself takes long while the watch beats on is no stop: the sibling that sent
// nothing all that time is silent.
TEST_F(NodeTest, AStopOfItsOwnIsSeenWhereverItLands) {
  enum class Where { kBetweenTicks, kInsideATick };
  struct Case {
    std::string name;
    Where where;
    bool watch_first;  // the watch wakes before the next tick
    bool beating;      // the watch beats all along: no stop, a slow tick
  };
  const std::vector<Case> cases = {
      {"between two ticks", Where::kBetweenTicks, false, false},
      {"between two ticks, the watch first", Where::kBetweenTicks, true, false},
      {"inside a tick", Where::kInsideATick, false, false},
      {"inside a tick, the watch first", Where::kInsideATick, true, false},
      {"a slow tick", Where::kInsideATick, false, true},
  };
  std::uint64_t seq = 1;  // the sibling's next announcement: the store keeps the last one heard
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_ = std::make_shared<::quarnel::testing::LogLines>();
    lending_ = nullptr;
    open();
    // "b" is never heard: stood in for 10 s after it was listed, and that tick lends.
    Sibling b = SiblingOf("b", NewKey());
    b.printers = {{"p-tcp", "", "tcp", "192.168.1.9:9100", ""}};
    node_->SetSiblings({SiblingOf("a", a_), b});
    for (const char* id : {"a", "b"}) {
      NodeTesting::Edit(*node_, id, [](auto& st) { st.pulling = true; });
    }
    for (int i = 0; i < 20; ++i) {  // "a" announces every 2 s until 8 s
      if (i % 4 == 0) take(announcement(a_, "a", seq++));
      NodeTesting::Beat(*node_);
      NodeTesting::Tick(*node_);
      clock_.Advance(500ms);
    }
    // 20 s go by: this bridge stopped, or busy with the lending while the watch beats on.
    auto twenty_seconds = [&] {
      for (int i = 0; i < 80; ++i) {
        clock_.Advance(250ms);
        if (c.beating) NodeTesting::Beat(*node_);
      }
      if (c.watch_first) NodeTesting::Beat(*node_);
    };
    if (c.where == Where::kInsideATick) lending_ = twenty_seconds;
    const std::size_t lent = borrowed_.size();
    NodeTesting::Beat(*node_);
    NodeTesting::Tick(*node_);
    ASSERT_EQ(borrowed_.size(), lent + 1);
    lending_ = nullptr;
    EXPECT_EQ(lines_->Count("a sibling is silent"), 0);
    if (c.where == Where::kBetweenTicks) twenty_seconds();
    clock_.Advance(500ms);
    NodeTesting::Tick(*node_);
    const bool stop = !c.beating;
    EXPECT_EQ(lines_->Count({"this bridge did not run for a while", "stopped=20"}), stop ? 1 : 0);
    EXPECT_EQ(lines_->Count({"a sibling is silent", "bridge a"}), stop ? 0 : 1);
    EXPECT_EQ(node_->Report()[0].standing_in, !stop);
  }
}

// The start's own work between opening the node and its loop (the first sync's writes to a slow
// disk, here 6 seconds in steps of 2) is no stop: the watch beats from the opening on.
TEST_F(NodeTest, ASlowStartIsNoStop) {
  std::atomic<int> beats = 0;
  Options options{clock_.WallFn(), [] { return std::vector<netif::IPv4>{}; }, clock_.SteadyFn()};
  options.boot = [&] {
    ++beats;
    return base::BootTime(clock_.Steady().time_since_epoch());
  };
  open(std::move(options));
  node_->Open(std::nullopt, std::nullopt, "no peer port in this test");
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(2s);
    const int before = beats;
    ASSERT_TRUE(::quarnel::testing::Eventually([&] { return beats > before + 1; }));
  }
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread loop([&] { node_->Run(ctx); });
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(lines_->Count("this bridge did not run for a while"), 0);
}

// A stop as the bridge starts, after the uplink restored the last sync's siblings and before the
// loop runs, is seen as any other: said once, and a sibling never heard is not
// stood in for until this bridge has listened for 10 seconds.
TEST_F(NodeTest, AStopAsTheBridgeStartsIsSeen) {
  node_->Open(std::nullopt, std::nullopt, "no peer port in this test");
  uplink::UplinkHooks hooks;
  node_->BindUplink(hooks);
  const std::string kept = "[" + listEntry("a", a_.public_key) + "]";  // the last sync's list
  ASSERT_TRUE(hooks.siblings->Take(hooks.siblings->Parse(kept, "self").json).Ok());
  clock_.Advance(20s);            // the PC hangs
  for (int i = 0; i < 20; ++i) {  // then the loop's watch and ticks for 10 s
    NodeTesting::Beat(*node_);
    NodeTesting::Tick(*node_);
    EXPECT_FALSE(node_->Report()[0].standing_in) << "tick " << i;
    clock_.Advance(500ms);
  }
  NodeTesting::Beat(*node_);
  NodeTesting::Tick(*node_);
  EXPECT_TRUE(node_->Report()[0].standing_in);
  EXPECT_EQ(lines_->Count("this bridge did not run for a while"), 1);
  EXPECT_EQ(lines_->Count({"this bridge did not run for a while", "stopped=20s"}), 1);
}

// A suspend of the PC is a stop as a hang is: the steady clock stands still meanwhile, the boot
// clock counts it. A sibling heard until then is not taken for silent before this bridge has
// listened for 10 seconds after it, although its silence on the steady clock begins sooner.
TEST_F(NodeTest, ASuspendOfThePCIsSeenAsAStop) {
  FakeClocks boot;
  Config config;
  config.bridge_id = "self";
  config.key = self_.key;
  config.store = roles_.get();
  config.settings = &store_->Settings();
  config.log = ::quarnel::testing::LoggerTo(lines_);
  Options options{clock_.WallFn(), [] { return std::vector<netif::IPv4>{}; }, clock_.SteadyFn()};
  options.boot = [&boot] { return base::BootTime(boot.Steady().time_since_epoch()); };
  auto made = Node::New(std::move(config), std::move(options));
  ASSERT_TRUE(made.Ok());
  Node& node = **made;
  node.Open(std::nullopt, std::nullopt, "no peer port in this test");
  node.SetSiblings({SiblingOf("a", a_)});
  NodeTesting::Edit(node, "a", [](auto& s) { s.pulling = true; });  // no pull leaves this host
  NodeTesting::Take(node, announcement(a_, "a", 1), kSource, clock_);
  // The loop's watch and tick, `times` times 500 ms on both clocks.
  auto run = [&](int times) {
    for (int i = 0; i < times; ++i) {
      clock_.Advance(500ms);
      boot.Advance(500ms);
      NodeTesting::Beat(node);
      NodeTesting::Tick(node);
    }
  };
  run(8);
  boot.Advance(30s);  // the PC sleeps: only the boot clock goes on
  NodeTesting::Beat(node);
  EXPECT_EQ(lines_->Count({"this bridge did not run for a while", "stopped=30s"}), 1);
  run(19);  // 13.5 s on the steady clock since the sibling was last heard
  EXPECT_EQ(lines_->Count("a sibling is silent"), 0);
  run(1);
  EXPECT_EQ(lines_->Count("a sibling is silent"), 1);
  EXPECT_EQ(lines_->Count("this bridge did not run for a while"), 1);
}

// The node's loop runs the watch, here on the node's steady clock: a stop while it runs is seen.
// The test jumps until the loop has seen one.
TEST_F(NodeTest, TheLoopWatchesForStopsOfItsOwn) {
  node_->Open(std::nullopt, std::nullopt, "no peer port in this test");
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread loop([&] { node_->Run(ctx); });
  EXPECT_TRUE(::quarnel::testing::Eventually(
      [&] {
        clock_.Advance(6s);
        return lines_->Count("this bridge did not run for a while") > 0;
      },
      10s, 100ms));
  ctx.Cancel();
  loop.join();
}

TEST_F(NodeTest, AChangeOfThePCsClockFlipsNoSibling) {
  node_->SetSiblings({SiblingOf("a", a_)});
  NodeTesting::Edit(*node_, "a", [](auto& s) { s.pulling = true; });  // no pull leaves this host
  take(announcement(a_, "a", 1));
  const base::WallTime heard_at = clock_.Wall();
  clock_.StepWall(-2h);  // the PC's clock is set back
  clock_.Advance(9s);
  NodeTesting::Tick(*node_);
  EXPECT_TRUE(node_->Report()[0].heard);
  EXPECT_FALSE(node_->Report()[0].standing_in);
  EXPECT_EQ(node_->Report()[0].last_heard, heard_at);
  clock_.StepWall(4h);  // and forward
  clock_.Advance(1s);
  EXPECT_FALSE(node_->Report()[0].heard);  // ten seconds of steady time, whatever the wall says
}

// A node given a wall clock of its own alone (as the bridge's tests of the whole app give one)
// measures its intervals on the system's steady clock, not on that wall clock: a step of it
// is neither a stop of this bridge's own nor a silence of its sibling.
TEST_F(NodeTest, AWallClockGivenAloneMeasuresNoInterval) {
  open(Options{.now = clock_.WallFn(),
               .broadcasts = [] { return std::vector<netif::IPv4>{}; },
               .steady = {}});
  node_->SetSiblings({SiblingOf("a", a_)});
  NodeTesting::Edit(*node_, "a", [](auto& s) { s.pulling = true; });  // no pull leaves this host
  NodeTesting::Answered(*node_, "a");  // heard now, on the node's own clocks
  NodeTesting::Beat(*node_);
  for (const base::Duration step : {base::Duration(1h), base::Duration(-2h)}) {
    clock_.StepWall(step);
    NodeTesting::Beat(*node_);
    NodeTesting::Tick(*node_);
    EXPECT_TRUE(heard("a")) << "the clock set by " << base::DurationText(step);
  }
  EXPECT_EQ(lines_->Count("this bridge did not run for a while"), 0);
  EXPECT_EQ(lines_->Count("a sibling is silent"), 0);
}

TEST_F(NodeTest, BorrowsOnlyWhenWhatItLendsChanges) {
  Sibling s = SiblingOf("a", a_);
  s.printers = {{"p-tcp", "", "tcp", "192.168.1.9:9100", ""}};
  node_->SetSiblings({s});
  ASSERT_EQ(borrowed_.size(), 1u);
  NodeTesting::Tick(*node_);
  NodeTesting::Tick(*node_);
  EXPECT_EQ(borrowed_.size(), 1u);
  for (int i = 0; i < 20; ++i) {  // the loop's ticks for 10 s: stood in for after the last
    clock_.Advance(500ms);
    NodeTesting::Tick(*node_);
  }
  NodeTesting::Tick(*node_);
  ASSERT_EQ(borrowed_.size(), 2u);
  EXPECT_EQ(borrowed_[1].second, (std::set<std::string>{"p-tcp"}));
  EXPECT_EQ(changed_, 2);  // the list, then the standing in
}

TEST_F(NodeTest, PullsAreDueByTheirSchedule) {
  node_->SetSiblings({SiblingOf("a", a_, {"192.168.1.31"})});
  const base::SteadyTime now = clock_.Steady();
  struct Case {
    std::string name;
    int failures;
    base::Duration since_pull;  // zero: never pulled
    bool announced;             // an announcement arrived less than 4 s ago
    bool same_rev;              // it announced the revision of the last complete pull
    bool due;
    bool unreachable = false;  // taken as one that cannot be called
    // Stood in for while it is heard, and whether a call of this life was answered.
    bool standing_heard = false;
    bool answered = false;
    bool standing_silent = false;  // stood in for because it is silent
  };
  const std::vector<Case> cases = {
      {"never pulled, no announcements", 0, 0s, false, false, true},
      {"no announcements: every 4 s", 0, 3999ms, false, false, false},
      {"no announcements: 4 s on", 0, 4s, false, false, true},
      {"a new revision: after a second", 0, 1s, true, false, true},
      {"a new revision: not sooner", 0, 999ms, true, false, false},
      {"the same revision: not within a minute", 0, 59s, true, true, false},
      {"the same revision: a minute on", 0, 60s, true, true, true},
      {"1 failure: 4 s", 1, 3999ms, true, false, false},
      {"1 failure: 4 s on", 1, 4s, true, false, true},
      {"2 failures: 8 s", 2, 7999ms, true, false, false},
      {"2 failures: 8 s on", 2, 8s, true, false, true},
      {"3 failures: 16 s", 3, 15999ms, true, false, false},
      {"4 failures: 30 s", 4, 29999ms, true, false, false},
      {"4 failures: 30 s on", 4, 30s, true, false, true},
      {"9 failures: still 30 s", 9, 30s, false, false, true},
      // Nothing else calls it: its pulls find out soon whether it can be called again.
      {"unreachable: not within 4 s", 4, 3999ms, true, true, false, true},
      {"unreachable: 4 s on, whatever failed and announced", 4, 4s, true, true, true, true},
      // Only an answered call ends its stand-in: its pulls try it until one is answered.
      {"stood in for and heard, no answer yet: not within 4 s", 4, 3999ms, true, true, false, false,
       true},
      {"stood in for and heard, no answer yet: 4 s on", 4, 4s, true, true, true, false, true},
      {"stood in for and heard, answered: by its schedule", 4, 4s, true, true, false, false, true,
       true},
      // A silent one answers no pull: its pulls back off as any that fail.
      {"stood in for and silent: by its schedule", 4, 4s, false, false, false, false, false, false,
       true},
  };
  for (const Case& c : cases) {
    NodeTesting::Edit(*node_, "a", [&](auto& s) {
      s.failures = c.failures;
      s.last_pull = c.since_pull == 0s ? base::kZeroSteadyTime : now - c.since_pull;
      s.announced_at = c.announced ? now - 1s : base::kZeroSteadyTime;
      s.pulled_once = c.same_rev;
      s.pulled_rev = 7;
      s.announced_rev = c.same_rev ? 7 : 8;
      s.unreachable = c.unreachable;
      s.standing = c.standing_heard || c.standing_silent;
      s.last_heard = c.standing_heard    ? now - 1s
                     : c.standing_silent ? now - 30s
                                         : base::kZeroSteadyTime;
      s.last_call = c.answered ? CallOutcome::kAnswered : CallOutcome::kNone;
    });
    EXPECT_EQ(NodeTesting::DuePull(*node_, "a", now), c.due) << c.name;
  }
  NodeTesting::Edit(*node_, "a", [](auto& s) { s.pulling = true; });
  EXPECT_FALSE(NodeTesting::DuePull(*node_, "a", now));
  node_->SetSiblings({SiblingOf("b", NewKey())});
  EXPECT_FALSE(NodeTesting::DuePull(*node_, "b", now));  // no address is known
}

TEST_F(NodeTest, PrunesFormerSiblingsCopiesHourlyFromTheFirstTick) {
  takeOldCopy("k-gone", "gone");
  auto waiting = [&] { return *store_->Copies().CopiesWaiting(base::Context::Background()); };
  NodeTesting::Tick(*node_);
  clock_.Advance(1h - 1s);
  NodeTesting::Tick(*node_);
  EXPECT_EQ(waiting(), 1);
  clock_.Advance(1s);
  NodeTesting::Tick(*node_);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(lines_->Count({"dropped the copies of bridges that are no siblings any more", "count=1"}), 1);
}

// A step of this PC's wall clock, back or forward, moves none of the node's own schedules: a
// source's datagrams pass again at their rate (4 a second once its 10 are spent), the heard
// sequences are written down 30 seconds apart, and former siblings' copies are pruned an hour
// after the first tick.
TEST_F(NodeTest, AStepOfThePCsClockMovesNoneOfTheNodesSchedules) {
  const base::Context bg = base::Context::Background();
  std::uint64_t seq = 1;  // the sibling's next announcement: the store keeps the last one heard
  int n = 0;
  const std::vector<base::Duration> steps = {-1h, -2min, 1h};
  for (const base::Duration step : steps) {
    SCOPED_TRACE("the clock set by " + base::DurationText(step));
    lines_ = std::make_shared<::quarnel::testing::LogLines>();
    open();
    node_->SetSiblings({SiblingOf("a", a_)});
    NodeTesting::Edit(*node_, "a", [](auto& s) { s.pulling = true; });  // no pull leaves this host
    takeOldCopy("k" + std::to_string(++n), "gone");
    // One more of its announcements from one source; the sibling's clock is set with this PC's,
    // so that each passes the clock check.
    auto passes = [&] {
      const std::uint64_t sent = seq++;
      take(announcement(a_, "a", sent), "192.168.1.40");
      return NodeTesting::LastSeqOf(*node_, "a") == sent;
    };
    auto written = [&] {
      auto kept = store_->Settings().Setting(bg, "peers.heard");
      return kept.Ok() && *kept ? std::string((*kept)->begin(), (*kept)->end()) : "";
    };
    auto copies = [&] { return *store_->Copies().CopiesWaiting(bg); };
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(passes()) << i;
    EXPECT_FALSE(passes());
    NodeTesting::Tick(*node_);  // the first: the pruning's hour starts, the sequences are written
    const std::string first = written();
    EXPECT_EQ(first, R"({"a":)" + std::to_string(seq - 2) + "}");
    EXPECT_EQ(copies(), 1);

    clock_.StepWall(step);
    clock_.Advance(250ms);
    EXPECT_TRUE(passes());
    EXPECT_FALSE(passes());
    clock_.Advance(30s - 250ms - 1ns);
    NodeTesting::Tick(*node_);
    EXPECT_EQ(written(), first);
    clock_.Advance(1ns);
    NodeTesting::Tick(*node_);
    EXPECT_EQ(written(), R"({"a":)" + std::to_string(seq - 2) + "}");
    clock_.Advance(1h - 30s - 1ns);
    NodeTesting::Tick(*node_);
    EXPECT_EQ(copies(), 1);
    clock_.Advance(1ns);
    NodeTesting::Tick(*node_);
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(lines_->Count("this bridge did not run for a while"), 0);
  }
}

// The hourly prune keeps the old copies of a sibling whose entry the sync's list still names but
// the node cannot take this time, and drops those of a bridge the list no longer names.
TEST_F(NodeTest, PrunesTheCopiesOfABridgeTheListNoLongerNamesOnly) {
  const base::Context bg = base::Context::Background();
  int n = 0;
  // A copy of the case's sibling is held from when it was listed whole.
  for (const ListCase& c : listCases(a_)) {
    SCOPED_TRACE(c.name);
    open();
    const std::string key = "k" + std::to_string(++n);
    takeOldCopy(key, c.id);
    uplink::UplinkHooks hooks;
    node_->BindUplink(hooks);
    ASSERT_NE(hooks.siblings, nullptr);
    ASSERT_TRUE(hooks.siblings->Take(hooks.siblings->Parse(c.raw, "self").json).Ok());
    NodeTesting::Tick(*node_);
    clock_.Advance(1h);
    NodeTesting::Tick(*node_);
    const auto held = store_->Copies().PendingCopies(bg, {c.id}, 50);
    ASSERT_TRUE(held.Ok());
    EXPECT_EQ(std::any_of(held->intents.begin(), held->intents.end(),
                          [&](const store::Intent& i) { return i.key == key; }),
              !c.gone);
  }
}

}  // namespace
}  // namespace quarnel::peers
