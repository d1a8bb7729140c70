#include "base/json_html.h"

#include <gtest/gtest.h>

namespace quarnel::base {
namespace {

TEST(JsonHtml, EscapingIsUndoneExactlyAndOtherEscapesStay) {
  const std::string original =
      R"({"qr":"https://tax.example/q?a=1&b=<2>","note":"\\u0026 stays","u":"\u00e9\n","n":[1,{}]})";
  const std::string escaped = EscapeHtmlInJson(original);
  EXPECT_EQ(escaped.find_first_of("&<>"), std::string::npos);
  EXPECT_EQ(UnescapeHtmlInJson(escaped), original);
  // The writer's own escapes and upper-case hex come back too; outside strings nothing moves.
  EXPECT_EQ(UnescapeHtmlInJson(R"({"a":"\u0026\u003C\u003e\u0027"} )"), R"({"a":"&<>\u0027"} )");
}

}  // namespace
}  // namespace quarnel::base
