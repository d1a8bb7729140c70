/*
 * Checks installing, removing and running the service at three levels: against a manager in
 * memory, against Systemd with shell scripts in place of systemctl and useradd, and through
 * Execute with a lambda as the launcher. The cases in memory look at the order of calls, the
 * wording of errors and what the cleanup leaves behind. Those with Systemd read back the unit, the
 * modes and owners, and the arguments the scripts recorded. Several tests change the process's
 * environment (PATH, the machine key's path, the pages' settings) and put it back or unset it
 * afterwards, so they must not run on parallel threads of one process.
 */
#include "winsvc/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "http/port_setting.h"
#include "lanca/authority.h"
#include "lanca/testing/fake_trust_store.h"
#include "support/temp_dir.h"
#include "winsvc/systemd.h"

namespace quarnel::winsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::testing::ReadFile;
using quarnel::testing::TempDir;

// A service manager in memory: a service that stops after `stop_after` looks at its state
// (never when negative), and steps that fail on request.
class FakeManager final : public ServiceManager {
 public:
  // Connect and Installed leave no entry in `calls`, so an empty list means that nothing was asked
  // to change.
  base::Status Connect() override { return fail(connect_error); }
  base::Result<bool> Installed() override { return installed; }
  base::Result<std::string> Create(const ServiceConfig& c) override {
    calls.push_back("create " + c.program + " " + c.data_dir + " " + c.control);
    installed = true;
    return std::string("the unit");
  }
  base::Status Start() override {
    // Recorded even when it is to fail, and `installed` stays as Create set it, like a registered
    // service that does not come up.
    calls.push_back("start");
    state = ServiceState::kRunning;
    return fail(start_error);
  }
  base::Status Stop() override {
    calls.push_back("stop");
    // A service that is already stopped stays so, and the wait in `stop` then ends at its first
    // look.
    if (state != ServiceState::kStopped) state = ServiceState::kStopping;
    return base::OkStatus();
  }
  base::Result<ServiceState> State() override {
    // `looks` counts only while the service is stopping. With stop_after 2 the first two looks
    // compare 0 and 1 and still report kStopping; the third compares 2 and reports kStopped. With
    // 0 the first look is enough. A negative value fails the middle test, so the service stays in
    // kStopping for good.
    if (state == ServiceState::kStopping && stop_after >= 0 && looks++ >= stop_after) {
      state = ServiceState::kStopped;
    }
    return state;
  }
  base::Result<std::string> Delete() override {
    calls.push_back("delete");
    installed = false;
    return std::string("the unit");
  }

  bool installed = false;
  ServiceState state = ServiceState::kStopped;
  int stop_after = 2;
  int looks = 0;
  std::string connect_error, start_error;
  std::vector<std::string> calls;

 private:
  // An empty text stands for success, so a test sets only the error it wants.
  static base::Status fail(const std::string& error) {
    return error.empty() ? base::OkStatus() : base::Status(base::Error(error));
  }
};

// Passes CheckConfig as it stands, and its data directory is already absolute, so Install hands it
// on unchanged.
const ServiceConfig kConfig{"/usr/bin/quarnel", "/var/lib/quarnel", "127.0.0.1:47610", "quarnel"};
// Long enough for the two waits of 5 ms that stop_after 2 needs, short enough for the case that
// never stops. In the error text 200 ms is cut to whole seconds, which gives 0.
constexpr StopWait kQuick{.limit = 200ms, .every = 5ms};

TEST(InstallTest, RegistersStartsAndRefusesASecondTime) {
  FakeManager m;
  EXPECT_EQ(*Install(m, kConfig), "installed and started the service Quarnel: the unit");
  EXPECT_THAT(m.calls, ::testing::ElementsAre(
                           "create /usr/bin/quarnel /var/lib/quarnel 127.0.0.1:47610", "start"));
  // The same manager, now with `installed` true: the second attempt must end before Create, which
  // the count of two calls below confirms.
  const base::Status again = Install(m, kConfig).AsStatus();
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Text(), "the service Quarnel is already installed");
  EXPECT_EQ(m.calls.size(), 2u);

  FakeManager denied;
  denied.connect_error = "access /etc/systemd/system: permission denied";
  EXPECT_EQ(Install(denied, kConfig).AsStatus().Text(),
            "connect to the service manager (root is needed): access /etc/systemd/system: "
            "permission denied");
  FakeManager stuck;
  stuck.start_error = "no";
  EXPECT_EQ(Install(stuck, kConfig).AsStatus().Text(), "start the service: no");
  // Install returns on Start's error without calling Delete, so the service remains registered.
  EXPECT_TRUE(stuck.installed);
}

// Nothing that the unit would read as more lines, or that the bridge would refuse later, is
// registered; a relative data directory is made absolute, since a service starts in "/".
TEST(InstallTest, ChecksTheValuesOfTheUnitAndMakesTheDataDirectoryAbsolute) {
  struct Case {
    std::string name;
    ServiceConfig config;
    std::string error;
  };
  // Copies the good config and changes it in one place, so that each refusal can come only from
  // that change.
  const auto with = [](auto change) {
    ServiceConfig c = kConfig;
    change(c);
    return c;
  };
  const std::string loopback = "the control channel only listens on loopback, not on ";
  // The first case is also wrong as an address, since its port would be "47610\nUser=root"; the
  // expected text shows that the control character is reported first. The messages hold the quoted
  // form, in which a line end is written as a backslash and an n.
  const Case cases[] = {
      {"a line end in --control",
       with([](ServiceConfig& c) { c.control = "127.0.0.1:47610\nUser=root"; }),
       "--control \"127.0.0.1:47610\\nUser=root\" holds a control character, which cannot go "
       "into the service's definition"},
      {"a line end in --data-dir",
       with([](ServiceConfig& c) { c.data_dir = "/srv/q\nExecStartPre=/bin/sh"; }),
       "--data-dir \"/srv/q\\nExecStartPre=/bin/sh\" holds a control character, which cannot go "
       "into the service's definition"},
      {"a tab in the program's path",
       with([](ServiceConfig& c) { c.program = "/opt/q\tx/quarnel"; }),
       "the program's path \"/opt/q\\tx/quarnel\" holds a control character, which cannot go "
       "into the service's definition"},
      {"every address", with([](ServiceConfig& c) { c.control = "0.0.0.0:47610"; }),
       "--control \"0.0.0.0:47610\": " + loopback + "0.0.0.0"},
      {"a name", with([](ServiceConfig& c) { c.control = "localhost:47610"; }),
       "--control \"localhost:47610\": " + loopback + "localhost"},
      {"port 0", with([](ServiceConfig& c) { c.control = "127.0.0.1:0"; }),
       "--control \"127.0.0.1:0\": the port must be a number from 1 to 65535"},
      {"no port", with([](ServiceConfig& c) { c.control = "127.0.0.1"; }),
       "--control \"127.0.0.1\": address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager m;
    EXPECT_EQ(Install(m, c.config).AsStatus().Text(), c.error);
    // Refused before Create, so there is nothing to undo.
    EXPECT_TRUE(m.calls.empty());
  }
  for (const std::string control : {"", "[::1]:47610", "127.0.0.2:1"}) {
    SCOPED_TRACE(control);
    // A new manager for each address, since one that has installed once would refuse the next for
    // being installed.
    FakeManager m;
    EXPECT_TRUE(Install(m, with([&](ServiceConfig& c) { c.control = control; })).Ok());
  }
  FakeManager m;
  ASSERT_TRUE(Install(m, with([](ServiceConfig& c) { c.data_dir = "data/./q"; })).Ok());
  // The "." in "data/./q" must be gone from the path that Create receives.
  const std::string absolute = (std::filesystem::current_path() / "data" / "q").string();
  EXPECT_EQ(m.calls[0], "create /usr/bin/quarnel " + absolute + " 127.0.0.1:47610");
}

// A firewall that records its removals and fails them on request.
class FakeFirewall final : public firewall::Firewall {
 public:
  // Remove does not call Ensure, so there is nothing to record here.
  base::Status Ensure(const base::Context&, const firewall::Ports&,
                      const firewall::Ports&) override {
    return base::OkStatus();
  }
  base::Status Remove(const base::Context&) override {
    // Counted before the error is looked at, so a removal that fails still shows that the step was
    // run.
    ++removed;
    if (error.empty()) return base::OkStatus();
    return base::Error(error);
  }
  std::string Sentence(const firewall::Ports&, const firewall::Ports&) const override { return ""; }
  int removed = 0;
  std::string error;
};

// Settings in memory, for an authority of the bridge's own making.
class MapSettings final : public store::Settings {
 public:
  // A key that is not there is a success holding an empty optional, which keeps "never set" apart
  // from an error.
  base::Result<std::optional<lanca::Bytes>> Setting(const base::Context&,
                                                    std::string_view key) override {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::optional<lanca::Bytes>();
    return std::optional<lanca::Bytes>(it->second);
  }
  base::Status SetSettings(
      const base::Context&,
      const store::SettingMap& values) override {
    // Merges into what is held: a key given again is overwritten and the others stay.
    for (const auto& [k, v] : values) values_[k] = v;
    return base::OkStatus();
  }

 private:
  store::SettingMap values_;
};

// Gives each test a root certificate that lanca::Load made from empty settings, so that Untrust
// has one of the bridge's own to find. The machine key's path points into the temporary folder,
// away from the machine's own key.
class RemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUARNEL_MACHINE_KEY", dir_.File("machine.key").c_str(), 1);
    MapSettings settings;
    auto loaded =
        lanca::Load(base::Context::Background(), settings, "till", base::WallClock::now());
    // A fatal failure in SetUp keeps the test's body from running, so no case goes on with an
    // empty `root_`.
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
    root_ = loaded->authority->RootDer();
  }
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }

  TempDir dir_{"remove"};
  lanca::Bytes root_;
  // Plain text and no certificate at all; it only has to be an entry that differs from `root_`.
  const lanca::Bytes other_{'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
};

TEST_F(RemoveTest, StopsDeletesAndAlwaysCleansUp) {
  // `error` is the whole text expected, empty for success. `cleaned` says whether Remove gets as
  // far as the cleanup, which holds even where the cleanup itself then fails.
  struct Case {
    std::string name;
    bool installed;
    int stop_after;
    bool trust_fails;
    std::string firewall;
    std::string error;
    bool cleaned;
  };
  const std::string trust_error =
      "the bridge's root certificate could not be taken out of the machine's trust store (root "
      "rights are needed): access denied";
  // When both steps fail, their texts are joined by a line break, the trust store's first; a
  // single failure comes back without any addition. The last case never reaches kStopped and runs
  // into the limit of 200 ms, printed as 0 seconds.
  const Case cases[] = {
      {"running", true, 2, false, "", "", true},
      {"not installed", false, 2, false, "", "", true},
      {"both cleanups fail", true, 0, true, "firewall: no", trust_error + "\nfirewall: no", true},
      {"one cleanup fails", false, 0, false, "firewall: no", "firewall: no", true},
      {"does not stop", true, -1, false, "", "the service did not stop within 0 seconds", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager m;
    m.installed = c.installed;
    m.state = c.installed ? ServiceState::kRunning : ServiceState::kStopped;
    m.stop_after = c.stop_after;
    lanca::testing::FakeTrustStore trust;
    trust.held = {other_, root_};
    // Only the removal of this one root is refused, so `root_` must still be held at the end.
    if (c.trust_fails) trust.refuse_removing = {root_};
    FakeFirewall firewall;
    firewall.error = c.firewall;
    const base::Status removed = Remove(m, {&trust, &firewall}, kQuick).AsStatus();
    EXPECT_EQ(removed.Text(), c.error);
    // Still installed only where the stop timed out. When both cleanups fail the service is gone
    // all the same, because Delete runs before them.
    EXPECT_EQ(m.installed, c.installed && !c.cleaned);
    // Only the bridge's own root goes; another maker's certificate stays.
    const bool untrusted = c.cleaned && !c.trust_fails;
    const std::vector<lanca::Bytes> left =
        untrusted ? std::vector<lanca::Bytes>{other_} : std::vector<lanca::Bytes>{other_, root_};
    EXPECT_EQ(trust.held, left);
    // Once even when the trust store's step failed before it, and not at all after a stop that
    // timed out.
    EXPECT_EQ(firewall.removed, c.cleaned ? 1 : 0);
  }
}

// A systemctl and a useradd on PATH that record their arguments. systemctl answers is-active
// from a file; useradd answers with the output and status the test sets, and "makes" the
// account by leaving a file that the account lookup reads. The machine key is the test's own.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path() / "bin");
    fs::create_directories(dir_.Path() / "units");
    // Each run appends its arguments as one line to "calls". A stop writes "inactive" at once, so
    // the first is-active after it ends the wait.
    script("systemctl", "echo \"$@\" >> " + file("calls") +
                            "\n"
                            "if [ \"$1\" = is-active ]; then cat " +
                            file("state") +
                            "; fi\n"
                            "if [ \"$1\" = stop ]; then echo inactive > " +
                            file("state") + "; fi\n");
    // A missing status file counts as 0. The account's file is made only when the status is 0 and
    // "useradd-makes-none" is absent. The explicit exit at the end is needed because the chain of
    // tests before it would otherwise give the script's status.
    script("useradd", "echo \"$@\" >> " + file("useradd-calls") + "\ncat " + file("useradd-says") +
                          " 2>/dev/null\n"
                          "status=$(cat " +
                          file("useradd-status") +
                          " 2>/dev/null || echo 0)\n"
                          "[ \"$status\" = 0 ] && [ ! -e " +
                          file("useradd-makes-none") + " ] && touch " + file("account") +
                          "\nexit $status\n");
    // The state until a stop is asked for; the script's start does not touch it.
    std::ofstream(file("state")) << "active\n";
    // The program, where the service's account can reach and execute it.
    fs::permissions(dir_.Path(), fs::perms(0755));
    program(file("opt/quarnel"), fs::perms(0755));
    // Kept for TearDown. The script folder goes in front, so its systemctl and useradd are found
    // first, while the cat and touch they use still come from the rest of PATH.
    path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_.Path() / "bin").string() + ":" + path_).c_str(), 1);
    ::setenv("QUARNEL_MACHINE_KEY", file("keys/machine.key").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("QUARNEL_MACHINE_KEY");
  }

  std::string file(const std::string& name) const { return dir_.File(name); }
  void script(const std::string& name, const std::string& body) const {
    const fs::path path = dir_.Path() / "bin" / name;
    // The stream is a temporary and is closed at the end of the statement, so the script is
    // complete before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  // A program file at `path` with `mode`, in folders of mode 0755 unless they exist.
  static void program(const std::string& path, fs::perms mode) {
    if (!fs::exists(fs::path(path).parent_path())) {
      fs::create_directories(fs::path(path).parent_path());
      fs::permissions(fs::path(path).parent_path(), fs::perms(0755));
    }
    std::ofstream(path) << "#!/bin/sh\n";
    // Set explicitly, because the mode a new file gets depends on the umask and includes no
    // execute bit.
    fs::permissions(path, mode);
  }
  // Units go into the temporary folder, and the account exists exactly when the file "account"
  // does, so the useradd script can bring it into being in the middle of an install. The lookup
  // holds `this`, so the Systemd must not outlive the fixture.
  Systemd Manager() const {
    return Systemd({.unit_dir = file("units"),
                    .find_account =
                        [this](const std::string& name) -> base::Result<std::optional<AccountIds>> {
                      EXPECT_EQ(name, "quarnel");
                      if (!fs::exists(file("account"))) return std::optional<AccountIds>();
                      return std::optional<AccountIds>(ids_);
                    }});
  }
  // The space in "my data" is there on purpose: the unit has to quote the path.
  ServiceConfig Config() const {
    return {file("opt/quarnel"), file("my data"), "127.0.0.1:47610", "quarnel"};
  }
  // Whether `path` has `mode` and belongs to the account.
  void ExpectOwned(const std::string& path, mode_t mode) const {
    // The word struct is needed, since stat is also the name of the function called below.
    struct stat st {};
    // A fatal failure leaves only this helper; the test that called it goes on.
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask 07777 takes in the setuid, setgid and sticky bits, so one of those set by mistake
    // fails too.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, ids_.uid) << path;
    EXPECT_EQ(st.st_gid, ids_.gid) << path;
  }

  TempDir dir_{"systemd"};
  std::string path_;
  // As root the folders go to another account, as on a real install.
  const AccountIds ids_ =
      ::geteuid() == 0 ? AccountIds{65534, 65534} : AccountIds{::getuid(), ::getgid()};
};

TEST_F(SystemdTest, InstallsTheUnitAndRemovesIt) {
  Systemd systemd = Manager();
  const ServiceConfig config = Config();
  EXPECT_EQ(Install(systemd, config).AsStatus().Text(), "");
  // The script records with echo, which joins the arguments by spaces, so the path shows no quotes
  // here even though it was one argument.
  EXPECT_EQ(ReadFile(file("useradd-calls")), "--system --user-group --home-dir " + file("my data") +
                                                 " --shell /usr/sbin/nologin quarnel\n");
  ExpectOwned(file("my data"), 0700);
  ExpectOwned(file("keys/machine.key"), 0600);
  const std::string unit = ReadFile(dir_.Path() / "units" / "quarnel.service");
  // Only the path with the space is in quotes; the line end at the close shows that nothing
  // follows the address.
  EXPECT_THAT(unit, ::testing::HasSubstr("ExecStart=" + file("opt/quarnel") +
                                         " service run --data-dir \"" +
                                         file("my data") + "\" --control 127.0.0.1:47610\n"));
  // The three account lines are matched as one text, so their order and their being next to each
  // other are checked as well.
  for (const char* line :
       {"User=quarnel\nGroup=quarnel\nSupplementaryGroups=dialout lp\n", "Restart=on-failure\n",
        "RestartSec=5\n", "StartLimitIntervalSec=0\n", "KillMode=mixed\n",
        "TimeoutStopSec=45\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_THAT(unit, ::testing::HasSubstr(line));
  }
  // The data directory lies in the temporary folder and not at /var/lib/quarnel, the path for
  // which the unit names a state directory.
  EXPECT_THAT(unit, ::testing::Not(::testing::HasSubstr("StateDirectory")));
  // Recovery never gives up.
  EXPECT_THAT(unit, ::testing::Not(::testing::HasSubstr("StartLimitBurst")));
  // The whole record is compared, so an extra or reordered call fails: systemd has to reload
  // before it knows the new unit.
  EXPECT_EQ(ReadFile(dir_.Path() / "calls"),
            "daemon-reload\nenable quarnel.service\nstart quarnel.service\n");
  EXPECT_EQ(Install(systemd, config).AsStatus().Text(),
            "the service Quarnel is already installed");

  // An empty Cleanup has two null pointers, so this covers the service alone and leaves the
  // machine's trust store and firewall untouched.
  ASSERT_TRUE(Remove(systemd, {}, kQuick).Ok());
  EXPECT_FALSE(fs::exists(dir_.Path() / "units" / "quarnel.service"));
  // One is-active is enough, as the script's stop has already written "inactive". The reload at
  // the end comes after the disable.
  EXPECT_EQ(ReadFile(dir_.Path() / "calls"),
            "daemon-reload\nenable quarnel.service\nstart quarnel.service\n"
            "stop --no-block quarnel.service\nis-active quarnel.service\n"
            "disable quarnel.service\ndaemon-reload\n");
}

// What `service install` and `service remove` tell the user they did.
TEST_F(SystemdTest, InstallAndRemoveSayWhatTheyDid) {
  Systemd systemd = Manager();
  const std::string unit = (dir_.Path() / "units" / "quarnel.service").string();
  // "(made now)" appears because the account's file is missing at first; the second install below
  // finds it and leaves the words out.
  EXPECT_EQ(*Install(systemd, Config()), "installed and started the service Quarnel: the unit " +
                                              unit + " runs " + file("opt/quarnel") +
                                              " as the account quarnel (made now), with the data "
                                              "directory " +
                                              file("my data"));
  EXPECT_EQ(*Remove(systemd, {}, kQuick),
            "stopped and removed the service Quarnel (the unit " + unit +
                "); the bridge's root certificates and firewall rule were taken out where there "
                "were any; the account and the data directory are kept");
  fs::remove(file("calls"));
  // Once more: the account is there now, and the service is gone.
  EXPECT_THAT(*Install(systemd, Config()), ::testing::HasSubstr(" as the account quarnel, with"));
  ASSERT_TRUE(Remove(systemd, {}, kQuick).Ok());
  // The unit is already gone, so Remove skips stopping and deleting, and still succeeds.
  EXPECT_THAT(*Remove(systemd, {}, kQuick),
              ::testing::StartsWith("the service Quarnel was not installed; "));
}

// The service cannot run a program its account cannot reach, such as a build under a home
// folder of mode 0700: refused before anything is written, with where to put it instead.
TEST_F(SystemdTest, RefusesAProgramOrDataDirectoryTheAccountCannotReach) {
  // Only as root is the account (65534) another one than the test's own user, which a closed
  // folder can then keep out.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const std::string advice =
      "; put the program where every account can reach it (make install puts it in "
      "/usr/local/bin) and run service install with that one";
  // "create the service: " is what Install puts in front; the rest is Systemd's own error.
  const std::string who = "create the service: the account quarnel, which the service runs as, ";
  fs::create_directories(file("home/dev/build"));
  fs::permissions(file("home"), fs::perms(0755));
  fs::permissions(file("home/dev"), fs::perms(0700));  // root's own, as a home folder
  program(file("home/dev/build/quarnel"), fs::perms(0755));
  // Reachable, since it lies beside the good program, but with no execute bit for anyone.
  program(file("opt/not-executable"), fs::perms(0644));
  struct Case {
    std::string name;
    std::string program;
    std::string data_dir;
    std::string error;
  };
  // Each case has one fault. The third uses the good program, so only its data directory lies
  // behind the closed folder, and the advice is about the directory and not the program.
  const Case cases[] = {
      {"a folder on the way is closed", file("home/dev/build/quarnel"), file("my data"),
       who + "cannot enter the folder " + file("home/dev") + " on the way to " +
           file("home/dev/build/quarnel") + advice},
      {"the file cannot be executed", file("opt/not-executable"), file("my data"),
       who + "cannot execute " + file("opt/not-executable") + advice},
      {"the data directory lies behind a closed folder", file("opt/quarnel"),
       file("home/dev/data"),
       who + "cannot enter the folder " + file("home/dev") + " on the way to " +
           file("home/dev/data") +
           "; choose a data directory it can reach, such as /var/lib/quarnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config = Config();
    config.program = c.program;
    config.data_dir = c.data_dir;
    Systemd systemd = Manager();
    EXPECT_EQ(Install(systemd, config).AsStatus().Text(), c.error);
    EXPECT_FALSE(fs::exists(dir_.Path() / "units" / "quarnel.service"));
    // The script makes this file at its first run, so its absence shows that systemctl was not
    // called.
    EXPECT_FALSE(fs::exists(file("calls")));
  }
}

TEST_F(SystemdTest, AnAccountAndAKeyThatExistAreKept) {
  // Opening the stream is what makes the empty file; with it in place the lookup finds the account
  // from the start.
  std::ofstream(file("account")).flush();
  fs::create_directories(file("keys"));
  // A content of its own kind, so a key made anew would not compare equal. Only the file's mode
  // and owner may change.
  const std::string key(32, 'k');
  std::ofstream(file("keys/machine.key")) << key;
  Systemd systemd = Manager();
  ASSERT_TRUE(Install(systemd, Config()).Ok());
  // The useradd script writes this file whenever it runs, so it was not run.
  EXPECT_FALSE(fs::exists(file("useradd-calls")));
  EXPECT_EQ(ReadFile(file("keys/machine.key")), key);
  ExpectOwned(file("keys/machine.key"), 0600);
  ExpectOwned(file("my data"), 0700);
}

TEST_F(SystemdTest, AnAccountThatCannotBeMadeStopsTheInstall) {
  struct Case {
    std::string name;
    std::string says;
    int status;
    bool makes_none;
    std::string error;
  };
  // The first error carries useradd's status and its output without the closing line end. In the
  // second, useradd reports success but the account lookup still finds nothing, which has to stop
  // the install as well.
  const Case cases[] = {
      {"useradd fails", "useradd: cannot lock /etc/passwd; try again later.\n", 1, false,
       "create the service: the account quarnel could not be made: useradd exited with status 1: "
       "useradd: cannot lock /etc/passwd; try again later."},
      {"useradd makes none", "", 0, true, "create the service: useradd made no account quarnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening for writing empties the file, so nothing of the case before is left in it.
    // "useradd-makes-none" is not taken away again, so a case that needs the account made could
    // not follow one that sets it.
    std::ofstream(file("useradd-says")) << c.says;
    std::ofstream(file("useradd-status")) << c.status;
    if (c.makes_none) std::ofstream(file("useradd-makes-none")).flush();
    Systemd systemd = Manager();
    EXPECT_EQ(Install(systemd, Config()).AsStatus().Text(), c.error);
    EXPECT_FALSE(fs::exists(dir_.Path() / "units" / "quarnel.service"));
    EXPECT_FALSE(fs::exists(file("my data")));
    // Neither the unit, the data directory nor a systemctl call may come before the account
    // exists.
    EXPECT_FALSE(fs::exists(file("calls")));
  }
}

// The pages' settings of the installer's environment, set for one case and unset after it.
class PagesEnvironment {
 public:
  // An empty optional unsets the variable, so a value from the environment the tests were started
  // in cannot slip into a case.
  PagesEnvironment(std::optional<std::string> http, std::optional<std::string> https,
                   std::optional<std::string> firewall) {
    set(http::kPlainPortVar, http);
    set(http::kSecurePortVar, https);
    set(firewall::kChoiceVar, firewall);
  }
  // Unsets the three and does not bring back values they had before.
  ~PagesEnvironment() {
    for (const char* name : {http::kPlainPortVar, http::kSecurePortVar, firewall::kChoiceVar})
      ::unsetenv(name);
  }
  // A copy's destructor would unset the variables while the first object still counts on them.
  PagesEnvironment(const PagesEnvironment&) = delete;
  PagesEnvironment& operator=(const PagesEnvironment&) = delete;

 private:
  // An empty string is set as such, which is different from unset and has a case of its own.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST_F(SystemdTest, TheUnitCarriesThePagesSettingsThatAreSet) {
  struct Case {
    std::string name;
    std::optional<std::string> http, https, firewall;
    std::string lines;  // the unit's lines between the account's and ExecStart
  };
  // These two lines are expected only with nftables, right after its Environment line.
  const std::string caps =
      "AmbientCapabilities=CAP_NET_ADMIN\nCapabilityBoundingSet=CAP_NET_ADMIN\n";
  // The fourth case shows the rewriting: " 08080\t" is read as port 8080 and "OFF" as off, and the
  // unit gets those forms and not the installer's text. The last one uses the lowest and the
  // highest port.
  const Case cases[] = {
      {"none set", {}, {}, {}, ""},
      {"blank is the default", " ", "", "", ""},
      {"a plain port", "8080", {}, {}, "Environment=QUARNEL_LAN_HTTP=8080\n"},
      {"as the bridge reads them",
       " 08080\t",
       "OFF",
       {},
       "Environment=QUARNEL_LAN_HTTP=8080\nEnvironment=QUARNEL_LAN_HTTPS=off\n"},
      {"the encrypted port alone", {}, "47700", {}, "Environment=QUARNEL_LAN_HTTPS=47700\n"},
      {"nftables", {}, {}, "nftables", "Environment=QUARNEL_FIREWALL=nftables\n" + caps},
      {"all three", "1", "65535", "nftables",
       "Environment=QUARNEL_LAN_HTTP=1\nEnvironment=QUARNEL_LAN_HTTPS=65535\n"
       "Environment=QUARNEL_FIREWALL=nftables\n" +
           caps},
  };
  const std::string unit_path = (dir_.Path() / "units" / "quarnel.service").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to live until PagesFromEnvironment has read the variables; it unsets them at the end of
    // each pass.
    const PagesEnvironment env(c.http, c.https, c.firewall);
    auto pages = PagesFromEnvironment();
    ASSERT_TRUE(pages.Ok()) << pages.Err().Text();
    ServiceConfig config = Config();
    config.pages = *pages;
    Systemd systemd = Manager();
    ASSERT_TRUE(Install(systemd, config).Ok());
    const std::string unit = ReadFile(unit_path);
    // Matched together with the lines before and after it, so with an empty `lines` any extra line
    // in between fails the case.
    EXPECT_THAT(unit, ::testing::HasSubstr("SupplementaryGroups=dialout lp\n" + c.lines +
                                           "ExecStart=" + file("opt/quarnel") +
                                           " service run"));
    // No right of any kind without a managed firewall.
    EXPECT_EQ(unit.find("Capabilit") != std::string::npos, c.firewall == "nftables");
    // Without this the next pass would be refused, as the service would count as installed.
    fs::remove(unit_path);
  }
}

TEST(PagesSettingsTest, RefusesWhatTheBridgeWouldNotTake) {
  const auto port = [](const std::string& name, const std::string& quoted) {
    return name + " is " + quoted + ", which is neither a port nor \"off\"";
  };
  const auto firewall = [](const std::string& quoted) {
    return "QUARNEL_FIREWALL=" + quoted +
           " names no firewall this bridge can manage; it manages \"nftables\" or none";
  };
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  };
  // 0 and 65536 lie just outside the range of ports. The firewall's name is compared without
  // trimming, so a leading space, or a space alone, is refused, whereas a port of white space
  // would count as unset.
  const Case cases[] = {
      {http::kPlainPortVar, "0", port(http::kPlainPortVar, "\"0\"")},
      {http::kPlainPortVar, "65536", port(http::kPlainPortVar, "\"65536\"")},
      // A line of the unit's own, smuggled in a value, is never written.
      {http::kPlainPortVar, "80\nExecStartPre=/bin/sh -c id",
       port(http::kPlainPortVar, "\"80\\nExecStartPre=/bin/sh -c id\"")},
      {http::kSecurePortVar, "on", port(http::kSecurePortVar, "\"on\"")},
      {firewall::kChoiceVar, "iptables", firewall("\"iptables\"")},
      {firewall::kChoiceVar, " nftables", firewall("\" nftables\"")},
      {firewall::kChoiceVar, " ", firewall("\" \"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The other settings are good ones, so that the refused one is what stops it.
    PagesEnvironment env("8080", "off", "nftables");
    ::setenv(c.name.c_str(), c.value.c_str(), 1);
    // The whole text is compared, so the prefix and the bridge's own error are both fixed, with
    // the line end shown in its quoted form.
    EXPECT_EQ(
        PagesFromEnvironment().AsStatus().Text(),
        "this environment's settings for the shop's pages cannot go into the service: " + c.error);
  }
}

TEST(UnitTest, TheDefaultDataDirectoryIsTheServicesStateDirectory) {
  // Unit gives the text alone, so this needs neither the fixture nor the scripts.
  const std::string unit =
      Systemd::Unit({"/usr/bin/quarnel", "/var/lib/quarnel", "127.0.0.1:47610", "quarnel"});
  EXPECT_THAT(unit, ::testing::HasSubstr("StateDirectory=quarnel\nStateDirectoryMode=0700\n"));
  // Another service's folder under /var/lib is never handed to systemd to give away.
  EXPECT_THAT(Systemd::Unit({"/usr/bin/quarnel", "/var/lib/other", "127.0.0.1:47610", "quarnel"}),
              ::testing::Not(::testing::HasSubstr("StateDirectory")));
}

TEST(ExecuteTest, RunsTheLauncherWithTheServiceLog) {
  TempDir dir("execute");
  // Not made beforehand: Execute has to create it.
  const std::string data = (dir.Path() / "data").string();
  struct Case {
    std::string name;
    std::string error;
    int code;
  };
  for (const Case& c : {Case{"stopped", "", 0}, Case{"failed", "no program file", 1}}) {
    SCOPED_TRACE(c.name);
    // Not cancelled here. Execute ends because the launcher below returns at once, with success in
    // the first case and with an error in the second.
    const base::Context stop = base::Context::Background().WithCancel();
    const int code =
        Execute(stop, data, "127.0.0.1:1",
                [&](const base::Context&, const std::string& d, const std::string& a,
                    std::shared_ptr<base::LogSink> output, base::Logger log) {
                  EXPECT_EQ(d, data);
                  EXPECT_EQ(a, "127.0.0.1:1");
                  // Not null only when bridge.log could be opened, so this also rules out the
                  // fallback to standard error.
                  EXPECT_TRUE(output != nullptr);
                  // `output` and `log` end in the same file: the child's line goes in as it is,
                  // the launcher's as a formatted entry with msg=.
                  output->Write("child line\n");
                  log.Info("launcher line");
                  return c.error.empty() ? base::OkStatus() : base::Status(base::Error(c.error));
                });
    EXPECT_EQ(code, c.code);
  }
  // Read after both runs, each of which closed the file before Execute returned; the error entry
  // looked for below comes from the second.
  const std::string log = ReadFile(dir.Path() / "data" / "bridge.log");
  EXPECT_THAT(log, ::testing::HasSubstr("child line\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("msg=\"launcher line\""));
  EXPECT_THAT(log,
              ::testing::HasSubstr(
                  "level=ERROR msg=\"the launcher stopped by itself\" error=\"no program file\""));
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "data" / "bridge.log").c_str(), &st), 0);
  // The log is for the service's account alone: no access for its group or for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quarnel::winsvc
