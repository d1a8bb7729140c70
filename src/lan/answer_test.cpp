/*
 * Runs the answer builders and the JSON body reader through tables of cases and compares whole
 * bodies, so a change of member order, escaping, wording or line end fails. The first test builds
 * its answers inside the table with reply and problem. The second feeds a body of given bytes
 * through readJSONUpTo with a small route shape made of takeText and takeTexts, then checks either
 * the taken name or the exact refusal. The case's name is put into the trace, so a failure tells
 * which row broke.
 */
#include "lan/internal/answer.h"

#include <gtest/gtest.h>

#include "lan/internal/body.h"
#include "lan/testing/api.h"

namespace quarnel::lan {
namespace {

TEST(AnswerTest, RepliesAreCompactJSONWithALineEnd) {
  struct Case {
    std::string name;
    http::Response res;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"members in the written order",
       reply(200,
             [](base::JsonWriter& w) {
               // The keys are out of alphabetical order on purpose of the case: a writer that
               // sorted them would fail it.
               w.BeginObject().Key("z").Int(1).Key("a").Bool(false).Key("m").Null().EndObject();
             }),
       200, "{\"z\":1,\"a\":false,\"m\":null}\n"},
      {"markup and ampersands escaped, other text kept",
       reply(201, [](base::JsonWriter& w) { w.String("<b>fish & chips</b> \"é\"\n"); }), 201,
       "\"\\u003cb\\u003efish \\u0026 chips\\u003c/b\\u003e \\\"é\\\"\\n\"\n"},
      {"a problem", problem(404, "not_found", "the bridge has no such call"), 404,
       "{\"error\":\"not_found\",\"message\":\"the bridge has no such call\"}\n"},
      {"a problem's message escaped",
       problem(401, "missing_grant",
               "this call needs the LAN grant: Authorization: Bearer <grant>"),
       401,
       "{\"error\":\"missing_grant\",\"message\":\"this call needs the LAN grant: Authorization: "
       "Bearer \\u003cgrant\\u003e\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.res.status, c.status);
    EXPECT_EQ(c.res.body, c.body);
    EXPECT_EQ(c.res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(c.res.headers.Get("Cache-Control"), "no-store");
  }
}

// What a route reading {"name": text, "tags": list of texts} at most 32 bytes answers.
TEST(ReadJSONTest, BodiesAreAnsweredBeforeTheRoute) {
  struct Case {
    std::string name;
    std::string body;
    bool broken;  // the connection fails after the bytes
    int status;   // 0: taken
    std::string message;
    std::string got_name;
  };
  // The limit cases count bytes: the opening up to the name's text is 9, the text 20, the closing
  // 2, so one trailing space makes 32 and is taken, while two make 33 and give 413.
  const Case cases[] = {
      {"the shape", R"({"name":"ann","tags":["a"]})", false, 0, "", "ann"},
      {"exactly the limit", R"({"name":"0123456789abcdefghij"} )", false, 0, "",
       "0123456789abcdefghij"},
      {"unnamed members ignored", R"({"x":{"y":1},"name":"b"})", false, 0, "", "b"},
      {"nulls are empty", R"({"name":null,"tags":null})", false, 0, "", ""},
      {"one byte over", R"({"name":"0123456789abcdefghij"}  )", false, 413,
       "the body is larger than this call takes", ""},
      {"broken on the way", R"({"name":)", true, 400, "the body did not arrive", ""},
      {"empty", "", false, 400, "the body is not the JSON this call takes", ""},
      {"not JSON", "name=ann", false, 400, "the body is not the JSON this call takes", ""},
      {"two values", R"({} {})", false, 400, "the body is not the JSON this call takes", ""},
      {"a list", R"(["ann"])", false, 400, "the body is not the JSON this call takes", ""},
      {"a member of another type", R"({"name":7})", false, 400,
       "the body is not the JSON this call takes", ""},
      {"a list holding a number", R"({"tags":["a",1]})", false, 400,
       "the body is not the JSON this call takes", ""},
  };
  test::PlainConnection conn(test::ArrivedAt("127.0.0.1:47611"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TextBody body(c.body, c.broken);
    http::Request req("POST", "/lan/v1/x", 11, http::Headers{}, base::Context::Background(), conn,
                      body);
    // Fresh for each case, so a value left by one row cannot satisfy the next.
    std::string name;
    std::vector<std::string> tags;
    const std::optional<http::Response> refusal =
        readJSONUpTo(req, 32, [&](const boost::json::value& v) {
          return v.is_object() && takeText(v.as_object(), "name", name) &&
                 takeTexts(v.as_object(), "tags", tags);
        });
    if (c.status == 0) {
      // The body is streamed only when the expectation fails, which is just when refusal holds a
      // value.
      EXPECT_FALSE(refusal.has_value()) << refusal->body;
      EXPECT_EQ(name, c.got_name);
      continue;
    }
    // An assertion, not an expectation, because the lines below dereference refusal.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, c.status);
    // The code follows from the status, so the table does not list it: 413 has its own, and the
    // 400 rows share the other.
    const std::string code = c.status == 413 ? "payload_too_large" : "invalid_body";
    EXPECT_EQ(refusal->body, "{\"error\":\"" + code + "\",\"message\":\"" + c.message + "\"}\n");
  }
}

}  // namespace
}  // namespace quarnel::lan
