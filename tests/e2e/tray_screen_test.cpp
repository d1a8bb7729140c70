// The tray program as a person sees it: under a virtual X display with an XEmbed tray bar, its
// dot takes the colour of each state that a control channel serves, and its menu switches the
// bridge. The screenshots stay in the build tree as the test's artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/mutex.h"
#include "control/control.h"
#include "e2e/notifier_watcher.h"
#include "e2e/process.h"
#include "e2e/road.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quarnel::e2e {
namespace {

using quarnel::testing::Eventually;

// The control channel of a bridge whose status document is whatever the test sets.
class ServedStatus : public control::Bridge {
 public:
  std::atomic<int> enables{0};
  std::atomic<int> disables{0};
  std::atomic<int> restarts{0};

  void Set(std::string json) {
    base::MutexLock lock(mu_);
    json_ = std::move(json);
  }
  control::JsonValue Found() override { return nullptr; }
  void Restart() override { ++restarts; }
  base::Status SetEnabled(const base::Context&, bool on) override {
    ++(on ? enables : disables);
    return base::OkStatus();
  }
  control::JsonValue Status() override {
    base::MutexLock lock(mu_);
    return [json = json_](base::JsonWriter& w) { w.Raw(json); };
  }

 private:
  base::Mutex mu_;
  std::string json_ GUARDED_BY(mu_) = "{}";
};

using Rgb = std::array<int, 3>;

class TrayScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(kArtifacts);
    auto served = control::Serve("127.0.0.1:0", bridge_, base::Logger::Discard());
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(served).Value();

    // The X server picks a free display and writes its number on its standard output. By
    // default it starts over whenever its last client leaves, dropping every connection still
    // being set up: on a loaded machine the first screenshot could come and go while the bar's
    // connection (or the tray's) was, and the bar then never came up at all.
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp",
                                 "-screen", "0", "480x240x24"},
        Env{});
    const auto number = xvfb_->FirstLine(std::chrono::seconds(20));
    ASSERT_TRUE(number.has_value()) << xvfb_->Err();
    display_ = ":" + *number;
    tray_bar_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "left", "--width",
                                 "100", "--widthtype", "pixel", "--height", "24", "--transparent",
                                 "false"},
        Env{{"DISPLAY", display_}});
  }
  void TearDown() override {
    tray_bar_.reset();
    xvfb_.reset();
    if (server_) {
      EXPECT_TRUE(server_->Close().Ok());
    }
  }

  // The tray program with no session bus, so that it shows the XEmbed icon that the bar hosts.
  std::unique_ptr<Process> StartTray(const std::string& language = "en_GB.UTF-8") {
    return std::make_unique<Process>(
        std::vector<std::string>{QUARNEL_TRAY_BIN, "--control", server_->Address()},
        Env{{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"XDG_RUNTIME_DIR", runtime_.Path().string()},
            {"LANGUAGE", ""},
            {"LC_ALL", ""},
            {"LANG", language}});
  }

  // A screenshot of the whole display, kept as `name`.png.
  std::string Shot(const std::string& name) {
    const std::string path = kArtifacts + "/" + name + ".png";
    const Ran shot =
        RunToEnd({"/usr/bin/import", "-display", display_, "-window", "root", path}, Env{});
    EXPECT_EQ(shot.code, 0) << shot.err;
    return path;
  }
  // The colour of the pixel at (x, y) of a picture.
  static Rgb Pixel(const std::string& path, int x, int y) {
    const Ran read =
        RunToEnd({"/usr/bin/convert", path, "-crop",
                  "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "rgb:-"},
                 Env{});
    if (read.code != 0 || read.out.size() != 3) return {-1, -1, -1};
    return {static_cast<unsigned char>(read.out[0]), static_cast<unsigned char>(read.out[1]),
            static_cast<unsigned char>(read.out[2])};
  }
  // Whether the dot in the bar's first place shows `colour`, in a screenshot kept as `name`:
  // its middle and four points around it, well inside the disc at any icon size the bar picks.
  bool DotIs(const std::string& name, Rgb colour) {
    const std::string path = Shot(name);
    for (auto [x, y] : {std::pair{12, 12}, {9, 12}, {15, 12}, {12, 9}, {12, 15}}) {
      if (Pixel(path, x, y) != colour) return false;
    }
    return true;
  }
  ::testing::AssertionResult WaitForDot(const std::string& name, Rgb colour) {
    if (Eventually([&] { return DotIs(name, colour); }, std::chrono::seconds(30),
                   std::chrono::milliseconds(300))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "no such dot in " << name << ".png; the tray bar said:\n"
           << tray_bar_->Err();
  }

  // Opens the icon's menu with the button pressed on it, waits until it shows, picks its `n`-th
  // item that can be clicked, from the keyboard as a person may, and then lets the button go;
  // the menu's picture is kept as `name`.png. The button is held until the pick: a menu opened
  // by a press closes at a release outside it that comes more than half a second later (the
  // press, drag and release way of picking), and on a loaded machine the X server may take in
  // the release of a click that late.
  void PickFromMenu(const std::string& name, int n) {
    const Env display{{"DISPLAY", display_}};
    const Ran press =
        RunToEnd({"/usr/bin/xdotool", "mousemove", "12", "12", "mousedown", "1"}, display);
    ASSERT_EQ(press.code, 0) << press.err;
    // The menu opens below the bar, over the black of the empty screen.
    ASSERT_TRUE(Eventually(
        [&] {
          return Pixel(Shot(name), 60, 40) != Rgb{0, 0, 0};
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200)));
    std::vector<std::string> keys = {"/usr/bin/xdotool", "key"};
    for (int i = 0; i < n; ++i) keys.push_back("Down");
    keys.push_back("Return");
    const Ran pick = RunToEnd(keys, display);
    ASSERT_EQ(pick.code, 0) << pick.err;
    const Ran release = RunToEnd({"/usr/bin/xdotool", "mouseup", "1"}, display);
    ASSERT_EQ(release.code, 0) << release.err;
  }

  inline static const std::string kArtifacts = QUARNEL_ARTIFACTS "/tray";
  std::shared_ptr<ServedStatus> bridge_ = std::make_shared<ServedStatus>();
  std::unique_ptr<control::Server> server_;
  quarnel::testing::TempDir runtime_{"tray-runtime"};
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> tray_bar_;
  std::string display_;
};

TEST_F(TrayScreenTest, TheDotTakesTheColourOfEachState) {
  struct Case {
    std::string name;
    std::string status;
    Rgb colour;
  };
  const Case cases[] = {
      {"working", R"({"phase":"running","link":"connected"})", {46, 160, 79}},
      {"disabled", R"({"phase":"disabled"})", {138, 143, 152}},
      {"offline", R"({"phase":"running","link":"offline"})", {224, 155, 19}},
      {"rejected", R"({"phase":"running","link":"rejected"})", {209, 59, 59}},
      {"printers-down",
       R"({"phase":"running","link":"connected","printers":{"a":{"reach":"unreachable"}}})",
       {224, 155, 19}},
      {"unpaired", R"({"phase":"unpaired"})", {138, 143, 152}},
  };
  bridge_->Set(cases[0].status);
  auto tray = StartTray();
  for (const Case& c : cases) {
    bridge_->Set(c.status);
    EXPECT_TRUE(WaitForDot("dot-" + c.name, c.colour)) << c.name << "\n" << tray->Err();
  }
  // A bridge that stops answering turns the dot red after a second failed reading.
  ASSERT_TRUE(server_->Close().Ok());
  server_.reset();
  EXPECT_TRUE(WaitForDot("dot-not-running", {209, 59, 59})) << tray->Err();

  tray->Signal(SIGTERM);
  EXPECT_EQ(tray->Wait(), 0) << tray->Err();
}

// A program still connecting while the last client leaves the display, as the bar or the tray
// may be when a loaded machine runs the first screenshot before they are up: the display goes
// on, and the connection is answered once the program sends its setup.
TEST_F(TrayScreenTest, AProgramStillConnectingOutlivesTheLastClientLeaving) {
  tray_bar_.reset();  // no client stays on the display
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%s", display_.c_str() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  // Two screenshots, each a client that comes and goes: the X server has dealt with the first
  // one's leaving before it lets the second one in.
  Shot("alone");
  Shot("alone-again");
  // The setup (little-endian, protocol 11.0, no authorisation); the answer's first byte is 1
  // when the connection is accepted.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(::write(fd, setup, sizeof setup), static_cast<ssize_t>(sizeof setup));
  unsigned char answer = 0;
  EXPECT_EQ(::read(fd, &answer, 1), 1) << "the X server dropped the connection";
  EXPECT_EQ(answer, 1);
  ::close(fd);
}

TEST_F(TrayScreenTest, TheMenuSwitchesTheBridge) {
  bridge_->Set(R"({"phase":"disabled"})");
  auto tray = StartTray("el_GR.UTF-8");
  ASSERT_TRUE(WaitForDot("menu-disabled-dot", {138, 143, 152})) << tray->Err();
  // Switched off: Enable and Restart can be clicked, Enable first.
  PickFromMenu("menu-disabled", 1);
  ASSERT_TRUE(Eventually([&] { return bridge_->enables == 1; })) << tray->Err();

  bridge_->Set(R"({"phase":"running","link":"connected"})");
  ASSERT_TRUE(WaitForDot("menu-working-dot", {46, 160, 79})) << tray->Err();
  // Running: Disable, then Restart.
  PickFromMenu("menu-working", 2);
  ASSERT_TRUE(Eventually([&] { return bridge_->restarts == 1; })) << tray->Err();
  PickFromMenu("menu-working-again", 1);
  ASSERT_TRUE(Eventually([&] { return bridge_->disables == 1; })) << tray->Err();
  EXPECT_EQ(bridge_->enables, 1);
}

// The real bridge: grey while it is not paired (and Restart, its one item, restarts it), green
// once paired and connected, and switched off and on again from the menu.
TEST_F(TrayScreenTest, ARealBridgeIsShownAndSwitchedFromTheMenu) {
  Shop shop;
  Bridge bridge;
  auto run = bridge.Run();
  ASSERT_TRUE(run->WaitForErr("not paired")) << run->Err();
  Process tray({QUARNEL_TRAY_BIN, "--control", bridge.Control()},
               Env{{"DISPLAY", display_},
                   {"DBUS_SESSION_BUS_ADDRESS", ""},
                   {"XDG_RUNTIME_DIR", runtime_.Path().string()},
                   {"LANGUAGE", "en"}});
  ASSERT_TRUE(WaitForDot("real-unpaired", {138, 143, 152})) << tray.Err();
  PickFromMenu("real-unpaired-menu", 1);
  ASSERT_TRUE(run->WaitForErr("the bridge is restarting")) << run->Err();

  ASSERT_EQ(bridge.Pair(shop.Origin()).code, 0);
  ASSERT_TRUE(WaitForDot("real-working", {46, 160, 79})) << run->Err() << tray.Err();
  PickFromMenu("real-working-menu", 1);  // Disable
  ASSERT_TRUE(WaitForDot("real-disabled", {138, 143, 152})) << run->Err() << tray.Err();
  EXPECT_NE(bridge.Tell("status").out.find("\"phase\": \"disabled\""), std::string::npos);
  PickFromMenu("real-disabled-menu", 1);  // Enable
  EXPECT_TRUE(WaitForDot("real-working-again", {46, 160, 79})) << run->Err() << tray.Err();
}

// Where the desktop has a status-notifier host, the tray shows an indicator instead, whose
// picture is a file under the user's runtime folder, named anew at each change.
TEST_F(TrayScreenTest, WithAnIndicatorHostTheIconIsAPictureFileThatFollowsTheState) {
  Process bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
              Env{});
  const auto address = bus.FirstLine(std::chrono::seconds(20));
  ASSERT_TRUE(address.has_value()) << bus.Err();
  NotifierWatcher watcher(*address);
  bridge_->Set(R"({"phase":"running","link":"connected"})");
  Process tray({QUARNEL_TRAY_BIN, "--control", server_->Address()},
               Env{{"DISPLAY", display_},
                   {"DBUS_SESSION_BUS_ADDRESS", *address},
                   {"XDG_RUNTIME_DIR", runtime_.Path().string()},
                   {"LANGUAGE", "en"}});
  const auto item = watcher.WaitForItem(std::chrono::seconds(20));
  ASSERT_TRUE(item.has_value()) << tray.Err();

  // The title says the state; the picture named by the icon's name shows its dot.
  const auto shows = [&](const std::string& sentence, Rgb colour) {
    if (watcher.ItemText(*item, "Title") != "Quarnel: " + sentence) return false;
    const std::string file = watcher.ItemText(*item, "IconThemePath") + "/" +
                             watcher.ItemText(*item, "IconName") + ".png";
    return Pixel(file, 16, 16) == colour;
  };
  EXPECT_TRUE(Eventually(
      [&] {
        return shows("Quarnel is working.", {46, 160, 79});
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << tray.Err();
  const std::string folder = watcher.ItemText(*item, "IconThemePath");
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), runtime_.Path());

  bridge_->Set(R"({"phase":"disabled"})");
  EXPECT_TRUE(Eventually(
      [&] {
        return shows("Quarnel is switched off. Nothing is printed through it.", {138, 143, 152});
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << tray.Err();

  // It keeps nothing on disk: the pictures go with the program.
  tray.Signal(SIGTERM);
  EXPECT_EQ(tray.Wait(), 0) << tray.Err();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace quarnel::e2e
