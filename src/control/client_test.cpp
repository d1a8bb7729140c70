/*
 * Runs the client over real connections against a control server on a port the system picks, with
 * a fake bridge behind it whose state the tests set and read. The fixture starts the server before
 * each test, so a test only builds a client from the server's address, makes its calls and
 * compares the status text or the decoded body. A second fixture does the same with a token set.
 */
#include "control/client.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "control/control.h"
#include "control/testing/control.h"

namespace quarnel::control {
namespace {

class ClientTest : public test::ServedTest {
 protected:
  void SetUp() override { Start("127.0.0.1:0", token_); }

  std::string token_;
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
  EXPECT_TRUE(bridge_->enabled);

  boost::json::value found;
  ASSERT_TRUE(client.Found(ctx_, DecodeJson(&found)).Ok());
  EXPECT_TRUE(found.at("printers").as_array().empty());

  ASSERT_TRUE(client.Restart(ctx_).Ok());
  EXPECT_EQ(bridge_->restarts, 1);
}

TEST_F(ClientTest, ARefusedSwitchCarriesTheAnswerAsRead) {
  bridge_->SetSwitchError(base::Error("the setting cannot be stored"));
  base::Status st = NewClient(server_->Address()).Enable(ctx_);
  ASSERT_FALSE(st.Ok());
  // The body follows the status code unchanged, down to the line end that the server's `reply`
  // adds.
  EXPECT_EQ(st.Text(), "the bridge answered 500: {\"error\":\"the setting cannot be stored\"}\n");
}

TEST_F(ClientTest, ALongStatusIsCutAndTheDecoderSaysSo) {
  bridge_->SetName(std::string(Client::kMaxBody, 'n'));  // the document is longer than the cap
  std::size_t seen = 0;
  Decoder measure = [&seen](std::string_view body) {
    seen = body.size();
    return base::OkStatus();
  };
  Client client = NewClient(server_->Address());
  ASSERT_TRUE(client.Status(ctx_, measure).Ok());
  // Exactly 1 << 20 = 1,048,576 bytes arrive, and the call succeeds because this decoder accepts
  // whatever it is given.
  EXPECT_EQ(seen, Client::kMaxBody);

  boost::json::value status;
  base::Status st = client.Status(ctx_, DecodeJson(&status));
  ASSERT_FALSE(st.Ok());
  // The answer itself was a 200, so the error must be the JSON reader's: the cut falls inside the
  // name and leaves the string and the object open.
  EXPECT_EQ(st.Text().find("the bridge answered"), std::string::npos) << st.Text();
}

TEST_F(ClientTest, TransportFailuresAreTheCallersErrors) {
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  // The null pointer becomes an empty `Decoder`, which `doExchange` tests for and skips, so only
  // the exchange counts.
  base::Status st = NewClient(server_->Address()).Status(cancelled, nullptr);
  ASSERT_FALSE(st.Ok());
  EXPECT_TRUE(base::Is(st.Err(), base::ErrCanceled)) << st.Text();

  // A copy, since `Address` returns a reference into the server that is replaced below.
  std::string gone = server_->Address();
  ASSERT_TRUE(server_->Close().Ok());
  auto again = Serve("127.0.0.1:0", bridge_, base::Logger::Discard());  // for TearDown
  ASSERT_TRUE(again.Ok());
  server_ = std::move(again).Value();
  EXPECT_FALSE(NewClient(gone).Status(ctx_, nullptr).Ok());

  // No address at all is said as such, not as a failed name lookup.
  const Client nowhere = NewClient("");
  // One call with a decoder and one without: the address is checked before either matters.
  for (const base::Status& empty : {nowhere.Status(ctx_, nullptr), nowhere.Restart(ctx_)}) {
    EXPECT_EQ(empty.Text(), "the control address is empty");
  }
}

class TokenClientTest : public ClientTest {
 protected:
  void SetUp() override {
    // Must come before the base `SetUp`, which passes `token_` to the server as it starts.
    token_ = "s3cret";
    ClientTest::SetUp();
  }
};

TEST_F(TokenClientTest, OnlyTheTokenPasses) {
  // Without a token the client sends "1", which passes an open channel but does not equal this
  // server's token.
  base::Status st = NewClient(server_->Address()).Status(ctx_, nullptr);
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Text(), "the bridge answered 403: {\"error\":\"forbidden\"}\n");
  EXPECT_TRUE(NewClientWithToken(server_->Address(), "s3cret").Status(ctx_, nullptr).Ok());
}

}  // namespace
}  // namespace quarnel::control
