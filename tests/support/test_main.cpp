// The main of every test program: GoogleTest's, except that a run in which a test skipped itself
// (GTEST_SKIP: no root, no Chromium, no nft here) and none failed exits with
// QUARNEL_TEST_SKIPPED, which CTest reports as skipped (cmake/QuarnelPackage.cmake), so that a
// run without those tests does not look like one that ran them. A failure still fails. As in the
// bridge program, a peer that closes first gets no SIGPIPE: a test's TLS server writing to a
// client that went away must not end the test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleMock(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? QUARNEL_TEST_SKIPPED : 0;
}
