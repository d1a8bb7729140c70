// Helpers for the tests of the http package and of the listeners built on it: a fixture that
// serves a handler on loopback, the raw client socket (`raw_client.h`), a small certificate
// authority made at run time with OpenSSL, and `openssl s_client` run as a process.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "http/testing/raw_client.h"
#include "support/log_lines.h"
#include "support/run_command.h"

namespace quarnel::http::test {

// A server core on 127.0.0.1, on a port the system picks, for one test: `Start` serves it with
// the test's handler and keeps its log lines in `lines_`; TearDown closes it, and that close
// must cut nothing.
class ServedTest : public ::testing::Test {
 protected:
  // A server started before is closed first.
  void Start(Handler handler, Options options = {}) {
    closeServer();
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.Ok()) << listener.Err().Text();
    options.log = quarnel::testing::LoggerTo(lines_);
    auto server = Server::Serve(std::move(*listener), std::move(handler), std::move(options));
    ASSERT_TRUE(server.Ok()) << server.Err().Text();
    server_ = std::move(*server);
  }
  void TearDown() override { closeServer(); }
  int port() const { return server_->Port(); }

  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::unique_ptr<Server> server_;

 private:
  void closeServer() {
    if (server_ == nullptr) return;
    const base::Status closed = server_->Close(std::chrono::seconds(2));
    EXPECT_TRUE(closed.Ok()) << closed.Text();
    server_.reset();
  }
};

// A connection made up for one request handed straight to a handler: where it arrived, over
// TLS or not, and whether the handler rolled its body deadline.
class MadeUpConnection final : public Connection {
 public:
  MadeUpConnection(std::string local_host, bool tls) {
    info_.tls = tls;
    info_.endpoints.local_host = std::move(local_host);
  }
  const ConnectionInfo& Info() const override { return info_; }
  void SetReadDeadline(base::SteadyTime) override {}
  void RollReadDeadline(base::Duration window) override { rolled = window; }
  void ClearReadDeadline() override {}
  void SetWriteDeadline(base::SteadyTime) override {}
  void ClearWriteDeadline() override {}

  base::Duration rolled{0};

 private:
  ConnectionInfo info_;
};

// The body of such a request: pending or not, and empty when read, or failing every read
// with the error given.
class MadeUpBody final : public Request::Body {
 public:
  explicit MadeUpBody(bool pending, std::optional<base::Error> fails = std::nullopt)
      : pending_(pending), fails_(std::move(fails)) {}
  bool Pending() const override { return pending_; }
  base::Result<std::size_t> ReadSome(std::span<char>) override {
    if (fails_) return *fails_;
    return std::size_t{0};
  }

 private:
  bool pending_;
  std::optional<base::Error> fails_;
};

// A chunked body (what follows the head) with its framing undone; none when the framing breaks
// off before the last chunk.
inline std::optional<std::string> Unchunked(const std::string& framed) {
  std::string plain;
  for (std::size_t at = 0;;) {
    const std::size_t line_end = framed.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    const std::size_t size = std::stoul(framed.substr(at, line_end - at), nullptr, 16);
    if (size == 0) return plain;
    plain.append(framed, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// A root authority that issues leaf certificates, all with P-256 keys, in PEM.
class TestAuthority {
 public:
  struct Issued {
    std::string cert_pem;
    std::string key_pem;
  };

  TestAuthority() : key_(newKey()) {
    cert_ = build("quarnel test root", {}, key_, nullptr, key_, true, false);
    pem_ = certPem(cert_);
  }
  ~TestAuthority() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestAuthority(const TestAuthority&) = delete;

  const std::string& RootPem() const { return pem_; }

  // A leaf for the given DNS names (server or client authentication), signed by the root.
  Issued Issue(const std::string& common_name, const std::vector<std::string>& dns_names,
               bool client = false) const {
    EVP_PKEY* key = newKey();
    X509* cert = build(common_name, dns_names, key, cert_, key_, false, client);
    Issued out{certPem(cert), keyPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  static EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

  static X509* build(const std::string& cn, const std::vector<std::string>& dns, EVP_PKEY* key,
                     X509* issuer, EVP_PKEY* issuer_key, bool ca, bool client) {
    static long serial = 1;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    const auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
      std::string san;
      for (const std::string& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
      if (!san.empty()) add(NID_subject_alt_name, san);
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }
  static std::string certPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return drain(bio);
  }
  static std::string keyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

  EVP_PKEY* key_;
  X509* cert_ = nullptr;
  std::string pem_;
};

// The DER bytes of the first certificate in a PEM text.
inline std::vector<std::uint8_t> DerOfPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// What `openssl s_client` made of one connection: its exit status (0: connected, and the chain
// verified) and its output, standard error included.
using SClientRun = quarnel::testing::Ran;

// `openssl s_client` to `host`:`port` (an IP literal on loopback, or in a network namespace the
// test made, through `prefix` "ip netns exec <ns> "), checking the chain against `ca_file` and
// failing on a verification error; it sends the contents of `request_file` and waits for the
// answer's end. `args` go on its command line.
inline SClientRun SClient(const std::string& host, int port, const std::string& ca_file,
                          const std::string& request_file, const std::string& args,
                          const std::string& prefix = "") {
  const std::string command = prefix + "timeout 20 openssl s_client -connect " + host + ":" +
                              std::to_string(port) + " -CAfile " + ca_file +
                              " -verify_return_error -ign_eof " + args + " < " + request_file;
  return quarnel::testing::RunCommand(command);
}

}  // namespace quarnel::http::test
