// Helpers for the server link's tests: a machine key of the test program's own (so that
// sealing touches nothing of the machine) and a real store in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "store/store.h"
#include "store/testing/store_testing.h"
#include "support/temp_dir.h"
#include "uplink/store_roles.h"

namespace quarnel::uplink::testing {

// Points the sealing helper at a key file in a directory of this test program's own.
inline void UseTestMachineKey() {
  static quarnel::testing::TempDir dir;
  static const bool set = ::setenv("QUARNEL_MACHINE_KEY", dir.File("machine.key").c_str(), 1) == 0;
  ASSERT_TRUE(set);
}

// A bridge.db of its own, open, in a temporary directory.
class TestStore {
 public:
  TestStore() {
    UseTestMachineKey();
    auto opened = store::Open(base::Context::Background(), dir_.File("bridge.db"));
    EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
    if (opened.Ok()) store_ = std::move(opened).Value();
  }
  ~TestStore() {
    if (store_) (void)store_->Close();
  }
  store::Store& Store() { return *store_; }
  const quarnel::testing::TempDir& Dir() const { return dir_; }

 private:
  quarnel::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace quarnel::uplink::testing
