// Helpers for the keeper's tests: the server's challenge calls as a fake that remembers them,
// hands the record to a TXT table and fails as told, and a keeper's running task.
#pragma once

#include <openssl/x509v3.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/x509.h"
#include "publicname/internal/certificate.h"
#include "publicname/keeper.h"

namespace quarnel::publicname::testing {

class FakeChallenges final : public Challenges {
 public:
  struct Record {
    std::string label;
    std::string value;
  };
  // `on_set` publishes a record; `on_clear` removes it (both may be empty).
  FakeChallenges(std::function<void(const std::string& label, const std::string& value)> on_set,
                 std::function<void()> on_clear)
      : on_set_(std::move(on_set)), on_clear_(std::move(on_clear)) {}

  base::Status Set(const base::Context&, const std::string& label,
                   const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    sets_.push_back({label, value});
    if (set_error_) return *set_error_;
    if (on_set_) on_set_(label, value);
    return base::OkStatus();
  }
  base::Status Clear(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++clears_;
    if (!clear_errors_.empty()) {
      base::Error err = clear_errors_.front();
      clear_errors_.pop_front();
      return err;
    }
    if (on_clear_) on_clear_();
    return base::OkStatus();
  }

  // Every later `Set` fails with `err` (none: succeeds again).
  void FailSets(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    set_error_ = std::move(err);
  }
  // The next `Clear` calls fail with these, in order.
  void FailClears(std::vector<base::Error> errs) {
    std::lock_guard<std::mutex> lock(mu_);
    clear_errors_.assign(errs.begin(), errs.end());
  }
  std::vector<Record> Sets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
  }
  int Clears() const {
    std::lock_guard<std::mutex> lock(mu_);
    return clears_;
  }

 private:
  const std::function<void(const std::string&, const std::string&)> on_set_;
  const std::function<void()> on_clear_;
  mutable std::mutex mu_;
  std::vector<Record> sets_;
  int clears_ = 0;
  std::optional<base::Error> set_error_;
  std::deque<base::Error> clear_errors_;
};

// The server's refusal of a challenge call, as the bridge's adapter makes it.
inline base::Error ServerRefused(int status, base::Duration after = base::Duration(0)) {
  return RefusedError(status, after, base::Error("the API answered " + std::to_string(status)));
}

// `Run` of a keeper on a task of its own until the object goes.
class Running {
 public:
  explicit Running(Keeper& keeper)
      : ctx_(base::Context::Background().WithCancel()),
        task_([&keeper, ctx = ctx_] { keeper.Run(ctx); }) {}
  ~Running() {
    ctx_.Cancel();
    task_.join();
  }

 private:
  base::Context ctx_;
  std::thread task_;
};

// A chain of a leaf for `names` (as "DNS:..." or "IP:..." entries) under a throw-away issuer,
// living from `not_before` to `not_after`.
inline Held IssueChain(const std::string& names, base::WallTime not_before,
                       base::WallTime not_after) {
  auto make = [](const std::string& cn, const std::string& san, EVP_PKEY* key, X509* issuer,
                 EVP_PKEY* issuer_key, base::WallTime from, base::WallTime to) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(from));
    ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(to));
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    const std::string constraints = issuer ? "CA:FALSE" : "critical,CA:TRUE";
    X509_EXTENSION* bc =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, constraints.c_str());
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    if (!san.empty()) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return crypto::X509Ptr(cert);
  };
  crypto::KeyPtr issuer_key = std::move(crypto::NewP256Key()).Value();
  crypto::KeyPtr key = std::move(crypto::NewP256Key()).Value();
  const base::WallTime long_ago = not_before - std::chrono::hours(24);
  crypto::X509Ptr issuer = make("test issuer", "", issuer_key.get(), nullptr, issuer_key.get(),
                               long_ago, not_after + std::chrono::hours(24));
  crypto::X509Ptr leaf =
      make("test leaf", names, key.get(), issuer.get(), issuer_key.get(), not_before, not_after);
  return std::move(internal::certificate(
                       {crypto::CertificateDer(leaf.get()), crypto::CertificateDer(issuer.get())},
                       std::move(key)))
      .Value();
}

}  // namespace quarnel::publicname::testing
