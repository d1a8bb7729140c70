#include "http/curl_pool.h"

#include <gtest/gtest.h>

namespace quarnel::http {
namespace {

// Handles given back are taken again, the last first, and no more than `kept` wait idle; the
// others are closed (under the sanitizers a handle that is not shows as a leak).
TEST(CurlPoolTest, KeepsAtMostItsNumberOfIdleHandlesForReuse) {
  CurlPool pool(CurlPoolOptions{.kept = 2, .connections_per_handle = 2});
  const CurlHandle a = pool.Take();
  const CurlHandle b = pool.Take();
  const CurlHandle c = pool.Take();
  for (const CurlHandle& h : {a, b, c}) {
    ASSERT_NE(h.multi, nullptr);
    ASSERT_NE(h.easy, nullptr);
  }
  EXPECT_NE(a.easy, b.easy);
  pool.GiveBack(a);
  pool.GiveBack(b);
  pool.GiveBack(c);  // two wait already: closed

  const CurlHandle first = pool.Take();
  const CurlHandle second = pool.Take();
  EXPECT_EQ(first.easy, b.easy);
  EXPECT_EQ(first.multi, b.multi);
  EXPECT_EQ(second.easy, a.easy);
  const CurlHandle fresh = pool.Take();  // none idle: a new one
  EXPECT_NE(fresh.easy, nullptr);
  EXPECT_NE(fresh.easy, a.easy);
  EXPECT_NE(fresh.easy, b.easy);

  pool.GiveBack(first);
  pool.GiveBack(second);
  pool.CloseIdle();
  const CurlHandle after = pool.Take();  // the idle ones went: a new one again
  EXPECT_NE(after.easy, fresh.easy);
  pool.GiveBack(fresh);
  pool.GiveBack(after);
}

}  // namespace
}  // namespace quarnel::http
