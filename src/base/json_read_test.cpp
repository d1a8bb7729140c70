/*
 * Pins what the JSON readers accept, refuse and hand back. Most tests run a table of texts through
 * one function; the scanning tests also compare keys and the exact bytes of values. Spans given by
 * ScanObject and ScanArray are views into the scanned text, so the tests keep that text alive and
 * feed some spans to a second scan. Several rows differ by a single detail, such as an escaped
 * backslash or a missing digit, to fix where a rule ends.
 */
#include "base/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarnel::base {
namespace {

TEST(ParseJsonTest, ReadsStrictJsonDeeplyNested) {
  Result<boost::json::value> v = ParseJson(R"( {"a": [1, "x", null], "n": 9007199254740993} )");
  ASSERT_TRUE(v.Ok()) << v.Err().Text();
  // The number is 2^53 + 1, which a double can't hold, so this fails if integers pass through
  // floating point.
  EXPECT_EQ(v->at("n").as_int64(), 9007199254740993);

  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(ParseJson(deep).Ok());
  // One level past the limit, with the brackets balanced, so depth is the only ground for refusal.
  const std::string too_deep =
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  EXPECT_FALSE(ParseJson(too_deep).Ok());
}

TEST(ParseJsonTest, RefusesWithoutQuotingTheInput) {
  // Each row breaks one rule: empty or cut text, a trailing comma, extra data, a comment, a byte
  // that is not UTF-8, a raw control character, half a surrogate pair, single quotes.
  const std::string cases[] = {
      "",
      "{",
      R"({"secret": "hunter2",})",
      R"({"secret": "hunter2"} x)",
      R"(["a" /* note */])",
      "[\"hunter2\xff\"]",
      "[\"hunter2\x01\"]",
      R"(["\udc00"])",
      R"({'secret': 1})",
  };
  for (const std::string& c : cases) {
    Result<boost::json::value> v = ParseJson(c);
    ASSERT_FALSE(v.Ok()) << c;
    EXPECT_THAT(v.Err().Text(), testing::StartsWith("invalid JSON at byte "));
    EXPECT_THAT(v.Err().Text(), testing::Not(testing::HasSubstr("hunter2")));
    EXPECT_THAT(v.Err().Text(), testing::Not(testing::HasSubstr("secret")));
  }
}

TEST(CompactJsonTest, RemovesOnlyWhiteSpace) {
  Result<std::string> got =
      CompactJson(" { \"a b\" : [ 1.50 , \"\\u0041 \\\" \" ] ,\n\t\"c\":{ } }\r\n");
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, R"({"a b":[1.50,"\u0041 \" "],"c":{}})");
  EXPECT_FALSE(CompactJson("{\"a\":1,}").Ok());
}

// Strings without escapes are read without the parser; both ways must agree with it.
TEST(JsonStringTextTest, ReadsAsTheParserDoes) {
  struct Case {
    std::string json;
    std::optional<std::string> text;
  };
  // Rows with escapes or outer spaces fall through to ParseJson, and so do the raw tab and the bad
  // byte, which it then refuses. The lone quote is a single character that is both first and last,
  // so without the length check it would pass for a string with two quotes.
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain words")", "plain words"},
      {"\"Καλημέρα €\"", "Καλημέρα €"},
      {R"("a\"b\\c\/d\n")", "a\"b\\c/d\n"},
      {R"("\u00e9\ud83d\ude00")", "é😀"},
      {" \"spaced\"\n", "spaced"},
      // Not one JSON string.
      {"\"raw\ttab\"", std::nullopt},
      {"\"bad \xff byte\"", std::nullopt},
      {R"("lone \ud800")", std::nullopt},
      {R"("a"b")", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {R"("open)", std::nullopt},
      {"\"", std::nullopt},
      {"42", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonStringText(c.json), c.text) << c.json;
  }
}

TEST(ScanObjectTest, GivesEachMembersExactBytes) {
  // Held in a named string because the spans point into it. The "}" and "]" inside strings must
  // not count as closing brackets, and "doc" appears twice to show that repeated keys are kept in
  // order.
  const std::string text =
      " {\n  \"doc\" : { \"b\": [1, {\"}\": \"]\"}], \"a\": \"x\\\"}\" } ,"
      "\"n\":-1.50e+3,\"s\":\"\\u00e9\\n\",\"t\":true, \"z\": null,"
      "\"esc\\u0061ped\": [ ],\"doc\":[\"again\"] } ";
  Result<std::vector<RawMember>> got = ScanObject(text);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  std::vector<std::pair<std::string, std::string>> flat;
  for (const RawMember& m : *got) flat.emplace_back(m.key, std::string(m.value));
  EXPECT_THAT(flat, testing::ElementsAre(
                        testing::Pair("doc", R"({ "b": [1, {"}": "]"}], "a": "x\"}" })"),
                        testing::Pair("n", "-1.50e+3"), testing::Pair("s", R"("\u00e9\n")"),
                        testing::Pair("t", "true"), testing::Pair("z", "null"),
                        testing::Pair("escaped", "[ ]"), testing::Pair("doc", R"(["again"])")));
  // The spans lie inside the text itself.
  EXPECT_GE((*got)[0].value.data(), text.data());
  ASSERT_NE(FindMember(*got, "doc"), nullptr);
  // The search runs from the back, so the second "doc" wins.
  EXPECT_EQ(*FindMember(*got, "doc"), R"(["again"])");
  EXPECT_EQ(FindMember(*got, "missing"), nullptr);
}

TEST(ScanObjectTest, EmptyAndRefused) {
  Result<std::vector<RawMember>> empty = ScanObject(" { } ");
  ASSERT_TRUE(empty.Ok());
  EXPECT_TRUE(empty->empty());
  // "[1]" and "\"{}\"" are valid JSON and fail only for not being objects; the others fail the
  // syntax check before any member is read.
  for (const char* bad : {"[1]", "\"{}\"", "{\"a\":}", "{\"a\":1} {}", ""}) {
    EXPECT_FALSE(ScanObject(bad).Ok()) << bad;
  }
}

TEST(ScanArrayTest, GivesEachElementsExactBytes) {
  // "-0" must come back as written, which shows that elements are cut out as bytes and not read as
  // numbers.
  const std::string text = R"( [ {"a": [1, "]"]} , -0,"x\"]" ,[ ],null ] )";
  Result<std::vector<std::string_view>> got = ScanArray(text);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_THAT(std::vector<std::string>(got->begin(), got->end()),
              testing::ElementsAre(R"({"a": [1, "]"]})", "-0", R"("x\"]")", "[ ]", "null"));
  Result<std::vector<std::string_view>> empty = ScanArray("[]");
  ASSERT_TRUE(empty.Ok());
  EXPECT_TRUE(empty->empty());
  for (const char* bad : {"{}", "[1,]", "[1] []", ""}) {
    EXPECT_FALSE(ScanArray(bad).Ok()) << bad;
  }
}

// Half a surrogate pair is refused unless the caller takes it to judge it itself; taken, the
// spans are still the text's own bytes, and nothing else that is not JSON passes.
// Values of a checked text are scanned again without a second check: they read as they did
// within it, and a span that ends early is refused, never read past its end (the views below
// end inside a longer text, whose rest would complete them).
TEST(ScanCheckedTest, ReadsValuesOfACheckedTextAndStaysWithinThem) {
  const std::string text = R"({"lines": [{"t\u0069tle": "a \"b\"", "n": [1, {"c": "}"}]}, 2], "x": {}})";
  Result<std::vector<RawMember>> top = ScanObject(text);
  ASSERT_TRUE(top.Ok());
  const std::string_view lines = *FindMember(*top, "lines");
  Result<std::vector<std::string_view>> elements = ScanCheckedArray(lines);
  ASSERT_TRUE(elements.Ok());
  ASSERT_EQ(elements->size(), 2u);
  Result<std::vector<RawMember>> line = ScanCheckedObject((*elements)[0]);
  ASSERT_TRUE(line.Ok());
  Result<std::vector<RawMember>> checked_line = ScanObject((*elements)[0]);
  ASSERT_TRUE(checked_line.Ok());
  // Equal sizes are required before the loop indexes both lists.
  ASSERT_EQ(line->size(), checked_line->size());
  for (std::size_t i = 0; i < line->size(); ++i) {
    EXPECT_EQ((*line)[i].key, (*checked_line)[i].key);
    EXPECT_EQ((*line)[i].value, (*checked_line)[i].value);
  }
  EXPECT_EQ((*line)[0].key, "title");
  EXPECT_TRUE(ScanCheckedObject(*FindMember(*top, "x"))->empty());
  // Every proper prefix lacks the outer closing brace and so must be refused, from the empty view
  // up to the text less its last character. The full length is left out because it succeeds.
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(ScanCheckedObject(std::string_view(text).substr(0, n)).Ok()) << n;
  }
  for (std::size_t n = 0; n < lines.size(); ++n) {
    EXPECT_FALSE(ScanCheckedArray(lines.substr(0, n)).Ok()) << n;
  }
}

TEST(LoneSurrogatesTest, TakenOnlyWhenAskedAndOnlyThem) {
  constexpr LoneSurrogates kTaken = LoneSurrogates::kTaken;
  // Member "a" holds two lone halves. Member "b" holds an escaped backslash followed by the plain
  // characters udc00, which is no surrogate escape.
  const std::string text = R"({"a":[{"p":"\udc00 \uD83D"}],"b":"\\udc00"})";
  EXPECT_FALSE(ScanObject(text).Ok());
  EXPECT_FALSE(CheckJson(text, LoneSurrogates::kRefused).Ok());
  EXPECT_TRUE(CheckJson(text, kTaken).Ok());
  Result<std::vector<RawMember>> members = ScanObject(text, kTaken);
  ASSERT_TRUE(members.Ok()) << members.Err().Text();
  ASSERT_EQ(members->size(), 2u);
  // The check runs on a copy with the halves replaced by FFFD, yet the span must show the original
  // bytes. That works because the replacement has the same length.
  EXPECT_EQ(members->at(0).value, R"([{"p":"\udc00 \uD83D"}])");
  // ScanArray checks the span afresh, so kTaken has to be passed again.
  Result<std::vector<std::string_view>> elements = ScanArray(members->at(0).value, kTaken);
  ASSERT_TRUE(elements.Ok()) << elements.Err().Text();
  EXPECT_THAT(std::vector<std::string>(elements->begin(), elements->end()),
              testing::ElementsAre(R"({"p":"\udc00 \uD83D"})"));
  // A pair stays a pair; what is broken otherwise stays refused.
  EXPECT_TRUE(CheckJson(R"({"p":"\ud83d\ude00"})", kTaken).Ok());
  // Taking halves excuses nothing else: three hex digits, an unclosed string, an unknown escape
  // and a missing value are still errors.
  for (const char* bad :
       {R"({"p":"\udc0"})", R"({"p":"\udc00})", R"({"p":"\x"})", R"({"\udc00":})"}) {
    EXPECT_FALSE(CheckJson(bad, kTaken).Ok()) << bad;
  }
}

TEST(CheckJsonShapeTest, TakesWhatStringsHoldAndNothingElse) {
  // The first text passes only on the second attempt, after its halves are replaced in a copy; the
  // other two pass at once.
  for (const std::string& text :
       {std::string(R"({"a":["\udc00","\ud83d x"],"b":"\uDFFF"})"),
        std::string("{\"a\":\"\xff\xfe\",\"\xc3\":1}"), std::string(R"({"ok":[1,{"b":null}]})")}) {
    EXPECT_TRUE(CheckJsonShape(text).Ok()) << text;
  }
  for (const std::string& text :
       {std::string("{\"a\":1,}"), std::string("[\"x\" \xff]"), std::string(R"({"a":"\udc0"})"),
        std::string(R"({"a":"\udc00)"), std::string(R"([1] [2])"), std::string()}) {
    EXPECT_FALSE(CheckJsonShape(text).Ok()) << text;
  }
}

TEST(DropInvalidInJsonStringTest, DropsWhatNamesNoCharacterOnly) {
  struct Case {
    std::string json;
    std::string kept;
  } cases[] = {
      {R"("plain \" \\ \n \u0041")", R"("plain \" \\ \n \u0041")"},
      {"\"a\xff\xfe b\"", R"("a b")"},
      {"\"\xce\xb1\xce\"", "\"\xce\xb1\""},  // a cut character
      {R"("x\udc80y\ud83dz")", R"("xyz")"},
      {R"("\ud83d\ude00\ude00")", R"("\ud83d\ude00")"},
      {R"("\\udc80")", R"("\\udc80")"},  // an escaped backslash, then text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DropInvalidInJsonString(c.json), c.kept) << c.json;
    // What is left must still read as one JSON string.
    EXPECT_TRUE(JsonStringText(c.kept).has_value()) << c.kept;
  }
}

TEST(RepeatedKeyTest, ComparesKeysAsReadWithinEachObject) {
  struct Case {
    std::string text;
    std::optional<std::string> repeated;
  } cases[] = {
      {R"({"total":1,"total":1000})", "total"},
      {R"({"a":1,"\u0061":2})", "a"},
      {R"([{"x":{"k":1}},{"y":[{"k":1,"j":2,"k":3}]}])", "k"},
      {R"({"a":{"k":1},"b":{"k":2},"k":{"a":0}})", std::nullopt},
      {R"({"k":"k","v":["k","k"]})", std::nullopt},
      {R"({"a":1,"a":2)", std::nullopt},  // not JSON
  };
  for (const Case& c : cases) EXPECT_EQ(RepeatedKey(c.text), c.repeated) << c.text;
}

}  // namespace
}  // namespace quarnel::base

namespace quarnel::base {
namespace {

TEST(CheckJson, AgreesWithTheReader) {
  // Only success is compared, not the error texts. "{} x" matters because CheckJson finds trailing
  // data in a step of its own, after its parser has stopped at the end of the value.
  for (const char* text : {" {\"a\":[1,2.5,null,true]} ", "\"x\"", "{} x", "{\"a\":1,}", "", "[1", "\"\xff\""}) {
    EXPECT_EQ(CheckJson(text).Ok(), ParseJson(text).Ok()) << text;
  }
}

}  // namespace
}  // namespace quarnel::base
