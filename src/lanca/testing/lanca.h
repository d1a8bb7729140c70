// Helpers for the authority's tests: a machine key of the test's own, a real store's settings
// with the writes counted, fixed clocks, and certificates written out as PEM.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/time_text.h"
#include "lanca/authority.h"
#include "crypto/x509.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/temp_dir.h"

namespace quarnel::lanca::testing {

using store::SettingMap;

// Seals under the key file at `path` from now on.
inline void UseMachineKey(const std::string& path) {
  ASSERT_EQ(::setenv("QUARNEL_MACHINE_KEY", path.c_str(), 1), 0);
}

// A bridge.db of its own; its settings, with each write counted and failing while
// `write_error` is set.
class StoreSettings : public store::Settings {
 public:
  explicit StoreSettings(const quarnel::testing::TempDir& dir)
      : store_(store::testing::OpenStore(dir.File("bridge.db"))) {}
  ~StoreSettings() override {
    if (store_) (void)store_->Close();
  }

  base::Result<std::optional<Bytes>> Setting(const base::Context& ctx,
                                             std::string_view key) override {
    return store_->Settings().Setting(ctx, key);
  }
  base::Status SetSettings(const base::Context& ctx, const SettingMap& values) override {
    ++writes;
    if (write_error) return *write_error;
    return store_->Settings().SetSettings(ctx, values);
  }

  // A setting's bytes, or empty when absent.
  Bytes Get(std::string_view key) {
    auto v = Setting(base::Context::Background(), key);
    EXPECT_TRUE(v.Ok());
    return v.Ok() && *v ? **v : Bytes{};
  }
  std::string Text(std::string_view key) {
    const Bytes b = Get(key);
    return std::string(b.begin(), b.end());
  }
  // The four settings, to tell that nothing changed.
  std::vector<Bytes> Snapshot() {
    return {Get("lanca.root"), Get("lanca.intermediate"), Get("lanca.key"), Get("lanca.aside")};
  }

  int writes = 0;
  std::optional<base::Error> write_error;

 private:
  std::unique_ptr<store::Store> store_;
};

// A whole-second time: "2026-12-15T10:00:00Z".
inline base::WallTime At(std::string_view rfc3339) {
  auto t = base::ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.Ok()) << rfc3339;
  return t.Ok() ? t->at : base::kZeroTime;
}
inline constexpr base::Duration Days(int n) { return std::chrono::hours(24 * n); }

// Writes a DER certificate as PEM to `path`.
inline void WritePem(const std::string& path, const Bytes& der) {
  auto cert = crypto::ParseCertificate(der);
  ASSERT_TRUE(cert.Ok()) << cert.Err().Text();
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert->get());
  std::fclose(f);
}

}  // namespace quarnel::lanca::testing
