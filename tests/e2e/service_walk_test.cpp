// The service as an administrator meets it on Debian, walked as root with the real programs:
// the install rules, `service install` (refused for a program under /root, then from
// /usr/local/bin), `pair` as the service's account, `status`, a second bridge on the service's
// data directory, and `service remove`.
//
// Everything happens in a mount namespace of the test's own, with /etc, /var, /usr and /root
// laid over by overlays whose changes live in a tmpfs of that namespace, and in a network
// namespace of its own (only its loopback is up): the account, the unit, the machine key and
// the installed programs vanish with the namespace, and the machine is left as it was. systemd
// is stood in for by tests/fakes/systemctl, which runs the unit's command as its account.
// Needs root; skips otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUnit = "/etc/systemd/system/quarnel.service";
const std::vector<std::string> kLimit = {"timeout", "-s", "KILL", "30"};

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The mount namespace a process lives in ("mnt:[4026531841]"); empty once it is gone.
std::string mountNamespace(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
}

class ServiceWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the walk needs root for its namespaces";
    unit_existed_ = fs::exists(kUnit);
    account_existed_ = ::getpwnam("quarnel") != nullptr;
    // The overlays' upper folders sit in a tmpfs mounted over the scratch folder inside the
    // namespace; outside it the folder stays empty.
    const std::string setup =
        "set -eu\n"
        "mount -t tmpfs tmpfs \"$1\"\n"
        "for d in etc var usr root; do\n"
        "  mkdir -p \"$1/up/$d\" \"$1/work/$d\"\n"
        "  mount -t overlay overlay -o \"lowerdir=/$d,upperdir=$1/up/$d,workdir=$1/work/$d\" "
        "\"/$d\"\n"
        "done\n"
        "chmod 0700 /root\n"
        // As on a machine that runs systemd, which a container may not.
        "mkdir -p /etc/systemd/system\n"
        "ip link set lo up\n"
        "install -m 0755 \"$2\" /usr/local/sbin/systemctl\n"
        "echo ready\n"
        "exec cat\n";
    holder_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "-n", "--propagation", "private", "--",
                                 "/bin/sh", "-c", setup, "walk", scratch_.Path().string(),
                                 QUARNEL_SYSTEMCTL_STANDIN},
        Env{}, Stdin::kPipe);
    const auto ready = holder_->FirstLine(15s);
    ASSERT_EQ(ready.value_or(""), "ready") << holder_->Err();
    namespace_ = mountNamespace(std::to_string(holder_->Pid()));
    ASSERT_NE(namespace_, "");
    ASSERT_NE(namespace_, mountNamespace("self"));
  }

  void TearDown() override {
    if (!holder_) return;
    // Only what runs in the walk's own namespace is ended.
    const bool own = !namespace_.empty() && namespace_ != mountNamespace("self");
    for (const std::string& pid : own ? Inside() : std::set<std::string>{}) {
      if (pid != std::to_string(holder_->Pid())) ::kill(std::stoi(pid), SIGKILL);
    }
    holder_->CloseStdin();
    holder_->Wait();
    EXPECT_EQ(fs::exists(kUnit), unit_existed_) << "the machine's own units were changed";
    EXPECT_EQ(::getpwnam("quarnel") != nullptr, account_existed_)
        << "the machine's own accounts were changed";
  }

  // `argv` run in the namespaces, from "/", with root's usual PATH and nothing else of this
  // process's environment (no QUARNEL_ setting of the test run reaches it), killed after 30 s.
  Ran In(const std::vector<std::string>& argv) const {
    std::vector<std::string> all = {"/usr/bin/nsenter",
                                    "-t",
                                    std::to_string(holder_->Pid()),
                                    "-m",
                                    "-n",
                                    "--",
                                    "/usr/bin/env",
                                    "-i",
                                    "-C",
                                    "/",
                                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "HOME=/root",
                                    "LANG=C.UTF-8"};
    all.insert(all.end(), kLimit.begin(), kLimit.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return RunToEnd(all, {});
  }
  // `argv` run as the service's account. The time limit is the program's own, not runuser's,
  // so that a bridge that should have been refused cannot outlive it.
  Ran AsAccount(const std::vector<std::string>& argv) const {
    std::vector<std::string> all = {"runuser", "-u", "quarnel", "--"};
    all.insert(all.end(), kLimit.begin(), kLimit.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return In(all);
  }
  std::string Read(const std::string& path) const { return In({"cat", path}).out; }
  bool Exists(const std::string& path) const { return In({"test", "-e", path}).code == 0; }

  // The processes of the namespace now, the holder among them.
  std::set<std::string> Inside() const {
    std::set<std::string> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") == std::string::npos &&
          mountNamespace(pid) == namespace_) {
        pids.insert(pid);
      }
    }
    return pids;
  }

  quarnel::testing::TempDir scratch_{"service-walk"};
  std::unique_ptr<Process> holder_;
  std::string namespace_;
  bool unit_existed_ = false;
  bool account_existed_ = false;
};

TEST_F(ServiceWalkTest, InstallPairStatusAndRemove) {
  {
    SCOPED_TRACE("the install rules");
    // The prefix is named, so that a build configured with another one still installs under
    // the overlay.
    const Ran ran = In({"cmake", "--install", QUARNEL_BUILD_DIR, "--prefix", "/usr/local"});
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
    EXPECT_EQ(In({"test", "-x", "/usr/local/bin/quarnel"}).code, 0);
    EXPECT_EQ(In({"test", "-x", "/usr/local/bin/quarnel-tray"}).code, QUARNEL_WITH_TRAY ? 0 : 1);
  }
  {
    SCOPED_TRACE("a program the account cannot reach");
    ASSERT_EQ(In({"sh", "-c", "mkdir /root/bin && cp /usr/local/bin/quarnel /root/bin/"}).code, 0);
    const Ran ran = In({"/root/bin/quarnel", "service", "install"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err,
              "service install: create the service: the account quarnel, which the service runs "
              "as, cannot enter the folder /root on the way to /root/bin/quarnel; put the program "
              "where every account can reach it (make install puts it in /usr/local/bin) and run "
              "service install with that one\n");
    EXPECT_FALSE(Exists(kUnit));
    EXPECT_FALSE(Exists("/var/log/systemctl.calls")) << "systemctl was run";
  }
  {
    SCOPED_TRACE("service install");
    const Ran ran = In({"quarnel", "service", "install"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "installed and started the service Quarnel: the unit "
              "/etc/systemd/system/quarnel.service runs /usr/local/bin/quarnel as the account "
              "quarnel, with the data directory /var/lib/quarnel\n");
    EXPECT_EQ(ran.err, "");
    const std::string unit = Read(kUnit);
    EXPECT_TRUE(has(unit, "\nUser=quarnel\n")) << unit;
    EXPECT_TRUE(has(unit,
                    "\nExecStart=/usr/local/bin/quarnel service run --data-dir /var/lib/quarnel "
                    "--control 127.0.0.1:47610\n"))
        << unit;
    EXPECT_EQ(Read("/var/log/systemctl.calls"),
              "daemon-reload\nenable quarnel.service\nstart quarnel.service\n");
    EXPECT_EQ(In({"stat", "-c", "%U %a", "/etc/quarnel/machine.key"}).out, "quarnel 600\n");
  }
  // `pair` holds the data directory while it pairs, and a service that starts then is refused
  // (systemd starts it again 5 s later): the walk waits for the service before it pairs.
  const auto status = [&] {
    Ran ran;
    EXPECT_TRUE(quarnel::testing::Eventually(
        [&] {
          ran = In({"quarnel", "status"});
          return ran.code == 0 && has(ran.out, "\"phase\": \"unpaired\"");
        },
        30s, 100ms))
        << ran.out << ran.err;
  };
  {
    SCOPED_TRACE("status of the service that has started");
    status();
  }
  {
    SCOPED_TRACE("pair as the account, with no shop to reach");
    // Nothing listens in the namespace: the pairing gets past the data directory, which is
    // the account's, and fails at the connection.
    const Ran ran = AsAccount({"quarnel", "pair", "--url", "https://127.0.0.1:47699", "--code",
                               "ABCD-EFGH-JKLM"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(has(ran.err, "pairing failed: POST https://127.0.0.1:47699/api/bridge/v1/pair: "))
        << ran.err;
    EXPECT_TRUE(has(ran.err, "Couldn't connect to server")) << ran.err;
  }
  {
    SCOPED_TRACE("status after the failed pairing");
    status();
  }
  const std::string launcher = Read("/var/lib/systemctl-standin/quarnel.service.pid");
  ASSERT_FALSE(launcher.empty());
  {
    SCOPED_TRACE("a second bridge on the service's data directory");
    const Ran ran = AsAccount({"quarnel", "run"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(has(ran.err,
                    "the data directory /var/lib/quarnel is in use by another bridge (process " +
                        launcher.substr(0, launcher.find('\n')) + ")"))
        << ran.err;
  }
  {
    SCOPED_TRACE("service remove");
    const Ran ran = In({"quarnel", "service", "remove"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "stopped and removed the service Quarnel (the unit "
              "/etc/systemd/system/quarnel.service); the bridge's root certificates and firewall "
              "rule were taken out where there were any; the account and the data directory are "
              "kept\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_FALSE(Exists(kUnit));
    EXPECT_TRUE(Exists("/var/lib/quarnel/bridge.db"));
    // The launcher stopped its bridge before it ended: nothing of the service is left.
    EXPECT_EQ(Inside(), std::set<std::string>{std::to_string(holder_->Pid())});
  }
}

}  // namespace
}  // namespace quarnel::e2e
