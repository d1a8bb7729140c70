/*
 * Runs `Port` over a table of environment values and checks the port, the on flag or the exact
 * error text, with 47611 as the fallback.
 */
#include "http/port_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarnel::http {
namespace {

TEST(PortTest, ReadsTheEnvironment) {
  constexpr char kName[] = "QUARNEL_LAN_HTTP";
  struct Case {
    const char* value;  // null: unset
    bool ok;
    PortSetting want;
  };
  // Unset, empty and blank give the fallback. Surrounding whitespace is dropped, "off" matches in
  // any case, and a number must be bare digits from 1 to 65535: "00080" is 80, "65536" fails.
  const Case cases[] = {
      {nullptr, true, {47611, true}},
      {"", true, {47611, true}},
      {"  ", true, {47611, true}},
      {" OFF ", true, {0, false}},
      {"off", true, {0, false}},
      {"oFf", true, {0, false}},
      {"8080", true, {8080, true}},
      {" 443\n", true, {443, true}},
      {"1", true, {1, true}},
      {"65535", true, {65535, true}},
      {"00080", true, {80, true}},
      {"0", false, {}},
      {"65536", false, {}},
      {"http", false, {}},
      {"-1", false, {}},
      {"+80", false, {}},
      {"80 81", false, {}},
      {"99999999999999999999", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    base::Result<PortSetting> port = Port(kName, 47611);
    // A mismatch stops the test here, before `port->` could touch a failed result.
    ASSERT_EQ(port.Ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(port->port, c.want.port);
      EXPECT_EQ(port->on, c.want.on);
    }
  }
  ::setenv(kName, " http\t", 1);
  // The error quotes the trimmed value, without the blank and the tab.
  EXPECT_EQ(Port(kName, 47611).Err().Text(),
            "QUARNEL_LAN_HTTP is \"http\", which is neither a port nor \"off\"");
  ::setenv(kName, "6\"5", 1);
  // A quote inside the value comes out escaped.
  EXPECT_EQ(Port(kName, 47611).Err().Text(),
            "QUARNEL_LAN_HTTP is \"6\\\"5\", which is neither a port nor \"off\"");
  ::unsetenv(kName);
}

}  // namespace
}  // namespace quarnel::http
