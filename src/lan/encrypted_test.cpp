/*
 * Runs the encrypted listener on a real loopback port and talks to it with the openssl command and
 * with raw sockets. A connection passes the gate first, then the TLS handshake, where the
 * certificate callback records the hello, and only then the guard and the probe route, whose
 * answer tells what the server knew of the connection. The recorded hellos thus show which
 * connections got as far as a handshake. The tests need openssl on the path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>

#include "http/testing/http.h"
#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/listeners.h"
#include "lan/testing/api.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace quarnel::lan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The encrypted listener with a certificate that `openssl req` made for localhost and
// 127.0.0.1, reached with `openssl s_client`.
class EncryptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir_.File("key.pem") + " -out " + dir_.File("cert.pem") + " > " + dir_.File("req.txt") +
        " 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0) << quarnel::testing::ReadFile(dir_.File("req.txt"));
    auto cert = http::Certificate::FromPem(quarnel::testing::ReadFile(dir_.File("cert.pem")),
                                           quarnel::testing::ReadFile(dir_.File("key.pem")));
    ASSERT_TRUE(cert.Ok()) << cert.Err().Text();
    cert_ = *cert;

    Config config;
    config.log = base::Logger::Discard();
    api_ = API::New(std::move(config));
    // Echoes the server name of the handshake, so the body shows that the request came over TLS
    // and which name the server saw.
    ApiTesting::Route(*api_, "/lan/v1/probe", "GET", [](http::Request& req) {
      return reply(200, [&](auto& w) {
        w.String(req.Info().tls ? "encrypted to " + req.Info().server_name : "plain");
      });
    });

    http::TlsConfig tls;
    tls.certificate = [this](const http::TlsHello& hello) {
      // The callback runs while the server handles connections and the test reads the list from
      // its own thread, hence the lock.
      std::lock_guard lock(mu_);
      hellos_.push_back(hello.server_name + "@" + hello.local_address);
      return cert_;
    };
    // Connections that never shake hands wait for as long as the test needs.
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.Ok());
    // The gate wraps the plain listener and the encryption wraps the gate, so connections are
    // counted before any handshake. With the two swapped, a refused connection would first cost a
    // handshake.
    base::Result<Server> served =
        Serve(Encrypted(gate_->Listener(std::move(*listener)), tls),
              api_->Guard(api_->HandlerWith([](http::Request&) { return http::Response{}; })),
              quarnel::testing::LoggerTo(lines_), Timing{.head = 10min});
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(*served);
    port_ = server_.Port();
    // Written only now because the Host line needs the port. "Connection: close" makes the server
    // end the connection after its answer, which lets s_client finish.
    std::ofstream(dir_.File("request.txt"))
        << "GET /lan/v1/probe HTTP/1.1\r\nHost: localhost:" << port_
        << "\r\nConnection: close\r\n\r\n";
  }
  // Closes the server before the members go. mu_ and hellos_ are declared after server_ and so
  // destroyed before it, and a handshake still running would use them in the certificate callback.
  void TearDown() override { server_.Close(); }

  http::test::SClientRun SClient(const std::string& args) {
    return http::test::SClient("127.0.0.1", port_, dir_.File("cert.pem"), dir_.File("request.txt"),
                               args);
  }
  std::vector<std::string> Hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }

  quarnel::testing::TempDir dir_{"quarnel-lan-tls"};
  std::shared_ptr<const http::Certificate> cert_;
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::shared_ptr<Gate> gate_ = NewGate(512, 64);
  std::unique_ptr<API> api_;
  Server server_;
  int port_ = 0;
  std::mutex mu_;  // guards hellos_
  std::vector<std::string> hellos_;
};

TEST_F(EncryptedTest, ServesWithAndWithoutAServerName) {
  const std::string here = "127.0.0.1:" + std::to_string(port_);
  const http::test::SClientRun named = SClient("-servername localhost -verify_hostname localhost");
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_THAT(named.out, HasSubstr("Verify return code: 0 (ok)"));
  EXPECT_THAT(named.out, HasSubstr("HTTP/1.1 200 "));
  EXPECT_THAT(named.out, HasSubstr("\"encrypted to localhost\""));

  const http::test::SClientRun unnamed = SClient("-noservername -verify_ip 127.0.0.1");
  EXPECT_EQ(unnamed.status, 0) << unnamed.out;
  EXPECT_THAT(unnamed.out, HasSubstr("\"encrypted to \""));
  // Without a server name the entry begins with "@". The order is certain because the first client
  // has ended before the second starts.
  EXPECT_EQ(Hellos(), (std::vector<std::string>{"localhost@" + here, "@" + here}));
  EXPECT_EQ(lines_->All(), "");
}

TEST_F(EncryptedTest, TLSBelow12IsRefused) {
  // Security level 0 lets the client itself offer TLS 1.1. Without it a newer OpenSSL may refuse
  // on its own side, and the server's rule would go untested.
  const http::test::SClientRun old =
      SClient("-servername localhost -tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(old.status, 0);
  EXPECT_THAT(old.out, Not(HasSubstr("HTTP/1.1")));
  // Text of the TLS alert for an unsupported version, which shows that the handshake failed over
  // the version and not for some other reason.
  EXPECT_THAT(old.out, HasSubstr("protocol version"));
  const http::test::SClientRun twelve = SClient("-servername localhost -tls1_2");
  EXPECT_EQ(twelve.status, 0) << twelve.out;
  EXPECT_THAT(twelve.out, HasSubstr("Protocol  : TLSv1.2"));
  // A failed handshake is a debug line, which the log does not write.
  EXPECT_EQ(lines_->All(), "");
}

TEST_F(EncryptedTest, TheGateRefusesBeforeTheHandshake) {
  // A list builds each client in place and never moves it, and dropping the last one closes
  // exactly one connection.
  std::list<http::test::RawClient> open;
  for (int i = 0; i < 64; ++i) open.emplace_back(port_);
  // A client can be connected before the server has accepted it, so the test waits until all 64
  // are counted.
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return gate_->Open() == 64; }));
  // The 65th is closed at once, though a connection in its handshake would wait for minutes.
  http::test::RawClient refused(port_);
  EXPECT_EQ(refused.ReadFor(5s), "");
  EXPECT_TRUE(refused.Closed());
  EXPECT_NE(SClient("-servername localhost").status, 0);
  // None of the 64 sent a hello, and neither the raw client nor s_client got as far as one.
  EXPECT_TRUE(Hellos().empty());
  // Frees one place; the count must fall to 63 before the next client tries, or it could still be
  // refused.
  open.pop_back();
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return gate_->Open() == 63; }));
  EXPECT_EQ(SClient("-servername localhost").status, 0);
}

}  // namespace
}  // namespace quarnel::lan
