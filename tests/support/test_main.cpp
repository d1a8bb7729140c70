// The main of every test program: GoogleTest's, except that a run in which a test skipped itself
// (GTEST_SKIP: no root, no Chromium, no nft here) and none failed exits with
// QUARNEL_TEST_SKIPPED, which CTest reports as skipped (cmake/QuarnelPackage.cmake), so that a
// run without those tests does not look like one that ran them. A failure still fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? QUARNEL_TEST_SKIPPED : 0;
}
