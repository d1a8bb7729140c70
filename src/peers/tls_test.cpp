// The peer certificate and real handshakes between the peer port and siblings' clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/time_text.h"
#include "crypto/handles.h"
#include "crypto/x509.h"
#include "http/server.h"
#include "peers/internal/certificate.h"
#include "peers/testing/peers.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace quarnel::peers {
namespace {

using testing::NewKey;
using testing::SiblingOf;
using testing::TestKey;

const base::WallTime kNow = base::FromUnixMillis(1'790'000'000'000);

TEST(PeerCertificate, HoldsThePairingKeyUnderItsNameAtTheLongestId) {
  const TestKey key = NewKey();
  const std::string id(64, 'b');
  auto cert = certificate(id, key.key, kNow);
  ASSERT_TRUE(cert.Ok()) << cert.Err().Text();
  X509* x = (*cert)->x509.get();
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
  EXPECT_EQ(std::string(cn), "quarnel peer " + id);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(crypto::NotBefore(x), kNow - std::chrono::hours(1));
  EXPECT_EQ(base::FormatRfc3339Utc(crypto::NotAfter(x)), "2036-09-21T14:13:20Z");
  EXPECT_EQ(X509_get_key_usage(x), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  auto pub = keyOf({(*cert)->der});
  ASSERT_TRUE(pub.Ok());
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), key.key.begin() + 32));

  auto other = certificate(id, key.key, kNow);
  const ASN1_INTEGER* a = X509_get0_serialNumber(x);
  const ASN1_INTEGER* b = X509_get0_serialNumber((*other)->x509.get());
  EXPECT_NE(ASN1_INTEGER_cmp(a, b), 0);
  for (const ASN1_INTEGER* serial : {a, b}) {
    crypto::BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    EXPECT_FALSE(BN_is_negative(bn.get()));
    EXPECT_LE(BN_num_bits(bn.get()), 127);
  }
}

TEST(PeerCertificate, APairingKeyWhoseHalvesDoNotBelongIsRefused) {
  base::Bytes key = NewKey().key;
  key[40] ^= 1;
  auto cert = certificate("a", key, kNow);
  ASSERT_FALSE(cert.Ok());
  ::quarnel::testing::TempDir dir("peers-tls");
  std::unique_ptr<store::Store> store = store::testing::OpenStore(dir.File("bridge.db"));
  ASSERT_NE(store, nullptr);
  StoreRoles roles(*store);
  Config config{.bridge_id = "self",
                .name = "Till",
                .key = key,
                .store = &roles,
                .settings = &store->Settings(),
                .log = base::Logger::Discard()};
  auto node = Node::New(std::move(config));
  ASSERT_FALSE(node.Ok());
  EXPECT_EQ(node.Err().Text().rfind("the peer certificate could not be made from the pairing key: ", 0), 0u)
      << node.Err().Text();
}

TEST(PeerCertificate, KeyOfRefusesWhatIsNotOneEd25519Certificate) {
  auto cert = certificate("a", NewKey().key, kNow);
  EXPECT_EQ(keyOf({}).Err().Text(), "a sibling presents one certificate, its own");
  EXPECT_EQ(keyOf({(*cert)->der, (*cert)->der}).Err().Text(), "a sibling presents one certificate, its own");
  EXPECT_EQ(keyOf({{1, 2, 3}}).Err().Text(), "the certificate cannot be read");
}

// A bridge with a node over its own store, on no network.
struct StoreBridge {
  explicit StoreBridge(std::string id_in) : id(std::move(id_in)) {
    store = store::testing::OpenStore(dir.File("bridge.db"));
    roles = std::make_unique<StoreRoles>(*store);
    Config config{.bridge_id = id,
                  .name = "bridge " + id,
                  .key = key.key,
                  .store = roles.get(),
                  .settings = &store->Settings(),
                  .log = base::Logger::Discard()};
    node = std::move(Node::New(std::move(config))).Value();
  }
  Sibling AsSibling() const { return SiblingOf(id, key); }

  std::string id;
  TestKey key = NewKey();
  ::quarnel::testing::TempDir dir{"peers-bridge"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<StoreRoles> roles;
  std::unique_ptr<Node> node;
};

// The peer port of `b` on loopback, with the node's TLS; it answers 200 to every request unless
// given another handler.
std::unique_ptr<http::Server> serve(
    Node& node, http::Handler handler = [](http::Request&) {
      return http::Response::With(200, "text/plain", "ok");
    }) {
  auto listener = http::Listener::Listen("127.0.0.1:0");
  http::Options options;
  options.tls = NodeTesting::ServerTls(node);
  auto server = http::Server::Serve(std::move(*listener), std::move(handler), std::move(options));
  return std::move(server).Value();
}

base::Status dial(Node& from, const std::string& sibling, int port) {
  auto client = NodeTesting::ClientOf(from, sibling);
  if (client == nullptr) return base::Error("no client");
  return testing::CallOnce(*client, "127.0.0.1", port);
}

TEST(MutualTls, SiblingsShakeHandsAndOthersAreRefused) {
  StoreBridge a("a"), b("b"), c("c");
  a.node->SetSiblings({b.AsSibling(), c.AsSibling()});
  b.node->SetSiblings({a.AsSibling()});
  auto server = serve(*b.node);

  base::Status ok = dial(*a.node, "b", server->Port());
  EXPECT_TRUE(ok.Ok()) << ok.Text();
  // c's address answered by b: the client's key check refuses it.
  base::Status wrong = dial(*a.node, "c", server->Port());
  ASSERT_FALSE(wrong.Ok());
  EXPECT_EQ(wrong.Text(), "the bridge that answered is not the sibling that was called");
  // a, dropped from b's list, is refused at its next handshake.
  b.node->SetSiblings({});
  EXPECT_FALSE(dial(*a.node, "b", server->Port()).Ok());
}

TEST(MutualTls, AServerPresentingTwoCertificatesIsRefusedByTheCaller) {
  StoreBridge a("a"), b("b");
  a.node->SetSiblings({b.AsSibling()});
  // b answers with its own certificate and a second one behind it.
  auto bcert = certificate("b", b.key.key, kNow);
  auto extra = certificate("x", NewKey().key, kNow);
  auto pkcs8 = crypto::Pkcs8Der((*bcert)->key.get());
  auto two = http::Certificate::FromDer({(*bcert)->der, (*extra)->der}, *pkcs8);
  ASSERT_TRUE(two.Ok()) << two.Err().Text();
  auto config = std::make_shared<http::TlsConfig>();
  config->certificate = [two = *two](const http::TlsHello&) { return two; };
  config->min_version = http::TlsVersion::kTls13;
  auto listener = http::Listener::Listen("127.0.0.1:0");
  http::Options options;
  options.tls = config;
  auto server = std::move(http::Server::Serve(
                              std::move(*listener),
                              [](http::Request&) { return http::Response::With(200, "text/plain", "ok"); },
                              std::move(options)))
                    .Value();
  base::Status got = dial(*a.node, "b", server->Port());
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Text(), "a sibling presents one certificate, its own");
}

// A failed exchange tells whether any of the answer had come (a kept connection that failed
// before it is dialled afresh); an answer whose head and body come apart is read whole.
TEST(ClientExchange, AFailureSaysWhetherTheAnswerHadBegun) {
  StoreBridge a("a"), b("b");
  a.node->SetSiblings({b.AsSibling()});
  b.node->SetSiblings({a.AsSibling()});
  // "/silent" answers nothing and "/stalled" stops after its head and first chunk, until the
  // caller hangs up; "/pieces" sends its body in two chunks.
  auto server = serve(*b.node, [](http::Request& req) {
    const base::Context ctx = req.Context();
    if (req.Target() == "/silent") {
      ctx.SleepFor(std::chrono::minutes(1));
      return http::Response::With(200, "application/json", "[]");
    }
    http::Response res;
    res.headers.Set("Content-Type", "application/json");
    res.stream = [ctx, stall = req.Target() == "/stalled"](http::ChunkWriter& out) -> base::Status {
      QUARNEL_RETURN_IF_ERROR(out.Write("[1,"));
      if (stall) ctx.SleepFor(std::chrono::minutes(1));
      return out.Write("2]");
    };
    return res;
  });
  struct Case {
    const char* path;
    bool before_answer;
  };
  for (const Case& c : {Case{"/stalled", false}, Case{"/silent", true}}) {
    auto client = NodeTesting::ClientOf(*a.node, "b");
    auto conn = client->Dial(base::Context::Background(), "127.0.0.1", server->Port(),
                             std::chrono::seconds(3));
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    // The caller's deadline ends the exchange long before the client's own times.
    const base::Context ctx =
        base::Context::Background().WithTimeout(std::chrono::milliseconds(500));
    auto got = Client::Exchange(ctx, **conn, "GET", c.path, std::nullopt);
    ASSERT_FALSE(got.Ok()) << c.path;
    const ExchangeFailure* failure = base::As<ExchangeFailure>(got.Err());
    ASSERT_NE(failure, nullptr) << c.path << ": " << got.Err().Text();
    EXPECT_EQ(failure->before_answer, c.before_answer) << c.path;
  }
  auto client = NodeTesting::ClientOf(*a.node, "b");
  auto conn = client->Dial(base::Context::Background(), "127.0.0.1", server->Port(),
                           std::chrono::seconds(3));
  ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
  auto pieces = Client::Exchange(base::Context::Background(), **conn, "GET", "/pieces",
                                 std::nullopt);
  ASSERT_TRUE(pieces.Ok()) << pieces.Err().Text();
  EXPECT_EQ(pieces->status, 200);
  EXPECT_EQ(pieces->body, "[1,2]");
  EXPECT_TRUE(pieces->keep_alive);
}

// A kept connection that the sibling has closed is not given back for another call, since a
// request written to it would not be read; one it keeps open is.
TEST(PeerClient, AKeptConnectionTheSiblingClosedIsNotUsedAgain) {
  StoreBridge a("a"), b("b");
  a.node->SetSiblings({b.AsSibling()});
  b.node->SetSiblings({a.AsSibling()});
  auto closing = serve(*b.node);
  auto staying = serve(*b.node);
  auto client = NodeTesting::ClientOf(*a.node, "b");
  std::vector<std::string> kept;
  for (http::Server* server : {closing.get(), staying.get()}) {
    auto conn = client->Dial(base::Context::Background(), "127.0.0.1", server->Port(),
                             std::chrono::seconds(3));
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    auto answer = Client::Exchange(base::Context::Background(), **conn, "GET", "/", std::nullopt);
    ASSERT_TRUE(answer.Ok()) << answer.Err().Text();
    ASSERT_TRUE(answer->keep_alive);
    kept.push_back((*conn)->address);
    client->Keep(std::move(*conn));
  }
  // As a bridge that stops: its end of every connection is closed.
  ASSERT_TRUE(closing->Close(std::chrono::seconds(1)).Ok());

  EXPECT_EQ(client->TakeIdle(kept[0]), nullptr);
  std::unique_ptr<PeerConnection> open = client->TakeIdle(kept[1]);
  ASSERT_NE(open, nullptr);
  auto again = Client::Exchange(base::Context::Background(), *open, "GET", "/", std::nullopt);
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  EXPECT_EQ(again->status, 200);
}

bool connectToLoopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// A raw OpenSSL client for what a sibling's client never does.
struct RawClient {
  int max_version = TLS1_3_VERSION;
  std::vector<crypto::X509Ptr> certs;  // none: no client certificate
  crypto::KeyPtr key;

  bool Handshake(int port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (!certs.empty()) {
      SSL_CTX_use_certificate(ctx, certs[0].get());
      for (std::size_t i = 1; i < certs.size(); ++i) SSL_CTX_add1_chain_cert(ctx, certs[i].get());
      SSL_CTX_use_PrivateKey(ctx, key.get());
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = connectToLoopback(fd, port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = ok && SSL_connect(ssl) == 1;
    // In TLS 1.3 the server judges the client's certificate after the client's side is done:
    // a refusal shows on the first read.
    if (ok) {
      const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      char answer[64];
      ok = SSL_write(ssl, request, sizeof(request) - 1) > 0 && SSL_read(ssl, answer, sizeof(answer)) > 0;
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return ok;
  }

  // Sends `request` after the handshake, then (when `half_close`) closes its sending side, as
  // a caller that stopped waiting does, once `before_close` has returned, and reads what comes
  // until the server closes.
  std::string Send(int port, const std::string& request, bool half_close,
                   const std::function<void()>& before_close = {}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_use_certificate(ctx, certs.at(0).get());
    SSL_CTX_use_PrivateKey(ctx, key.get());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string got;
    if (connectToLoopback(fd, port) && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      if (half_close) {
        if (before_close) before_close();
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
      }
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;) got.append(buf, n);
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return got;
  }
};

crypto::X509Ptr copyOf(const PeerCertificate& cert) {
  return std::move(crypto::ParseCertificate(cert.der)).Value();
}
crypto::KeyPtr keyCopy(const PeerCertificate& cert) {
  return std::move(crypto::ParsePkcs8(*crypto::Pkcs8Der(cert.key.get()))).Value();
}

// A raw OpenSSL server on loopback for what a sibling's peer port never does: it takes one
// connection's handshake with `cert` (asking for the client's certificate and taking any), reads
// the request, and then resets the connection or closes it with TLS's goodbye.
class RawServer {
 public:
  RawServer(const PeerCertificate& cert, bool reset) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    SSL_CTX_use_certificate(ctx_, cert.x509.get());
    SSL_CTX_use_PrivateKey(ctx_, cert.key.get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    thread_ = std::thread([this, reset] { serveOne(reset); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // an accept still waiting ends
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  void serveOne(bool reset) {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    char request[256];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, request, sizeof(request)) > 0) {
      if (reset) {
        const linger now{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
      } else {
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(conn);
    ERR_clear_error();
  }

  const int fd_;
  int port_ = 0;
  SSL_CTX* const ctx_ = SSL_CTX_new(TLS_server_method());
  std::thread thread_;
};

// An exchange on a new connection that the other end ends before any answer with a reset, or
// with the alert by which a peer port refuses a certificate (this bridge is not on its list), is
// turned away; one that it closes with TLS's goodbye is not.
TEST(ClientExchange, AResetOrARefusedCertificateTurnsTheCallerAway) {
  StoreBridge a("a"), b("b");
  a.node->SetSiblings({b.AsSibling()});
  auto bcert = certificate("b", b.key.key, kNow);
  ASSERT_TRUE(bcert.Ok());
  struct Case {
    const char* name;
    std::function<int()> serve;  // the port of a server made for the case
    bool turned_away;
  };
  std::unique_ptr<http::Server> refusing;
  std::optional<RawServer> raw;
  const std::vector<Case> cases = {
      {"refused at the handshake",
       [&] {
         refusing = serve(*b.node);
         return refusing->Port();
       },
       true},
      {"reset", [&] { return raw.emplace(**bcert, true).Port(); }, true},
      {"closed", [&] { return raw.emplace(**bcert, false).Port(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NodeTesting::ClientOf(*a.node, "b");
    auto conn =
        client->Dial(base::Context::Background(), "127.0.0.1", c.serve(), std::chrono::seconds(3));
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    auto got = Client::Exchange(base::Context::Background(), **conn, "GET", "/", std::nullopt);
    ASSERT_FALSE(got.Ok());
    const ExchangeFailure* failure = base::As<ExchangeFailure>(got.Err());
    ASSERT_NE(failure, nullptr) << got.Err().Text();
    EXPECT_TRUE(failure->before_answer) << got.Err().Text();
    EXPECT_EQ(failure->turned_away, c.turned_away) << got.Err().Text();
  }
}

TEST(MutualTls, ThePeerPortRefusesWhatIsNotASiblingOverTls13) {
  StoreBridge a("a"), b("b");
  b.node->SetSiblings({a.AsSibling()});
  auto server = serve(*b.node);
  auto acert = certificate("a", a.key.key, kNow);
  auto stranger = certificate("a", NewKey().key, kNow);

  RawClient sibling;
  sibling.certs.push_back(copyOf(**acert));
  sibling.key = keyCopy(**acert);
  EXPECT_TRUE(sibling.Handshake(server->Port()));

  RawClient tls12;
  tls12.max_version = TLS1_2_VERSION;
  tls12.certs.push_back(copyOf(**acert));
  tls12.key = keyCopy(**acert);
  EXPECT_FALSE(tls12.Handshake(server->Port()));

  EXPECT_FALSE(RawClient{}.Handshake(server->Port()));

  RawClient foreign;
  foreign.certs.push_back(copyOf(**stranger));
  foreign.key = keyCopy(**stranger);
  EXPECT_FALSE(foreign.Handshake(server->Port()));

  RawClient two;
  two.certs.push_back(copyOf(**acert));
  two.certs.push_back(copyOf(**stranger));
  two.key = keyCopy(**acert);
  EXPECT_FALSE(two.Handshake(server->Port()));

  // An ECDSA certificate, self-signed.
  RawClient ecdsa;
  ecdsa.key = std::move(crypto::NewP256Key()).Value();
  crypto::X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), ecdsa.key.get());
  X509_sign(x.get(), ecdsa.key.get(), EVP_sha256());
  ecdsa.certs.push_back(std::move(x));
  EXPECT_FALSE(ecdsa.Handshake(server->Port()));
}

// A store whose lookups of a ticket's key first run the test's hook, when it has set one.
class LookupHook final : public StoreRoles {
 public:
  using StoreRoles::StoreRoles;

  base::Result<std::optional<store::Entry>> LocalEntry(const base::Context& ctx,
                                                       std::string_view key) override {
    std::function<void()> hook;
    {
      base::MutexLock lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
    return StoreRoles::LocalEntry(ctx, key);
  }
  void Set(std::function<void()> hook) {
    base::MutexLock lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  base::Mutex mu_;
  std::function<void()> hook_ GUARDED_BY(mu_);
};

// A hand-over whose sender closed the connection before the ticket is spooled is not taken:
// the sender counts it unanswered and offers it again. The close may come before the peer port
// gets to the request (here it waits behind a request that lasts until the sender has closed
// its side), or while the port looks the key up (here the lookup waits until the close is
// seen), as when a cut held the request back and delivered it just ahead of the close.
TEST(PeerPort, AHandOverWhoseSenderHungUpIsNotTaken) {
  ::quarnel::testing::TempDir dir("peers-tls");
  std::unique_ptr<store::Store> store = store::testing::OpenStore(dir.File("bridge.db"));
  ASSERT_NE(store, nullptr);
  LookupHook roles(*store);
  const TestKey b_key = NewKey();
  const TestKey a_key = NewKey();
  auto lines = std::make_shared<::quarnel::testing::LogLines>();
  Config config;
  config.bridge_id = "b";
  config.name = "bridge b";
  config.key = b_key.key;
  config.store = &roles;
  config.settings = &store->Settings();
  config.printers = [] { return std::vector<std::string>{"p1"}; };
  config.log = ::quarnel::testing::LoggerTo(lines);
  auto node = std::move(Node::New(std::move(config))).Value();
  node->SetSiblings({SiblingOf("a", a_key)});
  // The hand-over's request as the peer port has it, for the lookup to wait on.
  struct Handing {
    base::Mutex mu;
    std::condition_variable_any cv;
    std::optional<base::Context> request GUARDED_BY(mu);
    bool looking GUARDED_BY(mu) = false;
  };
  auto handing = std::make_shared<Handing>();
  auto server = serve(*node, [&](http::Request& req) {
    if (req.Target() == "/until-closed") {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      (void)req.Context().WaitFor(lock, cv, std::chrono::seconds(30), [] { return false; });
      return http::Response::With(200, "text/plain", "closed");
    }
    {
      base::MutexLock lock(handing->mu);
      handing->request = req.Context();
    }
    return NodeTesting::Handle(*node, req);
  });
  auto a_cert = certificate("a", a_key.key, kNow);
  RawClient sibling;
  sibling.certs.push_back(copyOf(**a_cert));
  sibling.key = keyCopy(**a_cert);
  auto handOver = [](const std::string& key, std::string_view extra) {
    const std::string body = R"({"key":")" + key + R"(","printerId":"p1","bytesBase64":"eA=="})";
    return "POST /peer/v1/print HTTP/1.1\r\nHost: quarnel-peer\r\n" + std::string(extra) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  auto heldHere = [&](const std::string& key) {
    auto held = store->Tickets().LocalEntry(base::Context::Background(), key);
    EXPECT_TRUE(held.Ok());
    return held.Ok() && held->has_value();
  };
  auto notTaken = [&] {
    return lines->Count({"level=INFO", "a sibling's hand-over of a page's ticket was not taken",
                         "sibling=\"bridge a\""});
  };

  const std::string gone = sibling.Send(
      server->Port(),
      "GET /until-closed HTTP/1.1\r\nHost: quarnel-peer\r\n\r\n" + handOver("t1", ""), true);
  EXPECT_NE(gone.find("\"error\":\"sender_gone\""), std::string::npos) << gone;
  EXPECT_FALSE(heldHere("t1"));
  EXPECT_EQ(notTaken(), 1) << lines->All();

  // The sender closes once the port has begun to look the key up, which goes on only once the
  // port has seen the close.
  roles.Set([handing] {
    base::MutexLock lock(handing->mu);
    handing->looking = true;
    handing->cv.notify_all();
    const base::Context request = *handing->request;
    (void)request.WaitFor(lock, handing->cv, std::chrono::seconds(30), [] { return false; });
  });
  const std::string closed_while_looking =
      sibling.Send(server->Port(), handOver("t3", ""), true, [handing] {
        base::MutexLock lock(handing->mu);
        handing->cv.wait_for(lock, std::chrono::seconds(30),
                             [&]() REQUIRES(handing->mu) { return handing->looking; });
      });
  EXPECT_NE(closed_while_looking.find("\"error\":\"sender_gone\""), std::string::npos)
      << closed_while_looking;
  EXPECT_FALSE(heldHere("t3"));
  EXPECT_EQ(notTaken(), 2) << lines->All();
  roles.Set(nullptr);

  // A sender that waits for the answer has it taken.
  const std::string waited =
      sibling.Send(server->Port(), handOver("t2", "Connection: close\r\n"), false);
  EXPECT_NE(waited.find("{\"state\":\"spooled\"}"), std::string::npos) << waited;
  EXPECT_TRUE(heldHere("t2"));
}

}  // namespace
}  // namespace quarnel::peers
