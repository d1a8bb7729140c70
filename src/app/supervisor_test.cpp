/*
 * These tests run the supervisor and `Run` inside the test process, with a real store in a
 * temporary directory and the fake shop as the other side. They judge the outcome by the status
 * document, by log lines counted in memory and by what a freshly opened store holds afterwards.
 * Supervisor tests call its operations directly. Most tests of `Run` give it a thread of its own
 * and end it by a restart request or by cancelling its context. Log counts cover the whole test,
 * so a second start in the same test adds to the first one's lines.
 */
#include "app/supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/run.h"
#include "app/testing/app.h"
#include "control/client.h"
#include "secret/secret.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "uplink/identity.h"

namespace quarnel::app {
namespace {

using testing::AppTest;

using store::testing::B;

TEST(PortOfTest, ThePortOrTheDefaultOne) {
  const std::pair<const char*, int> cases[] = {
      {"127.0.0.1:5000", 5000}, {"[::1]:99", 99},        {"", 47610},
      {"127.0.0.1:0", 47610},   {"127.0.0.1:", 47610},   {"127.0.0.1", 47610},
      {"127.0.0.1:x", 47610},   {"127.0.0.1:-5", 47610}, {"localhost:8080", 8080},
  };
  for (const auto& [address, port] : cases) EXPECT_EQ(portOf(address), port) << address;
}

TEST(DefaultDataDirTest, ProgramDataOrVarLib) {
  const char* saved = std::getenv("ProgramData");
  // Copied before the first `setenv`, which may invalidate the pointer that `getenv` returned.
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("ProgramData", "/srv/pd/", 1);
  // The trailing slash of the variable is not doubled in the result.
  EXPECT_EQ(DefaultDataDir(), "/srv/pd/Quarnel");
  ::setenv("ProgramData", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(DefaultDataDir(), "/var/lib/quarnel");
  ::unsetenv("ProgramData");
  EXPECT_EQ(DefaultDataDir(), "/var/lib/quarnel");
  // The last step left the variable unset, so only a value that was there before has to be put
  // back.
  if (saved != nullptr) ::setenv("ProgramData", kept.c_str(), 1);
}

TEST_F(AppTest, OpenMakesTheDirectoryAndItsParentsClosed) {
  // None of the three levels exists yet, so the loop below can check the mode of each directory
  // that `open` made.
  const std::string dir = dir_.File("a/b/data");
  auto opened = open(ctx_, dir);
  ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
  EXPECT_TRUE(std::filesystem::exists(dir + "/bridge.db"));
  for (const std::string& d : {dir_.File("a"), dir_.File("a/b"), dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // 0077 selects the permission bits of the group and of others; a directory of mode 0700 leaves
    // 0 here.
    EXPECT_EQ(st.st_mode & 0077, 0u) << d;
  }
  EXPECT_TRUE((*opened)->Close().Ok());

  // A plain file where a parent directory should be: the error names the whole data directory
  // first and then the parent at which creation stopped.
  std::ofstream(dir_.File("file")) << "x";
  auto blocked = open(ctx_, dir_.File("file/data"));
  ASSERT_FALSE(blocked.Ok());
  EXPECT_EQ(blocked.Err().Text(), "data directory " + dir_.File("file/data") + ": mkdir " +
                                      dir_.File("file") + ": not a directory");
}

// Writes settings into the data directory's store, as another process would.
void setSettings(const std::string& dir, const store::SettingMap& values) {
  // An ASSERT in a helper returns from the helper only, so after a failure here the calling test
  // still goes on.
  auto st = open(base::Context::Background(), dir);
  ASSERT_TRUE(st.Ok()) << st.Err().Text();
  ASSERT_TRUE((*st)->Settings().SetSettings(base::Context::Background(), values).Ok());
  ASSERT_TRUE((*st)->Close().Ok());
}

TEST_F(AppTest, OffOnlyForTheExactByteZero) {
  Pair();
  // The stored value stays in the data directory from one case to the next. The case without a
  // value writes nothing, so it has to come first to see a store in which the switch was never
  // set.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, kPhaseRunning}, {"0", kPhaseDisabled},  {"00", kPhaseRunning},
      {"false", kPhaseRunning},      {"off", kPhaseRunning}, {"", kPhaseRunning},
      {"1", kPhaseRunning},
  };
  for (const auto& [value, phase] : cases) {
    // Written while no supervisor is open, because the switch is read from the store at start-up.
    if (value) setSettings(DataDir(), {{"bridge.enabled", B(*value)}});
    auto s = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    app::Status doc = (*s)->CurrentStatus();
    EXPECT_EQ(doc.phase, phase) << value.value_or("(none)");
    // The link is there exactly while a core runs.
    EXPECT_EQ(doc.link.empty(), std::string(phase) == kPhaseDisabled);
    // Present even while switched off: it depends on the pairing, not on a running core.
    EXPECT_TRUE(doc.offline.has_value());
    EXPECT_TRUE((*s)->Close().Ok());
  }
}

// The switch and the pairing are independent: without a pairing the phase stays unpaired whichever
// way the switch is set, yet the choice is kept for later.
TEST_F(AppTest, SwitchingWhileUnpairedStoresTheSwitchAndStartsNothing) {
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;
  const app::Status first = s.CurrentStatus();
  EXPECT_EQ(first.phase, kPhaseUnpaired);
  EXPECT_FALSE(first.offline.has_value());

  ASSERT_TRUE(s.SetEnabled(ctx_, true).Ok());
  EXPECT_EQ(s.CurrentStatus().since, first.since);  // already on: `since` stays
  // The request is logged even though it changed nothing.
  EXPECT_EQ(lines_->Count("msg=\"the bridge was switched\" enabled=true"), 1);
  ASSERT_TRUE(s.SetEnabled(ctx_, false).Ok());
  const app::Status off = s.CurrentStatus();
  EXPECT_EQ(off.phase, kPhaseUnpaired);
  // `since` moves with the switch, although the phase shown is unpaired before and after.
  EXPECT_GT(off.since, first.since);
  EXPECT_EQ(lines_->Count("the bridge is working"), 0);
  EXPECT_TRUE(s.Close().Ok());

  // Read back through a new store after the close, so the value comes from the file and not from
  // the supervisor's memory.
  auto st = open(ctx_, DataDir());
  ASSERT_TRUE(st.Ok());
  auto stored = (*st)->Settings().Setting(ctx_, "bridge.enabled");
  ASSERT_TRUE(stored.Ok() && stored->has_value());
  EXPECT_EQ(**stored, B("0"));
  EXPECT_TRUE((*st)->Close().Ok());
}

TEST_F(AppTest, TheSwitchStartsAndHaltsTheCore) {
  Pair();
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;
  EXPECT_EQ(s.CurrentStatus().phase, kPhaseRunning);
  // This line is logged once for each core started, so its count tells how many cores there have
  // been.
  EXPECT_EQ(lines_->Count("the bridge is working"), 1);

  // Already on: logged again, no second core.
  ASSERT_TRUE(s.SetEnabled(ctx_, true).Ok());
  EXPECT_EQ(lines_->Count("the bridge was switched"), 1);
  EXPECT_EQ(lines_->Count("the bridge is working"), 1);

  ASSERT_TRUE(s.SetEnabled(ctx_, false).Ok());
  app::Status off = s.CurrentStatus();
  EXPECT_EQ(off.phase, kPhaseDisabled);
  EXPECT_EQ(off.link, "");
  // Switching off drops the link but keeps the pairing, so the bridge's name is still known.
  EXPECT_EQ(off.name, "Front desk");
  EXPECT_EQ(s.LastFound().not_searching,
            "this bridge is switched off, and searches for printers only while it is switched on");

  ASSERT_TRUE(s.SetEnabled(ctx_, true).Ok());
  // Switching on again builds a new core instead of waking the halted one, hence a second line.
  EXPECT_EQ(lines_->Count("the bridge is working"), 2);
  EXPECT_NE(s.CurrentStatus().link, "");
  EXPECT_EQ(s.LastFound().not_searching, "");
  EXPECT_TRUE(s.Close().Ok());
  EXPECT_TRUE(s.Close().Ok());  // a second close does nothing
}

// The core's fiscal keeper takes the terms of the sync, the status document shows them, and
// the next core's first sync reports the block.
TEST_F(AppTest, TheCoresKeeperTakesTheSyncsTermsAndReportsItsBlock) {
  // Pairing comes first, since only a paired bridge starts the core whose sync fetches these
  // terms.
  Pair();
  shop_->SetSync(
      R"({"bridge":{"id":"bridge-1","name":"Front desk"},"printers":[],"pollSeconds":30,)"
      R"("fiscalOffline":{"scope":"retail","provider":"rudiru-fuse","mode":"",)"
      R"("qrPage":"https://qr.example/r","issuer":{"vat":"123456789","name":"Cafe"},)"
      R"("branch":1,"invoiceType":"11.1","series":"A","userId":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef",)"
      R"("block":{"blockId":"0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d","first":1,"last":50,"next":8},)"
      R"("secret":"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!~"}})");
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;
  // The sync runs on the core's own time after `StartWith` has returned, so the status may be read
  // only once the terms are known to be taken.
  ASSERT_TRUE(lines_->WaitFor("offline receipts are on"));
  base::JsonWriter w;
  WriteStatus(w, s.CurrentStatus());
  // The block runs to 50 and its next number is 8, so 50 - 8 + 1 = 43 numbers are left.
  EXPECT_NE(
      w.Text().find(R"("receipts":{"on":true,"series":"A","block":)"
                    R"("0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d","numbersLeft":43,"waiting":0})"),
      std::string::npos)
      << w.Text();
  // The first sync went out before any terms had arrived, so it had no block to report.
  EXPECT_EQ(shop_->Requests(fakes::ShopRoute::kSync).front().Param("fiscalBlock"), "");

  ASSERT_TRUE(s.SetEnabled(ctx_, false).Ok());
  // Cleared after the old core has halted and before the new one starts, so that the front request
  // below is the new core's first sync.
  shop_->ClearRequests();
  ASSERT_TRUE(s.SetEnabled(ctx_, true).Ok());
  ASSERT_TRUE(
      quarnel::testing::Eventually([&] { return shop_->Count(fakes::ShopRoute::kSync) > 0; }));
  const fakes::ShopRequest sync = shop_->Requests(fakes::ShopRoute::kSync).front();
  EXPECT_EQ(sync.Param("fiscalBlock"), "0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d");
  // No receipt was issued in between, so the next number is still the 8 from the terms.
  EXPECT_EQ(sync.Param("fiscalNumber"), "8");
  EXPECT_TRUE(s.Close().Ok());
}

TEST_F(AppTest, StartUpMarksJobsLeftPrintingUncertain) {
  {
    // Leaves the store as a stop in the middle of sending would: the job is accepted, picked and
    // begun, but never finished, and the store is then closed.
    auto st = open(ctx_, DataDir());
    ASSERT_TRUE(st.Ok());
    ASSERT_TRUE((*st)->Spool().Accept(ctx_, {"k1", "p1", "job-7", 42, B("bytes")}).Ok());
    ASSERT_TRUE((*st)->Printing().NextOf(ctx_, {"p1"}, {"p1"}).Ok());
    ASSERT_TRUE((*st)->Printing().Begin(ctx_, "k1").Ok());
    ASSERT_TRUE((*st)->Close().Ok());
  }
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  // The printer, job and number in the log line are those given to `Accept` above.
  EXPECT_EQ(lines_->Count("level=ERROR msg=\"a job was being sent when the bridge last stopped; "
                          "it is reported as uncertain\" printer=p1 job=job-7 seq=42"),
            1)
      << lines_->All();
  EXPECT_TRUE((*started)->Close().Ok());

  // The supervisor has closed its store by now; a new one shows that the uncertain state was
  // written down and that the job still waits to be reported.
  auto st = open(ctx_, DataDir());
  ASSERT_TRUE(st.Ok());
  auto unreported = (*st)->Spool().Unreported(ctx_);
  ASSERT_TRUE(unreported.Ok());
  ASSERT_EQ(unreported->size(), 1u);
  EXPECT_EQ((*unreported)[0].state, store::State::kUncertain);
  EXPECT_TRUE((*st)->Close().Ok());
}

TEST_F(AppTest, AStoredPairingThatCannotBeUsedFailsStartUp) {
  struct Case {
    const char* name;
    store::SettingMap values;
    const char* error;
  };
  // Sealed properly, so the value can be opened and fails only for its length of 32 bytes.
  auto short_key = secret::Seal(base::Bytes(32, 7));
  ASSERT_TRUE(short_key.Ok());
  const Case cases[] = {
      {"origin", {{"api.origin", B("ftp://shop")}}, "\"ftp://shop\" is not an http(s) address"},
      {"key", {{"bridge.key", *short_key}}, "the stored pairing holds a key of the wrong size"},
  };
  for (const Case& c : cases) {
    // `Pair` runs for each case, so the key case does not meet the bad origin left by the case
    // before. The macro is needed because a failed ASSERT inside `Pair` would not end this test.
    ASSERT_NO_FATAL_FAILURE(Pair());
    setSettings(DataDir(), c.values);
    // The second attempt also shows that a failed start neither repairs the pairing nor leaves
    // something open that changes the next error.
    for (int attempt = 0; attempt < 2; ++attempt) {  // at every start
      auto s = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
      ASSERT_FALSE(s.Ok()) << c.name;
      EXPECT_NE(s.Err().Text().find(c.error), std::string::npos) << s.Err().Text();
    }
    EXPECT_EQ(lines_->Count("the bridge is working"), 0) << c.name;
  }
}

TEST_F(AppTest, APairingStoredByAnotherProcessIsReadAndStartsTheCore) {
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;
  // A child context, so that cancelling it ends `Watch` and leaves `ctx_` usable.
  const base::Context watching = ctx_.WithCancel();
  std::thread watch([&] { s.Watch(watching); });

  Pair();  // a connection of its own to the same file, as `pair` in another process
  // Five seconds leave room for one full `kWatchEvery` of three.
  EXPECT_TRUE(lines_->WaitFor("the pairing was read", 1, std::chrono::seconds(5)));
  EXPECT_TRUE(lines_->WaitFor("the bridge is working"));
  EXPECT_EQ(s.CurrentStatus().name, "Front desk");

  watching.Cancel();
  // The thread uses `s` and `watching` by reference, so it must have ended before either goes
  // away.
  watch.join();
  EXPECT_TRUE(s.Close().Ok());
  // Finding no pairing yet is the normal case for a poll and is not logged as a failure.
  EXPECT_EQ(lines_->Count("could not read the pairing"), 0);
}

TEST_F(AppTest, FoundWhileUnpaired) {
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok());
  app::Found f = (*started)->LastFound();
  EXPECT_EQ(f.not_searching,
            "this bridge is not paired with a shop, and searches for printers only while it "
            "works for one");
  EXPECT_TRUE(f.printers.empty());
  // No search has run, so there is no time to show.
  EXPECT_TRUE(base::IsZero(f.at));
}

// Waits until the channel at `control` answers the status.
bool answers(const control::Client& client) {
  boost::json::value doc;
  // Tried repeatedly, because `Run` opens the channel on another thread and early requests may
  // find nobody listening.
  return quarnel::testing::Eventually(
      [&] { return client.Status(base::Context::Background(), control::DecodeJson(&doc)).Ok(); });
}

TEST_F(AppTest, RunEndsForARestartOrItsSignal) {
  Pair();
  const std::string control = "127.0.0.1:" + std::to_string(quarnel::testing::FreePort());
  // The channel belongs to the test and not to `Run`, which lets it stay open between the two runs
  // below.
  ControlChannel channel(control, Log());
  const control::Client client = control::NewClient(control);
  const base::Context ctx = ctx_.WithCancel();
  base::Status result;
  std::thread run([&] { result = app::Run(ctx, DataDir(), channel, Log(), Pages()); });
  ASSERT_TRUE(answers(client));
  // Two requests in quick succession: both answered, and one restart.
  EXPECT_TRUE(client.Restart(ctx_).Ok());
  EXPECT_TRUE(client.Restart(ctx_).Ok());
  // `result` is written by the thread without a lock, so it may be read only after the join.
  run.join();
  ASSERT_FALSE(result.Ok());
  EXPECT_TRUE(base::Is(result.Err(), ErrRestartRequested));
  EXPECT_EQ(lines_->Count("the bridge is restarting"), 1);

  // Until the next start-up the channel stays open: a restart is the one under way, and the
  // status waits for the next supervisor.
  EXPECT_TRUE(client.Restart(ctx_).Ok());
  boost::json::value doc;
  base::Status read;
  // Sent while no supervisor exists, on a thread of its own because the answer comes only once the
  // second `Run` has built one.
  std::thread status([&] { read = client.Status(ctx_, control::DecodeJson(&doc)); });
  run = std::thread([&] { result = app::Run(ctx, DataDir(), channel, Log(), Pages()); });
  status.join();
  ASSERT_TRUE(read.Ok()) << read.Text();
  EXPECT_EQ(doc.at("phase").as_string(), "running");
  // One for each of the two runs.
  EXPECT_EQ(lines_->Count("the pairing was read"), 2);

  ctx.Cancel();
  run.join();
  EXPECT_TRUE(result.Ok()) << result.Text();
  EXPECT_EQ(lines_->Count("msg=\"the bridge is stopping\""), 1);
  // Still one: the restart asked for between the runs was not carried over into the second.
  EXPECT_EQ(lines_->Count("the bridge is restarting"), 1);
  EXPECT_FALSE(client.Status(ctx_, nullptr).Ok()) << "a stop closes the channel";
}

TEST_F(AppTest, RunGoesOnWithoutAControlChannel) {
  const base::Context ctx = ctx_.WithCancel();
  base::Status result;
  ControlChannel channel("10.1.2.3:47610", Log());
  std::thread run([&] { result = app::Run(ctx, DataDir(), channel, Log(), Pages()); });
  // Waiting for this line first ensures that start-up has passed the attempt to open the channel,
  // so the error can be counted at once.
  EXPECT_TRUE(lines_->WaitFor("waiting for a pairing"));
  EXPECT_EQ(lines_->Count("level=ERROR msg=\"the tray cannot reach this bridge: the control "
                          "channel did not start\" address=10.1.2.3:47610"),
            1)
      << lines_->All();
  ctx.Cancel();
  run.join();
  EXPECT_TRUE(result.Ok());
}

// A stop that comes while the store is being opened is a stop, not a failed start; a start
// that fails for its own reason stays a failure, stop or not.
TEST_F(AppTest, AStopDuringStartUpIsAStop) {
  const base::Context stopped = ctx_.WithCancel();
  // Cancelled before `Run` is called, so the call returns by itself and needs no thread.
  stopped.Cancel();
  const std::string control = "127.0.0.1:" + std::to_string(quarnel::testing::FreePort());
  ControlChannel channel(control, Log());
  base::Status result = app::Run(stopped, DataDir(), channel, Log(), Pages());
  EXPECT_TRUE(result.Ok()) << result.Text();
  EXPECT_EQ(lines_->Count("level=INFO msg=\"the bridge is stopping\""), 1) << lines_->All();
  EXPECT_EQ(lines_->Count("waiting for a pairing"), 0);
  EXPECT_EQ(lines_->Count("level=ERROR"), 0) << lines_->All();

  std::ofstream(dir_.File("file")) << "x";
  // The context is still the cancelled one, yet the failure to make the directory wins over the
  // stop.
  result = app::Run(stopped, dir_.File("file/data"), channel, Log(), Pages());
  ASSERT_FALSE(result.Ok());
  // `rfind` from position 0 can match only at the start, so this checks the beginning of the text.
  EXPECT_EQ(result.Text().rfind("data directory ", 0), 0u) << result.Text();
}

TEST_F(AppTest, RunFailsWhenTheDataDirectoryCannotBeMade) {
  std::ofstream(dir_.File("file")) << "x";
  ControlChannel channel("", Log());
  // Called without a thread: `ctx_` is never cancelled, so only the failure makes this return.
  base::Status result = app::Run(ctx_, dir_.File("file/data"), channel, Log(), Pages());
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Text().rfind("data directory ", 0), 0u) << result.Text();
  EXPECT_EQ(lines_->Count("waiting for a pairing"), 0);
}

}  // namespace
}  // namespace quarnel::app
