// What the fiscal tests share: terms as the server sends them, a machine key of the test
// program's own, and a keeper over a real store in a temporary directory with clocks the test
// moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/time_text.h"
#include "fiscal/keeper.h"
#include "fiscal/store_roles.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace quarnel::fiscal::testing {

inline constexpr char kBlockId[] = "0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d";
inline constexpr char kSecret[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!~";

// Usable terms with a block from `first` to `last`, next `next`.
inline boost::json::object TermsObject(std::string block_id = kBlockId, std::int64_t first = 1,
                                       std::int64_t last = 100, std::int64_t next = 1) {
  return boost::json::object{
      {"scope", "retail"},
      {"provider", "rudiru-fuse"},
      {"mode", "live"},
      {"qrPage", "https://qr.example/r"},
      {"issuer",
       {{"vat", "123456789"},
        {"name", "Cafe"},
        {"taxOffice", "A' Athens"},
        {"activity", "coffee"},
        {"lines", boost::json::array{"Main street 1"}}}},
      {"branch", 0},
      {"invoiceType", "11.1"},
      {"series", "A"},
      {"userId", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
      {"block", {{"blockId", block_id}, {"first", first}, {"last", last}, {"next", next}}},
      {"secret", kSecret},
  };
}

inline std::string Json(const boost::json::object& o) { return boost::json::serialize(o); }

inline base::WallTime At(const char* rfc3339) {
  auto parsed = base::ParseRfc3339(rfc3339);
  EXPECT_TRUE(parsed.Ok()) << rfc3339;
  return parsed.Ok() ? parsed->at : base::kZeroTime;
}

// Clocks that only the test moves; safe from any thread.
struct Clocks {
  std::atomic<std::int64_t> now_ms{base::UnixMillis(At("2026-12-15T10:00:00Z"))};
  std::atomic<std::int64_t> mono_ms{1'000'000};

  base::WallTime Now() const { return base::FromUnixMillis(now_ms.load()); }
  base::SteadyTime Steady() const {
    return base::SteadyTime(std::chrono::milliseconds(mono_ms.load()));
  }
  // Time passes; `now_ms` alone is moved where the PC's clock is set.
  void Advance(base::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    now_ms += ms;
    mono_ms += ms;
  }
};

// A keeper over a store of its own.
class KeeperFixture : public ::testing::Test {
 protected:
  static constexpr char kBridge[] = "b-1";

  void SetUp() override {
    ASSERT_EQ(::setenv("QUARNEL_MACHINE_KEY", dir_.File("machine.key").c_str(), 1), 0);
    store_ = store::testing::OpenStore(dir_.File("bridge.db"));
    ASSERT_NE(store_, nullptr);
    roles_ = std::make_unique<StoreRoles>(*store_);
    keeper_ = MakeKeeper();
  }
  void TearDown() override {
    keeper_.reset();
    if (store_) {
      EXPECT_TRUE(store_->Close().Ok());
    }
  }

  std::unique_ptr<Keeper> MakeKeeper(Siblings* siblings = nullptr) {
    return std::make_unique<Keeper>(*roles_, store_->Settings(), kBridge,
                                    quarnel::testing::LoggerTo(lines_),
                                    KeeperOptions{.now = [this] { return clocks_.Now(); },
                                                  .steady = [this] { return clocks_.Steady(); },
                                                  .siblings = siblings});
  }

  // A sync with these terms (raw JSON) and the server's date now.
  void Sync(const std::string& terms, std::optional<store::FiscalReport> sent = std::nullopt,
            std::optional<store::FiscalReport> heard = std::nullopt) {
    keeper_->Synced(ctx_, sent, heard, terms, clocks_.Now());
  }

  quarnel::testing::TempDir dir_{"fiscal-test"};
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  Clocks clocks_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<StoreRoles> roles_;
  std::unique_ptr<Keeper> keeper_;
};

}  // namespace quarnel::fiscal::testing
