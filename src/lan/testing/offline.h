// For the package's tests only: the pages' listener of bridge "b-1" on loopback over a real
// store and a real fiscal keeper, with a hub that keeps what it is told, and the answers as
// the tests read them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/base64.h"
#include "fiscal/athens.h"
#include "fiscal/testing/fiscal.h"
#include "http/testing/http.h"
#include "lan/api.h"
#include "lan/listeners.h"
#include "lan/offline.h"
#include "lan/store_roles.h"
#include "lan/testing/api.h"
#include "token/token.h"

namespace quarnel::lan::test {

// A response cut into its parts; a status of 0 means that fewer than 12 bytes came back.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

inline Answer Parse(const std::string& raw) {
  Answer a;
  // "HTTP/1.1 200" is 12 characters with the code at offset 9, so anything shorter has no three
  // digits for `stoi` to read.
  if (raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  // Without a blank line `end` is npos: the whole text then counts as the head and the body is
  // empty.
  const std::size_t end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return a;
}

// The expected error body byte for byte, newline included. Both texts go in without JSON escaping,
// so they must hold no quote or backslash.
inline std::string Problem(std::string_view code, std::string_view message) {
  return R"({"error":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"}\n";
}

// A receipt request of the page key `key`.
inline std::string ReceiptRequest(const std::string& key) {
  // The key goes in unescaped. The one line's gross of 1240 equals the one cash payment, so a test
  // that changes one must change the other to keep them equal.
  return R"({"key":")" + key +
         R"(","orderId":"5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6","lines":[{"title":"Coffee",)"
         R"("quantity":1,"gross":1240,"vatRate":2400,"kind":"goods"}],)"
         R"("payments":[{"method":"cash","amount":1240}]})";
}

// The pages' listener of bridge "b-1" on loopback over a real store and a real keeper, with a
// hub that keeps what it is told.
class OfflineCallsTest : public fiscal::testing::KeeperFixture {
 protected:
  // `Start` comes last: the roles it gets are built on `*store_` and `*keeper_`, and the menu and
  // the number block are in the store before a first call can arrive.
  void SetUp() override {
    ASSERT_TRUE(fiscal::LoadAthens().Ok());
    KeeperFixture::SetUp();
    Sync(fiscal::testing::Json(fiscal::testing::TermsObject()));
    store::Documents docs;
    docs.kinds["menu"] = Bytes(R"({"dish":"fish & chips"})");
    docs.block = store::NumberBlock{
        .block_id = "nb-1", .prefix = "A", .first_number = 1, .last_number = 2, .next_number = 1};
    ASSERT_TRUE(store_->Documents().TakeDocuments(ctx_, docs).Ok());
    Start(std::make_shared<StoreRoles>(*store_), std::make_shared<KeeperReceipts>(*keeper_));
  }
  // Taken down from the outside in: the server works on `*api_`, and `api_` holds roles built on
  // the store and the keeper that the base fixture looks after.
  void TearDown() override {
    server_.Close();
    api_.reset();
    KeeperFixture::TearDown();
  }

  // A test may call this again with other roles. The running server is closed first because it
  // refers to the `api_` that is replaced below. A failed ASSERT leaves only this function, so the
  // caller goes on.
  void Start(std::shared_ptr<Offline> offline, std::shared_ptr<Receipts> receipts) {
    server_.Close();
    Config config;
    config.bridge_id = "b-1";
    config.hub = hub_;
    config.offline = std::move(offline);
    config.receipts = std::move(receipts);
    config.printers = [] { return std::vector<std::string>{"p-own"}; };
    config.siblings = &siblings_;
    config.log = quarnel::testing::LoggerTo(lines_);
    config.now = [this] { return clocks_.Now(); };
    config.steady = [this] { return clocks_.Steady(); };
    // `on_wake_` runs with `woken_mu_` held, so it must not lock that mutex again, by reading the
    // woken list for instance. In return, a test that clears it under the lock knows that no call
    // of it is still running.
    config.wake = [this](const std::string& printer_id) {
      base::MutexLock lock(woken_mu_);
      woken_.push_back(printer_id);
      if (on_wake_) on_wake_(printer_id);
    };
    api_ = API::New(std::move(config));
    // `Grant` signs with the raw bytes of this same key, so its tokens match what the API is given
    // here in Base64.
    api_->SetAccess(
        base::Base64Encode(std::string(kLanKey.begin(), kLanKey.end()), base::Base64::kStd), {});
    // Port 0 lets the system pick a free port, which `Call` reads back from `server_`.
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.Ok());
    base::Result<Server> served = ServeGuarded(*api_, std::move(*listener));
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(*served);
  }

  static base::Bytes Bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

  // A token that runs out 600 seconds from now by the test's clock, the one the API reads too: at
  // 1000000 ms, `exp` is 1000 + 600 = 1600. An empty `staff` leaves "sub" out altogether.
  std::string Grant(bool write = true, const std::string& staff = "staff-7") {
    const std::int64_t exp = base::UnixMillis(clocks_.Now()) / 1000 + 600;
    return token::Sign(kLanKey, [&](base::JsonWriter& w) {
      w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("b-1");
      if (!staff.empty()) w.Key("sub").String(staff);
      w.Key("channels").BeginArray().String("shop").EndArray();
      w.Key("exp").Int(exp).Key("write").Bool(write).EndObject();
    });
  }

  // Sends one request on a connection of its own. Without `grant` it carries a fresh token with
  // write; an empty string given as `grant` is sent as an empty one. Only a POST states the body's
  // length.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              std::optional<std::string> grant = std::nullopt) {
    http::test::RawClient client(server_.Port());
    std::string head = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.Port()) +
                       "\r\nAuthorization: Bearer " + (grant ? *grant : Grant()) + "\r\n";
    if (method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    client.Send(head + "\r\n" + body);
    return Parse(client.ReadResponse());
  }

  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>();
  // The API gets a plain pointer to this, so it must outlive `api_`; `TearDown` drops `api_`
  // before the members go.
  FixedSiblings siblings_{{}, {"p-sib"}};
  std::unique_ptr<API> api_;
  // `Start` closes this even before the first listener, so `Close` must work on a `Server` that
  // has served nothing yet.
  Server server_;
  base::Mutex woken_mu_;  // guards woken_ and on_wake_
  std::vector<std::string> woken_ GUARDED_BY(woken_mu_);
  std::function<void(const std::string&)> on_wake_ GUARDED_BY(woken_mu_);
};

}  // namespace quarnel::lan::test
