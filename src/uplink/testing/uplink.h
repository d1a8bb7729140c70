// Helpers for the server link's tests: a machine key of the test program's own (so that
// sealing touches nothing of the machine), a real store in a temporary directory and its
// settings with the writes counted (and failed, or used to stop the bridge, where a test says).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/temp_dir.h"
#include "uplink/settings.h"

namespace quarnel::uplink::testing {

// Points the sealing helper at a key file in a directory of this test program's own.
inline void UseTestMachineKey() {
  static quarnel::testing::TempDir dir("uplink-key");
  static const bool set = ::setenv("QUARNEL_MACHINE_KEY", dir.File("machine.key").c_str(), 1) == 0;
  ASSERT_TRUE(set);
}

// A bridge.db of its own, open, in a temporary directory.
class TestStore {
 public:
  TestStore() {
    UseTestMachineKey();
    store_ = store::testing::OpenStore(dir_.File("bridge.db"));
  }
  ~TestStore() {
    if (store_) (void)store_->Close();
  }
  store::Store& Store() { return *store_; }
  const quarnel::testing::TempDir& Dir() const { return dir_; }

 private:
  quarnel::testing::TempDir dir_{"uplink-test"};
  std::unique_ptr<store::Store> store_;
};

// The store's settings with the writes counted; each write fails with `write_error` while the
// test sets one.
class CountingSettings : public store::Settings {
 public:
  explicit CountingSettings(store::Store& store) : store_(store) {}

  base::Result<std::optional<Bytes>> Setting(const base::Context& ctx,
                                             std::string_view name) override {
    return store_.Settings().Setting(ctx, name);
  }
  base::Status SetSettings(const base::Context& ctx, const SettingsMap& values) override {
    ++writes;
    if (before_write) before_write();
    if (write_error) return *write_error;
    return store_.Settings().SetSettings(ctx, values);
  }

  int writes = 0;
  std::optional<base::Error> write_error;
  // Runs at each write before it is made (the bridge stops meanwhile, say).
  std::function<void()> before_write;

 protected:
  store::Store& store_;
};

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace quarnel::uplink::testing
