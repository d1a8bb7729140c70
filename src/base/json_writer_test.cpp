#include "base/json_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quarnel::base {
namespace {

TEST(JsonWriterTest, EscapesStringsAsGoDoes) {
  struct Case {
    std::string in;
    std::string html;   // with "<", ">", "&" escaped
    std::string plain;  // without
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")", R"("say \"hi\" \\ /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      // Other characters stay as UTF-8, whatever the script or category.
      {"Καλημέρα € 😀 \u00a0 \u200b \uFFFD", "\"Καλημέρα € 😀 \u00a0 \u200b \uFFFD\"",
       "\"Καλημέρα € 😀 \u00a0 \u200b \uFFFD\""},
      // Each byte that is not valid UTF-8 becomes one replacement character.
      {"a\xff"
       "b\xe2\x82"
       "c\xed\xa0\x80",
       R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd")",
       R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonQuote(c.in, true), c.html);
    EXPECT_EQ(JsonQuote(c.in, false), c.plain);
  }
  // Keys follow the same rule.
  EXPECT_EQ(JsonWriter().BeginObject().Key("a<b").Int(1).EndObject().Text(), R"({"a\u003cb":1})");
}

// Plain bytes are copied a run at a time: every byte that is escaped, alone, at either end of
// a run and next to another escape, comes out the same as it would alone.
TEST(JsonWriterTest, EscapesEveryByteWhereverItStands) {
  struct Case {
    std::string in;
    std::string out;  // inside the quotes, "<", ">" and "&" escaped
  };
  std::vector<Case> cases;
  for (int b = 0; b < 0x20; ++b) {
    static const std::map<int, std::string> kShort = {
        {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
    const auto shortened = kShort.find(b);
    cases.push_back({std::string(1, static_cast<char>(b)),
                     shortened != kShort.end() ? shortened->second
                                               : fmt::format("\\u{:04x}", b)});
  }
  for (const Case& c : std::vector<Case>{{"\"", "\\\""},
                                         {"\\", "\\\\"},
                                         {"<", "\\u003c"},
                                         {">", "\\u003e"},
                                         {"&", "\\u0026"},
                                         {"\x7f", "\x7f"},
                                         {"\u2028", "\\u2028"},
                                         {"\u2029", "\\u2029"},
                                         {"\xff", "\\ufffd"},
                                         {"\xe2\x82", "\\ufffd\\ufffd"},
                                         {"é", "é"},
                                         {"€", "€"},
                                         {"😀", "😀"}}) {
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(JsonQuote(c.in, true), "\"" + c.out + "\"");
    EXPECT_EQ(JsonQuote("ab" + c.in, true), "\"ab" + c.out + "\"");
    EXPECT_EQ(JsonQuote(c.in + "yz", true), "\"" + c.out + "yz\"");
    EXPECT_EQ(JsonQuote("ab" + c.in + c.in + "yz", true), "\"ab" + c.out + c.out + "yz\"");
    EXPECT_EQ(JsonQuote(c.in + "mid" + c.in, true), "\"" + c.out + "mid" + c.out + "\"");
  }
  // Appended after what the text already holds, which stays.
  std::string out = "[";
  AppendJsonString(out, "a\"b", false);
  EXPECT_EQ(out, R"(["a\"b")");
}

// Short plain keys and values go out in one piece, longer ones or ones with an escape a run at
// a time: around that length, with and without an escape, both come out the same.
TEST(JsonWriterTest, KeysAndStringsOfEveryLengthAroundOnePiece) {
  for (std::size_t n : {0, 1, 60, 122, 123, 124, 125, 126, 127, 200}) {
    const std::string plain(n, 'k');
    const std::string escaped = plain + "\\n";  // a line end as written
    SCOPED_TRACE(n);
    EXPECT_EQ(JsonWriter()
                  .BeginObject()
                  .Key(plain)
                  .String(plain)
                  .Key(plain + "\n")
                  .String(plain + "<")
                  .EndObject()
                  .Text(),
              "{\"" + plain + "\":\"" + plain + "\",\"" + escaped + "\":\"" + plain + "\\u003c\"}");
    EXPECT_EQ(
        JsonWriter({.indent = true}).BeginObject().Key(plain).String(plain).EndObject().Text(),
        "{\n  \"" + plain + "\": \"" + plain + "\"\n}");
  }
}

// One document with every kind of value, members in the caller's order.
void writeSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("zeta").String("last letter first");
  w.Key("count").Int(-42);
  w.Key("big").Uint(18446744073709551615u);
  w.Key("on").Bool(true);
  w.Key("none").Null();
  w.Key("empty").BeginObject().EndObject();
  w.Key("nothing").BeginArray().EndArray();
  w.Key("list").BeginArray().Int(1).BeginObject().Key("a").String("b").EndObject().EndArray();
  w.Key("payload").Raw(R"({"x": [1, 2.50, {}], "y":"<&>"})");
  w.EndObject();
}

TEST(JsonWriterTest, CompactKeepsOrderAndSplicesRawUnchanged) {
  JsonWriter w;
  writeSample(w);
  EXPECT_EQ(w.Text(),
            R"({"zeta":"last letter first","count":-42,"big":18446744073709551615,"on":true,)"
            R"("none":null,"empty":{},"nothing":[],"list":[1,{"a":"b"}],)"
            R"("payload":{"x": [1, 2.50, {}], "y":"<&>"}})");
}

TEST(JsonWriterTest, IndentedLikeMarshalIndent) {
  JsonWriter w({.escape_html = false, .indent = true});
  writeSample(w);
  EXPECT_EQ(w.Text(), R"({
  "zeta": "last letter first",
  "count": -42,
  "big": 18446744073709551615,
  "on": true,
  "none": null,
  "empty": {},
  "nothing": [],
  "list": [
    1,
    {
      "a": "b"
    }
  ],
  "payload": {
    "x": [
      1,
      2.50,
      {}
    ],
    "y": "<&>"
  }
})");
}

TEST(JsonWriterTest, IndentedRawKeepsStringsWhole) {
  JsonWriter w({.indent = true});
  w.BeginArray().Raw(" [ \"a, b: {c}\" , \"q\\\" [x]\" ]\n").Raw("7").EndArray();
  EXPECT_EQ(w.Text(), "[\n  [\n    \"a, b: {c}\",\n    \"q\\\" [x]\"\n  ],\n  7\n]");
}

TEST(JsonWriterTest, TopLevelScalarsAndArrays) {
  EXPECT_EQ(JsonWriter().String("x").Text(), R"("x")");
  EXPECT_EQ(JsonWriter().BeginArray().Int(1).Int(2).Bool(false).EndArray().Text(), "[1,2,false]");
  EXPECT_EQ(JsonWriter({.indent = true}).BeginArray().EndArray().Text(), "[]");
}

}  // namespace
}  // namespace quarnel::base
