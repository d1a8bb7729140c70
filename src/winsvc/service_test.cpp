#include "winsvc/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  base::Status Connect() override { return fail(connect_error); }
  base::Result<bool> Installed() override { return installed; }
  base::Status Create(const ServiceConfig& c) override {
    calls.push_back("create " + c.program + " " + c.data_dir + " " + c.control);
    installed = true;
    return base::OkStatus();
  }
  base::Status Start() override {
    calls.push_back("start");
    state = ServiceState::kRunning;
    return fail(start_error);
  }
  base::Status Stop() override {
    calls.push_back("stop");
    if (state != ServiceState::kStopped) state = ServiceState::kStopping;
    return base::OkStatus();
  }
  base::Result<ServiceState> State() override {
    if (state == ServiceState::kStopping && stop_after >= 0 && looks++ >= stop_after) {
      state = ServiceState::kStopped;
    }
    return state;
  }
  base::Status Delete() override {
    calls.push_back("delete");
    installed = false;
    return base::OkStatus();
  }

  bool installed = false;
  ServiceState state = ServiceState::kStopped;
  int stop_after = 2;
  int looks = 0;
  std::string connect_error, start_error;
  std::vector<std::string> calls;

 private:
  static base::Status fail(const std::string& error) {
    return error.empty() ? base::OkStatus() : base::Status(base::Error(error));
  }
};

const ServiceConfig kConfig{"/usr/bin/quarnel", "/var/lib/quarnel", "127.0.0.1:47610"};
constexpr StopWait kQuick{.limit = 200ms, .every = 5ms};

TEST(InstallTest, RegistersStartsAndRefusesASecondTime) {
  FakeManager m;
  ASSERT_TRUE(Install(m, kConfig).Ok());
  EXPECT_THAT(m.calls, ::testing::ElementsAre(
                           "create /usr/bin/quarnel /var/lib/quarnel 127.0.0.1:47610", "start"));
  const base::Status again = Install(m, kConfig);
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Text(), "the service Quarnel is already installed");
  EXPECT_EQ(m.calls.size(), 2u);

  FakeManager denied;
  denied.connect_error = "access /etc/systemd/system: permission denied";
  EXPECT_EQ(Install(denied, kConfig).Text(),
            "connect to the service manager (root is needed): access /etc/systemd/system: "
            "permission denied");
  FakeManager stuck;
  stuck.start_error = "no";
  EXPECT_EQ(Install(stuck, kConfig).Text(), "start the service: no");
  EXPECT_TRUE(stuck.installed);
}

TEST(RemoveTest, StopsDeletesAndAlwaysCleansUp) {
  struct Case {
    std::string name;
    bool installed;
    int stop_after;
    std::string untrust, firewall;
    std::string error;
    bool cleaned;
  };
  const Case cases[] = {
      {"running", true, 2, "", "", "", true},
      {"not installed", false, 2, "", "", "", true},
      {"both cleanups fail", true, 0, "trust: no", "firewall: no", "trust: no\nfirewall: no", true},
      {"one cleanup fails", false, 0, "", "firewall: no", "firewall: no", true},
      {"does not stop", true, -1, "", "", "the service did not stop within 0 seconds", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager m;
    m.installed = c.installed;
    m.state = c.installed ? ServiceState::kRunning : ServiceState::kStopped;
    m.stop_after = c.stop_after;
    int cleaned = 0;
    const auto step = [&](const std::string& error) {
      return [&cleaned, error]() -> base::Status {
        ++cleaned;
        if (error.empty()) return base::OkStatus();
        return base::Error(error);
      };
    };
    const base::Status removed = Remove(m, {step(c.untrust), step(c.firewall)}, kQuick);
    EXPECT_EQ(removed.Text(), c.error);
    EXPECT_EQ(cleaned, c.cleaned ? 2 : 0);
    EXPECT_EQ(m.installed, c.installed && !c.cleaned);
  }
}

// A systemctl on PATH that records its arguments and answers is-active from a file.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path() / "bin");
    fs::create_directories(dir_.Path() / "units");
    const fs::path fake = dir_.Path() / "bin" / "systemctl";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "echo \"$@\" >> " +
                               (dir_.Path() / "calls").string() +
                               "\n"
                               "if [ \"$1\" = is-active ]; then cat " +
                               (dir_.Path() / "state").string() +
                               "; fi\n"
                               "if [ \"$1\" = stop ]; then echo inactive > " +
                               (dir_.Path() / "state").string() + "; fi\n";
    fs::permissions(fake, fs::perms::owner_all);
    std::ofstream(dir_.Path() / "state") << "active\n";
    path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_.Path() / "bin").string() + ":" + path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }

  TempDir dir_{"systemd"};
  std::string path_;
};

TEST_F(SystemdTest, InstallsTheUnitAndRemovesIt) {
  Systemd systemd({.unit_dir = (dir_.Path() / "units").string()});
  const ServiceConfig config{"/opt/q/quarnel", "/var/lib/my data", "127.0.0.1:47610"};
  ASSERT_TRUE(Install(systemd, config).Ok());
  const std::string unit = ReadFile(dir_.Path() / "units" / "quarnel.service");
  EXPECT_THAT(unit, ::testing::HasSubstr(
                        "ExecStart=/opt/q/quarnel service run --data-dir \"/var/lib/my data\" "
                        "--control 127.0.0.1:47610\n"));
  for (const char* line :
       {"Restart=on-failure\n", "RestartSec=5\n", "StartLimitIntervalSec=86400\n",
        "KillMode=mixed\n", "TimeoutStopSec=45\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_THAT(unit, ::testing::HasSubstr(line));
  }
  EXPECT_EQ(ReadFile(dir_.Path() / "calls"),
            "daemon-reload\nenable quarnel.service\nstart quarnel.service\n");
  EXPECT_EQ(Install(systemd, config).Text(), "the service Quarnel is already installed");

  ASSERT_TRUE(Remove(systemd, {}, kQuick).Ok());
  EXPECT_FALSE(fs::exists(dir_.Path() / "units" / "quarnel.service"));
  EXPECT_EQ(ReadFile(dir_.Path() / "calls"),
            "daemon-reload\nenable quarnel.service\nstart quarnel.service\n"
            "stop --no-block quarnel.service\nis-active quarnel.service\n"
            "disable quarnel.service\ndaemon-reload\n");
}

TEST(ExecuteTest, RunsTheLauncherWithTheServiceLog) {
  TempDir dir("execute");
  const std::string data = (dir.Path() / "data").string();
  struct Case {
    std::string name;
    std::string error;
    int code;
  };
  for (const Case& c : {Case{"stopped", "", 0}, Case{"failed", "no program file", 1}}) {
    SCOPED_TRACE(c.name);
    const base::Context stop = base::Context::Background().WithCancel();
    const int code =
        Execute(stop, data, "127.0.0.1:1",
                [&](const base::Context&, const std::string& d, const std::string& a,
                    std::shared_ptr<base::LogSink> output, base::Logger log) {
                  EXPECT_EQ(d, data);
                  EXPECT_EQ(a, "127.0.0.1:1");
                  EXPECT_TRUE(output != nullptr);
                  output->Write("child line\n");
                  log.Info("launcher line");
                  return c.error.empty() ? base::OkStatus() : base::Status(base::Error(c.error));
                });
    EXPECT_EQ(code, c.code);
  }
  const std::string log = ReadFile(dir.Path() / "data" / "bridge.log");
  EXPECT_THAT(log, ::testing::HasSubstr("child line\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("msg=\"launcher line\""));
  EXPECT_THAT(log,
              ::testing::HasSubstr(
                  "level=ERROR msg=\"the launcher stopped by itself\" error=\"no program file\""));
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "data" / "bridge.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quarnel::winsvc
