#include "control/client.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "control/control.h"

namespace quarnel::control {
namespace {

// A bridge whose status is a name of the given length and whose switch can fail.
class Bridge : public control::Bridge {
 public:
  std::size_t name_length = 4;
  std::optional<base::Error> switch_error;
  std::atomic<int> restarts{0};
  std::atomic<bool> on{true};

  JsonValue Found() override {
    return [](base::JsonWriter& w) {
      w.BeginObject().Key("printers").BeginArray().EndArray().EndObject();
    };
  }
  void Restart() override { ++restarts; }
  base::Status SetEnabled(const base::Context&, bool enable) override {
    if (switch_error) return *switch_error;
    on = enable;
    return base::OkStatus();
  }
  JsonValue Status() override {
    return [this](base::JsonWriter& w) {
      w.BeginObject().Key("name").String(std::string(name_length, 'n'));
      w.Key("phase").String(on ? "running" : "disabled").EndObject();
    };
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto served = ServeWithToken("127.0.0.1:0", bridge_, base::Logger::Discard(), token_);
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(served).Value();
  }
  void TearDown() override { EXPECT_TRUE(server_->Close().Ok()); }

  std::string token_;
  std::shared_ptr<Bridge> bridge_ = std::make_shared<Bridge>();
  std::unique_ptr<Server> server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ClientTest, ReadsAndSwitches) {
  Client client = NewClient(server_->Address());
  boost::json::value status;
  ASSERT_TRUE(client.Status(ctx_, DecodeJson(&status)).Ok());
  EXPECT_EQ(status.at("phase").as_string(), "running");

  ASSERT_TRUE(client.Disable(ctx_).Ok());
  ASSERT_TRUE(client.Status(ctx_, DecodeJson(&status)).Ok());
  EXPECT_EQ(status.at("phase").as_string(), "disabled");
  ASSERT_TRUE(client.Enable(ctx_).Ok());
  EXPECT_TRUE(bridge_->on);

  boost::json::value found;
  ASSERT_TRUE(client.Found(ctx_, DecodeJson(&found)).Ok());
  EXPECT_TRUE(found.at("printers").as_array().empty());

  ASSERT_TRUE(client.Restart(ctx_).Ok());
  EXPECT_EQ(bridge_->restarts, 1);
}

TEST_F(ClientTest, ARefusedSwitchCarriesTheAnswerAsRead) {
  bridge_->switch_error = base::Error("the setting cannot be stored");
  base::Status st = NewClient(server_->Address()).Enable(ctx_);
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Text(), "the bridge answered 500: {\"error\":\"the setting cannot be stored\"}\n");
}

TEST_F(ClientTest, ALongStatusIsCutAndTheDecoderSaysSo) {
  bridge_->name_length = Client::kMaxBody;  // the document is longer than the cap
  std::size_t seen = 0;
  Decoder measure = [&seen](std::string_view body) {
    seen = body.size();
    return base::OkStatus();
  };
  Client client = NewClient(server_->Address());
  ASSERT_TRUE(client.Status(ctx_, measure).Ok());
  EXPECT_EQ(seen, Client::kMaxBody);

  boost::json::value status;
  base::Status st = client.Status(ctx_, DecodeJson(&status));
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Text().find("the bridge answered"), std::string::npos) << st.Text();
}

TEST_F(ClientTest, TransportFailuresAreTheCallersErrors) {
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  base::Status st = NewClient(server_->Address()).Status(cancelled, nullptr);
  ASSERT_FALSE(st.Ok());
  EXPECT_TRUE(base::Is(st.Err(), base::ErrCanceled)) << st.Text();

  std::string gone = server_->Address();
  ASSERT_TRUE(server_->Close().Ok());
  auto again = Serve("127.0.0.1:0", bridge_, base::Logger::Discard());  // for TearDown
  ASSERT_TRUE(again.Ok());
  server_ = std::move(again).Value();
  EXPECT_FALSE(NewClient(gone).Status(ctx_, nullptr).Ok());

  // No address at all is said as such, not as a failed name lookup.
  const Client nowhere = NewClient("");
  for (const base::Status& empty : {nowhere.Status(ctx_, nullptr), nowhere.Restart(ctx_)}) {
    EXPECT_EQ(empty.Text(), "the control address is empty");
  }
}

class TokenClientTest : public ClientTest {
 protected:
  void SetUp() override {
    token_ = "s3cret";
    ClientTest::SetUp();
  }
};

TEST_F(TokenClientTest, OnlyTheTokenPasses) {
  base::Status st = NewClient(server_->Address()).Status(ctx_, nullptr);
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Text(), "the bridge answered 403: {\"error\":\"forbidden\"}\n");
  EXPECT_TRUE(NewClientWithToken(server_->Address(), "s3cret").Status(ctx_, nullptr).Ok());
}

}  // namespace
}  // namespace quarnel::control
