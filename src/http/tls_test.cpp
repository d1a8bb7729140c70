/*
 * Most of these tests run the TLS layer end to end: a root made at run time issues two leaves, a
 * loopback listener serves them, and s_client connects with that root as its CA file. A test
 * builds its config from ByName, calls Start, runs SClient and judges the exit status and output.
 * The hook and the handler also record what they saw, under mu_, and the test takes the same mutex
 * to read it. The certificate tests at the end need no server and call FromPem and FromDer
 * directly.
 */
#include "http/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "http/server.h"
#include "http/testing/http.h"
#include "support/temp_dir.h"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A listener with one certificate per name, served through `openssl s_client` as a process.
class TlsTest : public test::ServedTest {
 protected:
  void SetUp() override {
    for (const char* name : {"a.test", "b.test"}) {
      const test::TestAuthority::Issued leaf = ca_.Issue(name, {name});
      auto cert = Certificate::FromPem(leaf.cert_pem, leaf.key_pem);
      ASSERT_TRUE(cert.Ok()) << cert.Err().Text();
      certs_[name] = *cert;
    }
    ca_file_ = Write("ca.pem", ca_.RootPem());
    // Connection: close lets the run end with the answer, since s_client here waits for the server
    // to close; a connection kept open could hold it until its 20 second timeout.
    request_file_ =
        Write("request.txt", "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  // The handler puts what it saw into the body, such as "tls=1 sni=a.test", so a test can read the
  // server's view in the output of s_client.
  void Start(TlsConfig config) {
    ServedTest::Start(
        [this](Request& req) {
          const ConnectionInfo& info = req.Info();
          std::lock_guard lock(mu_);
          seen_chain_ = info.peer_certificates;
          return Response::With(200, "text/plain",
                                "tls=" + std::to_string(info.tls) + " sni=" + info.server_name);
        },
        {.tls = std::make_shared<const TlsConfig>(std::move(config))});
  }

  // Writes a file into the test's folder; its path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string path = dir_.File(name);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // s_client opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // By name; "" (no name sent) gets a.test; an unknown name gets none.
  TlsConfig ByName() {
    TlsConfig config;
    config.certificate = [this](const TlsHello& hello) -> std::shared_ptr<const Certificate> {
      const std::string& name = hello.server_name;
      {
        std::lock_guard lock(mu_);
        asked_.push_back(name);
        arrived_at_.push_back(hello.local_address + " " + hello.local_host);
      }
      // SetUp stored this key, so the lookup inserts nothing.
      if (name.empty()) return certs_["a.test"];
      auto it = certs_.find(std::string(name));
      return it == certs_.end() ? nullptr : it->second;
    };
    return config;
  }

  // Needs a Start before it, as server_ is null until then.
  test::SClientRun SClient(const std::string& args) {
    return test::SClient("127.0.0.1", server_->Port(), ca_file_, request_file_, args);
  }

  // The handler and the hook use these members through this. They are destroyed before the base's
  // server_, but TearDown has closed and dropped the server by then.
  quarnel::testing::TempDir dir_{"quarnel-http"};
  test::TestAuthority ca_;
  std::map<std::string, std::shared_ptr<const Certificate>> certs_;
  std::string ca_file_;
  std::string request_file_;
  std::mutex mu_;  // guards asked_, arrived_at_ and seen_chain_, written on connection threads
  std::vector<std::string> asked_;
  std::vector<std::string> arrived_at_;
  std::vector<Bytes> seen_chain_;
};

TEST_F(TlsTest, CertificateIsChosenByTheServerName) {
  Start(ByName());
  for (const char* name : {"a.test", "b.test"}) {
    SCOPED_TRACE(name);
    // With -verify_hostname, status 0 means that the leaf carries the name asked for, not just
    // that the root signed it.
    const test::SClientRun run =
        SClient(std::string("-servername ") + name + " -verify_hostname " + name);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr(std::string("subject=CN = ") + name));
    EXPECT_THAT(run.out, HasSubstr("Verify return code: 0 (ok)"));
    EXPECT_THAT(run.out, HasSubstr(std::string("tls=1 sni=") + name));
  }
  std::lock_guard lock(mu_);
  // The runs follow one another, so the order is fixed, and two entries for two connections show
  // one call per handshake.
  EXPECT_EQ(asked_, (std::vector<std::string>{"a.test", "b.test"}));
  // The hook also learns where each connection arrived.
  const std::string here = "127.0.0.1:" + std::to_string(server_->Port()) + " 127.0.0.1";
  EXPECT_EQ(arrived_at_, (std::vector<std::string>{here, here}));
}

TEST_F(TlsTest, WithoutAServerNameTheHookIsAskedWithAnEmptyName) {
  Start(ByName());
  const test::SClientRun run = SClient("-noservername");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("subject=CN = a.test"));
  // The handler appends only the name and the dashes are s_client's own, so this match shows that
  // the name was empty.
  EXPECT_THAT(run.out, HasSubstr("\r\n\r\ntls=1 sni=---"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(asked_, std::vector<std::string>{""});
}

TEST_F(TlsTest, NoCertificateForTheNameFailsTheHandshakeQuietly) {
  Start(ByName());
  // The hook returns null for c.test, so chooseCertificate fails the handshake before a request
  // can be answered.
  const test::SClientRun run = SClient("-servername c.test");
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.out, Not(HasSubstr("HTTP/1.1")));
  // The failed handshake is a debug line, which the log does not write.
  EXPECT_EQ(lines_->All(), "");
}

TEST_F(TlsTest, LowestVersion) {
  TlsConfig config = ByName();
  config.min_version = TlsVersion::kTls13;
  Start(std::move(config));
  // A client limited to TLS 1.2 shares no version with this listener; the run after it shows that
  // the same listener does accept 1.3.
  EXPECT_NE(SClient("-servername a.test -tls1_2").status, 0);
  const test::SClientRun run = SClient("-servername a.test -tls1_3");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("TLSv1.3"));
}

TEST_F(TlsTest, ClientCertificateIsRequiredAndChecked) {
  // Both leaves come from the same root, so a check of the issuer could not tell them apart; only
  // the comparison with expected does.
  const test::TestAuthority::Issued sibling = ca_.Issue("sibling", {}, /*client=*/true);
  const test::TestAuthority::Issued stranger = ca_.Issue("stranger", {}, /*client=*/true);
  const Bytes expected = test::DerOfPem(sibling.cert_pem);
  TlsConfig config = ByName();
  config.min_version = TlsVersion::kTls13;
  // (s_client sends the root after its own certificate, found in its -CAfile.)
  config.verify_client = [expected](const std::vector<Bytes>& chain) -> base::Status {
    // verifyClient puts the client's own certificate at index 0; what follows, such as the root,
    // is not compared.
    if (chain.empty() || chain[0] != expected) return base::Error("not a sibling's");
    return base::OkStatus();
  };
  Start(std::move(config));
  // s_client takes the certificate and key as paths, so both are written out first, under a name
  // for each client.
  const auto with = [&](const test::TestAuthority::Issued& who, const char* name) {
    return "-servername a.test -cert " + Write(std::string(name) + ".crt", who.cert_pem) +
           " -key " + Write(std::string(name) + ".key", who.key_pem);
  };
  const test::SClientRun ok = SClient(with(sibling, "sibling"));
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_THAT(ok.out, HasSubstr("tls=1 sni=a.test"));
  {
    // The braces release mu_ before the next runs. The certificate hook takes it on a connection
    // thread, which would otherwise block while this thread waits for s_client.
    std::lock_guard lock(mu_);
    ASSERT_FALSE(seen_chain_.empty());
    EXPECT_EQ(seen_chain_[0], expected);
    // Emptied so that a stranger who reached the handler would show up as a new entry in the last
    // check.
    seen_chain_.clear();
  }
  // Judged by the missing answer, not the exit status: in TLS 1.3 the client finishes its side
  // before the server has checked its certificate, so s_client may already count itself as
  // connected.
  EXPECT_THAT(SClient(with(stranger, "stranger")).out, Not(HasSubstr("HTTP/1.1 200")));
  EXPECT_THAT(SClient("-servername a.test").out, Not(HasSubstr("HTTP/1.1 200")));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(seen_chain_.empty());
}

TEST(CertificateTest, RefusesAKeyThatIsNotTheCertificates) {
  test::TestAuthority ca;
  const auto a = ca.Issue("a", {"a"});
  const auto b = ca.Issue("b", {"b"});
  struct Case {
    std::string name;
    std::string chain;
    std::string key;
    std::string error;
  };
  // Each case spoils one input and keeps the other good, so each error of check is reached by
  // itself.
  const Case cases[] = {
      {"another key", a.cert_pem, b.key_pem, "the private key does not belong to the certificate"},
      {"no certificate", "", a.key_pem, "the certificate chain holds no certificate"},
      {"no key", a.cert_pem, "junk", "the private key cannot be read"},
  };
  for (const Case& c : cases) {
    auto cert = Certificate::FromPem(c.chain, c.key);
    ASSERT_FALSE(cert.Ok()) << c.name;
    EXPECT_EQ(cert.Err().Text(), c.error) << c.name;
  }
  // The key has to match the first certificate only; the root behind it goes to the chain.
  EXPECT_TRUE(Certificate::FromPem(a.cert_pem + ca.RootPem(), a.key_pem).Ok());
}

TEST(CertificateTest, ReadsDerAndPkcs8) {
  test::TestAuthority ca;
  const auto a = ca.Issue("a", {"a"});
  // The authority gives its keys in PEM, so the key is parsed and encoded again as the PKCS #8 DER
  // that FromDer takes.
  BIO* bio = BIO_new_mem_buf(a.key_pem.data(), static_cast<int>(a.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and returns its length; the bytes are copied
  // before it is freed.
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  const Bytes pkcs8(der, der + n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  const std::vector<Bytes> chain = {test::DerOfPem(a.cert_pem), test::DerOfPem(ca.RootPem())};
  EXPECT_TRUE(Certificate::FromDer(chain, pkcs8).Ok());
  // The key is good here, so the error comes from the loop over the chain, before the key is read.
  auto broken = Certificate::FromDer({Bytes{1, 2, 3}}, pkcs8);
  ASSERT_FALSE(broken.Ok());
  EXPECT_EQ(broken.Err().Text(), "a certificate of the chain cannot be read");
}

}  // namespace
}  // namespace quarnel::http
