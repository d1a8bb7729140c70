// A paired bridge's core with its pages' side: the listeners answer, the status document shows
// the side, and switching the bridge off takes the side down with its ports.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <stdexcept>

#include "app/app_testing.h"
#include "app/supervisor.h"
#include "base/json_writer.h"
#include "http/internal/test_support.h"
#include "support/eventually.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using quarnel::testing::Eventually;
using testing::AppTest;

// The "lan" part of the status document.
json::object LanPart(Supervisor& s) {
  base::JsonWriter w;
  WriteStatus(w, s.CurrentStatus());
  const json::value doc = json::parse(w.Take());
  const json::value* lan = doc.as_object().if_contains("lan");
  return lan != nullptr ? lan->as_object() : json::object();
}

int PortOf(const json::object& lan, const char* key) {
  const std::string address(lan.at(key).as_string());
  return std::stoi(address.substr(address.rfind(':') + 1));
}

std::string Get(int port, const std::string& path) {
  http::test::RawClient client(port);
  client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: close\r\n\r\n");
  return client.ReadFor(5s);
}

bool Refused(int port) {
  try {
    http::test::RawClient client(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

TEST_F(AppTest, APairedCoreServesThePagesUntilItIsSwitchedOff) {
  Pair();
  shop_->SetSync(R"({"bridge":{"id":"bridge-1","name":"Front desk"},"printers":[],)"
                 R"("pollSeconds":30,"lan":{"secret":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=",)"
                 R"("origins":["https://shop.example"],"grantSeconds":60}})");
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;

  // After the first sync the grant key is held; the root went into the test's trust folder.
  json::object lan;
  ASSERT_TRUE(Eventually([&] {
    lan = LanPart(s);
    return lan.contains("ready") && lan.at("ready").as_bool() && lan.contains("firewall") &&
           lan.at("firewall").as_string().find("attempt failed") == json::string::npos;
  })) << json::serialize(lan);
  EXPECT_TRUE(lan.at("rootTrusted").as_bool()) << json::serialize(lan);
  EXPECT_EQ(lan.at("rootTrust").as_string(), "in this PC's trust store");
  EXPECT_EQ(lan.at("console").as_string(), "https://shop.example");
  EXPECT_EQ(lan.at("pages").as_int64(), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("trust")),
                          std::filesystem::directory_iterator()),
            1);
  const int plain = PortOf(lan, "listening");
  const int secure = PortOf(lan, "listeningHttps");
  EXPECT_NE(lan.at("firewall").as_string().find("TCP " + std::to_string(std::min(plain, secure))),
            json::string::npos)
      << json::serialize(lan);

  const std::string hello = Get(plain, "/lan/v1/hello?nonce=" + std::string(43, 'A'));
  EXPECT_NE(hello.find("HTTP/1.1 200"), std::string::npos) << hello;
  EXPECT_NE(hello.find("\"bridgeId\":\"bridge-1\""), std::string::npos) << hello;

  // Off: no pages' part, and both ports are closed.
  ASSERT_TRUE(s.SetEnabled(ctx_, false).Ok());
  EXPECT_TRUE(LanPart(s).empty());
  EXPECT_TRUE(Refused(plain));
  EXPECT_TRUE(Refused(secure));

  // On again: a new side listens, and its first line about the listeners comes again.
  ASSERT_TRUE(s.SetEnabled(ctx_, true).Ok());
  EXPECT_TRUE(LanPart(s).contains("listening"));
  EXPECT_EQ(lines_->Count("the bridge is listening for the shop's pages, encrypted"), 2);
  EXPECT_TRUE(s.Close().Ok());
}

}  // namespace
}  // namespace quarnel::app
