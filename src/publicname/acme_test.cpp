// The ACME client against a small directory of the test's own over TLS on loopback, which can
// name plain http addresses for any of its resources and pad any of its answers: the client
// follows https addresses alone, and takes no answer it could only read cut.
#include "publicname/internal/acme.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "http/server.h"
#include "http/testing/http.h"
#include "crypto/x509.h"

namespace quarnel::publicname::internal {
namespace {

// The steps of one order, as the keeper takes them.
const std::vector<std::string> kSteps = {"account",    "order", "authorization", "challenge",
                                         "authorized", "ready", "finalize",      "download"};

class AcmeDirectory {
 public:
  // Resources by name ("directory", "newNonce", "newAccount", "newOrder", "authorization",
  // "challenge", "order", "finalize", "certificate") on the plain listener; the rest on TLS.
  std::set<std::string> plain;
  // Answers whose bodies are followed by this padding, by resource name.
  std::map<std::string, std::string> padded;

  void Start() {
    const auto leaf = ca_.Issue("localhost", {"localhost"});
    auto cert = http::Certificate::FromPem(leaf.cert_pem, leaf.key_pem);
    ASSERT_TRUE(cert.Ok()) << cert.Err().Text();
    auto tls = std::make_shared<http::TlsConfig>();
    tls->certificate = [cert = *cert](const http::TlsHello&) { return cert; };
    tls_ = serve({.tls = tls});
    plain_ = serve({});
  }
  void Stop() {
    for (auto* server : {&tls_, &plain_}) {
      if (*server != nullptr) {
        EXPECT_TRUE((*server)->Close(std::chrono::seconds(2)).Ok());
      }
      server->reset();
    }
  }

  std::string RootPem() const { return ca_.RootPem(); }
  std::string Url(const std::string& resource) const {
    const bool in_clear = plain.contains(resource);
    return std::string(in_clear ? "http" : "https") +
           "://localhost:" + std::to_string((in_clear ? plain_ : tls_)->Port()) + "/" + resource;
  }
  // The requests that reached the plain listener.
  int PlainRequests() const { return plain_requests_.load(); }

 private:
  std::unique_ptr<http::Server> serve(http::Options options) {
    auto listener = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.Ok()) << listener.Err().Text();
    const bool in_clear = options.tls == nullptr;
    auto server = http::Server::Serve(
        std::move(*listener),
        [this, in_clear](http::Request& req) {
          if (in_clear) ++plain_requests_;
          return answer(req);
        },
        std::move(options));
    EXPECT_TRUE(server.Ok()) << server.Err().Text();
    return std::move(server).Value();
  }

  http::Response with(const std::string& resource, int status, std::string body) {
    if (auto pad = padded.find(resource); pad != padded.end()) body += pad->second;
    http::Response r = http::Response::With(status, "application/json", std::move(body));
    // As with real directories, the directory's own answer carries no nonce.
    if (resource != "directory") r.headers.Set("Replay-Nonce", "n" + std::to_string(++nonces_));
    return r;
  }

  http::Response answer(http::Request& req) {
    (void)req.ReadBody(1 << 16);
    const std::string resource = req.Target().substr(1);
    const std::string order = R"({"status":"%s","authorizations":[")" + Url("authorization") +
                              R"("],"finalize":")" + Url("finalize") + R"(","certificate":")" +
                              Url("certificate") + R"("})";
    const auto orderIn = [&](const std::string& status) {
      std::string text = order;
      text.replace(text.find("%s"), 2, status);
      return text;
    };
    if (resource == "directory") {
      return with(resource, 200,
                  R"({"newNonce":")" + Url("newNonce") + R"(","newAccount":")" + Url("newAccount") +
                      R"(","newOrder":")" + Url("newOrder") + R"("})");
    }
    if (resource == "newNonce") return with(resource, 200, "");
    if (resource == "newAccount") {
      http::Response r = with(resource, 201, R"({"status":"valid"})");
      r.headers.Set("Location", "https://localhost/account/1");
      return r;
    }
    if (resource == "newOrder") {
      http::Response r = with(resource, 201, orderIn("pending"));
      r.headers.Set("Location", Url("order"));
      return r;
    }
    if (resource == "authorization") {
      return with(resource, 200,
                  answered_ ? R"({"status":"valid"})"
                            : R"({"status":"pending","challenges":[{"type":"dns-01","url":")" +
                                  Url("challenge") + R"(","token":"t0ken"}]})");
    }
    if (resource == "challenge") {
      answered_ = true;
      return with(resource, 200, R"({"status":"processing"})");
    }
    if (resource == "order") return with(resource, 200, orderIn(finalized_ ? "valid" : "ready"));
    if (resource == "finalize") {
      finalized_ = true;
      return with(resource, 200, orderIn("valid"));
    }
    if (resource == "certificate") return with(resource, 200, ca_.RootPem() + ca_.RootPem());
    return with(resource, 404, "");
  }

  http::test::TestAuthority ca_;
  std::unique_ptr<http::Server> tls_;
  std::unique_ptr<http::Server> plain_;
  std::atomic<int> plain_requests_{0};
  std::atomic<int> nonces_{0};
  std::atomic<bool> answered_{false};
  std::atomic<bool> finalized_{false};
};

// Where an order stopped: the step that failed and its error, or the chain it got.
struct Outcome {
  std::string step;  // empty when every step passed
  std::string error;
  std::size_t certificates = 0;
};

Outcome order(const AcmeDirectory& directory) {
  http::ClientOptions options;
  options.tls.ca_pem = directory.RootPem();
  const http::Client client(std::move(options));
  const crypto::KeyPtr account = std::move(crypto::NewP256Key()).Value();
  AcmeClient acme({.directory = directory.Url("directory"),
                   .client = &client,
                   .user_agent = "quarnel/test",
                   .account = account.get(),
                   .briefly = [](int, const http::ClientResponse*) { return base::Duration(0); }});
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
  AcmeOrder got;
  AcmeAuthorization authz;
  std::vector<base::Bytes> chain;
  // A result's value kept in `into`.
  const auto keep = [](auto result, auto& into) -> base::Status {
    if (!result.Ok()) return result.Err();
    into = std::move(result).Value();
    return base::OkStatus();
  };
  const std::vector<std::function<base::Status()>> steps = {
      [&] { return acme.Register(ctx); },
      [&] { return keep(acme.NewOrder(ctx, "*.shop-7.bridges.test"), got); },
      [&] { return keep(acme.Authorization(ctx, got.authorizations.at(0)), authz); },
      [&] { return acme.Respond(ctx, authz.challenges.at(0).url); },
      [&] { return acme.WaitAuthorization(ctx, got.authorizations.at(0)); },
      [&] { return keep(acme.WaitOrder(ctx, got, "ready"), got); },
      [&] {
        return keep(acme.Finalize(ctx, got, base::Bytes{1, 2, 3}), got);
      },
      [&] { return keep(acme.Download(ctx, got.certificate), chain); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (base::Status done = steps[i](); !done.Ok()) return {kSteps[i], done.Text()};
  }
  return {"", "", chain.size()};
}

// A directory set up by `arrange` and started; stopped when the test's case ends.
struct Started {
  explicit Started(const std::function<void(AcmeDirectory&)>& arrange) {
    arrange(directory);
    directory.Start();
  }
  ~Started() { directory.Stop(); }
  AcmeDirectory directory;
};

TEST(AcmeClientTest, FollowsNoAddressButAnHttpsOne) {
  struct Case {
    std::string plain;  // the resource the directory names in the clear; empty: none
    std::string step;   // the step that fails
  } cases[] = {
      {"", ""},
      {"directory", "account"},
      {"newNonce", "account"},
      {"newAccount", "account"},
      {"newOrder", "order"},
      {"authorization", "authorization"},
      {"challenge", "challenge"},
      {"order", "ready"},
      {"finalize", "finalize"},
      {"certificate", "download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain.empty() ? "all https" : c.plain + " in the clear");
    Started s([&](AcmeDirectory& d) {
      if (!c.plain.empty()) d.plain = {c.plain};
    });
    const Outcome got = order(s.directory);
    EXPECT_EQ(got.step, c.step) << got.error;
    if (c.step.empty()) {
      EXPECT_EQ(got.certificates, 2u);
    } else {
      EXPECT_EQ(got.error, "the ACME directory named " + s.directory.Url(c.plain) +
                               ", which is not an https address; no other is followed");
    }
    EXPECT_EQ(s.directory.PlainRequests(), 0);
  }
}

TEST(AcmeClientTest, AnAnswerOverTheLimitFailsItsStep) {
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    std::string resource;  // whose answer is padded
    std::string padding;
    std::string step;
  } cases[] = {
      // Each of these still reads when cut at the limit, and would pass for whole.
      {"certificate", std::string(2 * kLimit, '\n'), "download"},
      {"finalize", std::string(2 * kLimit, ' '), "finalize"},
      {"directory", std::string(kLimit, ' '), "account"},
      // At the limit the answer is whole.
      {"certificate", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource + " padded by " + std::to_string(c.padding.size()));
    Started s([&](AcmeDirectory& d) {
      std::string padding = c.padding;
      if (c.step.empty()) padding.assign(kLimit - 2 * d.RootPem().size(), '\n');  // just whole
      d.padded = {{c.resource, padding}};
    });
    const Outcome got = order(s.directory);
    EXPECT_EQ(got.step, c.step) << got.error;
    if (c.step.empty()) {
      EXPECT_EQ(got.certificates, 2u);
    } else {
      const std::string method = c.resource == "directory" ? "GET" : "POST";
      EXPECT_EQ(got.error, "the ACME directory's answer to " + method + " " +
                               s.directory.Url(c.resource) +
                               " is longer than the 1048576 bytes this client reads");
    }
  }
}

}  // namespace
}  // namespace quarnel::publicname::internal
