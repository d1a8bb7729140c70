// The store as the tests of every package open it: a store on a test's file, a clock the test
// moves, the bytes of a text, and the store's largest records as a failed comparison shows
// them. The store's own tests reach further, through the raw SQL of
// store/testing/internal/raw_sql.h; the other packages' tests look at a store's file by SQL
// through store/testing/raw_file.h.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "store/store.h"

namespace quarnel::store {

// The store's largest records as a failed comparison shows them.
inline void PrintTo(const Entry& e, std::ostream* out) {
  *out << fmt::format(
      "{{key={} printer={} job={} seq={} bytes={} state={} detail={} retryable={} reported={} "
      "local={} forwarded_to={} received={} finished={}}}",
      e.key, e.printer_id, e.job_id, e.seq, e.bytes.size(), StateText(e.state), e.detail,
      e.retryable, e.reported, e.local, e.forwarded_to, base::UnixMillis(e.received_at),
      base::UnixMillis(e.finished_at));
}
inline void PrintTo(const Intent& x, std::ostream* out) {
  *out << fmt::format(
      "{{key={} kind={} order={} after={} printed=[{}] payload={} device_clock={} bridge={} "
      "staff={} origin={} recorded={} server_clock={} state={} outcome={} reason={} "
      "result_order={} number={}}}",
      x.key, x.kind, x.order_id, x.after_intent, fmt::join(x.offline_printed, " "),
      std::string(x.payload.begin(), x.payload.end()), x.device_clock, x.bridge_id, x.staff_user_id,
      x.origin, base::UnixMillis(x.recorded_at), x.server_clock, x.state, x.outcome, x.reason,
      x.result_order_id, x.order_number);
}

}  // namespace quarnel::store

namespace quarnel::store::testing {

// The bytes of a text.
inline Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A wall clock the test sets; starts at a fixed, recognisable time.
class FakeClock {
 public:
  std::int64_t Millis() const { return ms_; }
  void Set(std::int64_t ms) { ms_ = ms; }
  void Advance(std::int64_t ms) { ms_ += ms; }
  base::WallNowFn Fn() {
    return [this] { return base::FromUnixMillis(ms_); };
  }

 private:
  std::atomic<std::int64_t> ms_{1'700'000'000'000};
};

// A store on `path` (a new file in the test's folder, or one the test made) with `options`, the
// system's clock unless they name another; fails the test, and answers null, when it does not
// open.
inline std::unique_ptr<Store> OpenStore(const std::string& path, Options options = {}) {
  auto opened = Open(base::Context::Background(), path, std::move(options));
  EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
  return opened.Ok() ? std::move(opened).Value() : nullptr;
}
// A store on `path` under a fake clock.
inline std::unique_ptr<Store> OpenStore(const std::string& path, FakeClock& clock) {
  return OpenStore(path, {.now = clock.Fn()});
}

}  // namespace quarnel::store::testing
