// A real browser opens the encrypted listener: headless Chromium with the bridge's root in a
// certificate database of the test's own (never the machine's) loads the page without a
// certificate error, and without the root it does not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "http/server.h"
#include "lan/front_page.h"
#include "lanca/authority.h"
#include "lanca/keeper.h"
#include "lanca/testing/lanca.h"
#include "support/chromium.h"
#include "support/run_command.h"

namespace quarnel::lanca {
namespace {

using quarnel::testing::RunCommand;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMarker = "served-over-the-encrypted-port";

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand("command -v chromium && command -v certutil").status != 0) {
      GTEST_SKIP() << "chromium or certutil is not installed (scripts/setup installs them)";
    }
    testing::UseMachineKey(dir_.File("machine.key"));
    testing::StoreSettings settings(dir_);
    auto loaded = Load(base::Context::Background(), settings, "Counter 1", base::WallClock::now());
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
    authority_ = loaded->authority;
    KeeperOptions options;
    options.authority = authority_;
    auto keeper = Keeper::New(std::move(options), {});
    ASSERT_TRUE(keeper.Ok());
    keeper_ = std::move(*keeper);

    // The front handler of the pages, with a console that answers one page.
    front_ = std::make_unique<lan::Front>(lan::FrontOptions{
        .name = "Counter 1",
        .root = [this] { return authority_->RootDer(); },
        .secure_port = [] { return 0; },
        .console =
            [](http::Request&) {
              return http::Response::With(
                  200, "text/html; charset=utf-8",
                  std::string("<!DOCTYPE html><title>t</title><p id=r>") + kMarker + "</p>");
            }});
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.Ok());
    auto server = http::Server::Serve(std::move(*listener),
                                      [this](http::Request& req) { return front_->ServeHTTP(req); },
                                      {.tls = keeper_->TLS()});
    ASSERT_TRUE(server.Ok()) << server.Err().Text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close(std::chrono::seconds(2)).Ok());
    }
    ::unsetenv("QUARNEL_MACHINE_KEY");
  }

  // The page's DOM as a headless Chromium whose home is `home` sees it.
  std::string Open(const std::string& home) {
    const quarnel::testing::HeadlessChromium chromium(home);
    std::string command = "timeout 60";
    for (const std::string& arg : chromium.Command(
             "https://127.0.0.1:" + std::to_string(server_->Port()) + "/", {"--dump-dom"})) {
      command += " " + arg;
    }
    return RunCommand(command).out;
  }

  quarnel::testing::TempDir dir_{"lanca-browser"};
  std::shared_ptr<const Authority> authority_;
  std::unique_ptr<Keeper> keeper_;
  std::unique_ptr<lan::Front> front_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(BrowserTest, TheRootInTheBrowsersDatabaseMakesThePageLoad) {
  // The root as a device gets it: downloaded from /ca.crt.
  const std::string root = dir_.File("ca.crt");
  const quarnel::testing::Ran fetched =
      RunCommand("curl -sS --insecure -o " + root +
                 " https://127.0.0.1:" + std::to_string(server_->Port()) + "/ca.crt");
  ASSERT_EQ(fetched.status, 0) << fetched.out;

  const std::string trusting = dir_.File("trusting");
  std::filesystem::create_directories(trusting + "/.pki/nssdb");
  const std::string db = "sql:" + trusting + "/.pki/nssdb";
  ASSERT_EQ(RunCommand("certutil -N -d " + db + " --empty-password").status, 0);
  const quarnel::testing::Ran added =
      RunCommand("certutil -A -d " + db + " -n quarnel -t C,, -i " + root);
  ASSERT_EQ(added.status, 0) << added.out;

  EXPECT_THAT(Open(trusting), HasSubstr(kMarker));
  EXPECT_THAT(Open(dir_.File("stranger")), Not(HasSubstr(kMarker)));
}

}  // namespace
}  // namespace quarnel::lanca
