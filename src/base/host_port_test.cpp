/*
 * Runs SplitHostPort and JoinHostPort over tables of addresses. The split test compares either
 * both parts or the whole error text, row by row. The join test feeds each joined address back to
 * SplitHostPort, which ties the bracket rules of the two functions together.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace quarnel::base {
namespace {

struct SplitCase {
  const char* address;
  const char* host;  // null when the split fails
  const char* port;
  const char* error;  // the error's text after "address <address>: "
};

TEST(HostPortTest, SplitsAsTheNetworkSplitterDoes) {
  const SplitCase cases[] = {
      {"127.0.0.1:47610", "127.0.0.1", "47610", nullptr},
      {"[::1]:47611", "::1", "47611", nullptr},
      {"[fe80::1%eth0]:9100", "fe80::1%eth0", "9100", nullptr},
      {"printer.local:9100", "printer.local", "9100", nullptr},
      {"127.0.0.1:", "127.0.0.1", "", nullptr},
      {":9100", "", "9100", nullptr},
      {"[]:80", "", "80", nullptr},
      {"host:port", "host", "port", nullptr},
      {"127.0.0.1", nullptr, nullptr, "missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "too many colons in address"},
      {"::1:80", nullptr, nullptr, "too many colons in address"},
      {"fe80::1", nullptr, nullptr, "too many colons in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
      {"[[::1]]:80", nullptr, nullptr, "missing port in address"},
      {"[a[b]:80", nullptr, nullptr, "unexpected '[' in address"},
      {"a[b:80", nullptr, nullptr, "unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "unexpected ']' in address"},
      {"[::1]:8]0", nullptr, nullptr, "unexpected ']' in address"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.address);
    Result<HostPort> got = SplitHostPort(c.address);
    // Null and empty differ here: ":9100" has the empty host "" and must split, while a null host
    // selects the error branch.
    if (c.host == nullptr) {
      ASSERT_FALSE(got.Ok());
      // The whole text is compared, so "::1:80" must give "address ::1:80: too many colons in
      // address".
      EXPECT_EQ(got.Err().Text(), std::string("address ") + c.address + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*got, (HostPort{c.host, c.port}));
  }
}

TEST(HostPortTest, JoinPutsColonHostsInBracketsAndSplitsBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1:9100"},
      {"::1", "[::1]:9100"},
      {"fe80::1%eth0", "[fe80::1%eth0]:9100"},
      {"printer.local", "printer.local:9100"},
  };
  for (const auto& [host, joined] : cases) {
    EXPECT_EQ(JoinHostPort(host, "9100"), joined);
    Result<HostPort> back = SplitHostPort(joined);
    // Must hold before back is dereferenced; a failure ends the test.
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(back->host, host);
  }
}

}  // namespace
}  // namespace quarnel::base
