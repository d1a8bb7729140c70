/*
 * Feeds hand-built JSON lists to `Parse` and checks what it takes, the exact problem texts, the
 * ids it reports as left out and whether a list was seen at all. Most lists come from the `entry`
 * helper with a freshly made key, so an entry fails only for the flaw a test puts in. The limits
 * are tried with values on or just past them. The last test sends a parsed result through
 * `WriteSiblings` and `ReadSiblings` and expects an equal one back. The tests share no state and
 * can run in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/sibling.h"
#include "peers/testing/peers.h"

namespace quarnel::peers {
namespace {

using testing::NewKey;

// `more` is pasted in after the key, so it must bring its own leading comma. Nothing is escaped:
// the arguments have to be valid inside JSON as they are.
std::string entry(std::string_view id, std::string_view key, std::string_view more = "") {
  return fmt::format(R"({{"id":"{}","publicKey":"{}"{}}})", id, key, more);
}

TEST(SiblingList, NoListLeavesTheSiblingsAsTheyAre) {
  for (const char* raw : {"", "  ", "null", " null "}) {
    ParsedSiblings p = Parse(raw, "self");
    EXPECT_FALSE(p.listed) << raw;
    EXPECT_TRUE(p.problems.empty()) << raw;
  }
  // An empty list differs from no list: it is `listed`, and so tells the caller that there are no
  // siblings now.
  ParsedSiblings empty = Parse("[]", "self");
  EXPECT_TRUE(empty.listed);
  EXPECT_TRUE(empty.siblings.empty());
  ParsedSiblings object = Parse(R"({"id":"a"})", "self");
  EXPECT_FALSE(object.listed);
  EXPECT_EQ(object.problems, std::vector<std::string>{"siblings is not a list"});
}

TEST(SiblingList, EntriesLeftOutAreNamedByTheirIndex) {
  const std::string key = NewKey().public_key;
  // Index 1 is the only entry taken. Its id " b " is trimmed to "b", which makes the plain "b" at
  // index 2 a duplicate.
  std::string list = "[" + entry("self", key) + "," + entry(" b ", key) + ",";
  list += entry("b", key) + "," + R"("text",{"publicKey":")" + key + R"("},)";
  // A 32-byte key is 44 characters in Base64, the last one padding. Cutting it to 43 removes just
  // that padding, and the key is refused.
  list += entry("c", "") + "," + entry("d", key.substr(0, 43)) + ",";
  // An id of 65 bytes is one over the limit, so the problem says there is no id, yet `left_out`
  // still carries it in full. The second "c" checks that a repeated id is reported once.
  list += entry(std::string(65, 'e'), key) + "," + entry("c", "") + "]";
  ParsedSiblings p = Parse(list, "self");
  ASSERT_EQ(p.siblings.size(), 1u);
  EXPECT_EQ(p.siblings[0].id, "b");
  EXPECT_EQ(p.problems,
            (std::vector<std::string>{
                "siblings[0] is left out: it is this bridge",
                "siblings[2] is left out: it is listed twice",
                "siblings[3] is left out: it is not an object",
                "siblings[4] is left out: it has no id",
                "siblings[5] is left out: it has no public key to check it by",
                "siblings[6] is left out: its public key is not an Ed25519 key in base64",
                "siblings[7] is left out: it has no id",
                "siblings[8] is left out: it has no public key to check it by",
            }));
  // The list still names those siblings, once each: not this bridge, nor one taken.
  EXPECT_EQ(p.left_out, (std::vector<std::string>{"c", "d", std::string(65, 'e')}));
}

TEST(SiblingList, TheCapCountsOnlyTakenEntries) {
  const std::string key = NewKey().public_key;
  std::string list = "[" + entry("", key) + "," + entry("x", "bad");
  // The two bad entries hold indexes 0 and 1, so s0 to s7 at 2 to 9 fill the eight places and s8
  // at index 10 is one too many. The entry with an empty id has nothing to add to `left_out`.
  for (int i = 0; i < 9; ++i) list += "," + entry("s" + std::to_string(i), key);
  list += "]";
  ParsedSiblings p = Parse(list, "self");
  EXPECT_EQ(p.siblings.size(), 8u);
  EXPECT_EQ(p.siblings.back().id, "s7");
  ASSERT_EQ(p.problems.size(), 3u);
  EXPECT_EQ(p.problems[2], "siblings[10] is left out: more than 8 siblings are listed");
  EXPECT_EQ(p.left_out, (std::vector<std::string>{"x", "s8"}));
}

TEST(SiblingList, ASecondEntryIsTakenWhenTheFirstWasLeftOut) {
  const std::string key = NewKey().public_key;
  ParsedSiblings p = Parse("[" + entry("a", "nope") + "," + entry("a", key) + "]", "self");
  ASSERT_EQ(p.siblings.size(), 1u);
  EXPECT_EQ(p.siblings[0].public_key, key);
  // The first entry did put "a" among the ids left out, but it is filtered once the second is
  // taken.
  EXPECT_TRUE(p.left_out.empty());
}

TEST(SiblingList, PublicKeysMustBe32BytesOfStandardBase64) {
  const testing::TestKey k = NewKey();
  // The same key in the URL alphabet. A random key may contain neither '+' nor '/'; the text is
  // then unchanged and valid, so it is blanked below and skipped in the loop.
  std::string url = k.public_key;
  for (char& c : url) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  // Encodings of 31, 32 and 33 bytes are all 44 characters long, so only the decoded size can tell
  // these two from a real key.
  const base::Bytes b31(31, 7), b33(33, 7);
  const std::vector<std::string> bad = {
      base::Base64Encode(b31, base::Base64::kStd), base::Base64Encode(b33, base::Base64::kStd),
      k.public_key.substr(0, 43), url == k.public_key ? "" : url};
  for (const std::string& key : bad) {
    if (key.empty()) continue;
    ParsedSiblings p = Parse("[" + entry("a", key) + "]", "self");
    EXPECT_TRUE(p.siblings.empty()) << key;
  }
  ParsedSiblings spaced = Parse("[" + entry("a", " " + k.public_key + " ") + "]", "self");
  ASSERT_EQ(spaced.siblings.size(), 1u);
  EXPECT_EQ(spaced.siblings[0].public_key, k.public_key);
}

TEST(SiblingList, MembersThatAreNotUsableAreEmptyOrAbsent) {
  const std::string key = NewKey().public_key;
  struct Case {
    std::string more;
    std::string name;
    std::optional<std::int64_t> rank;
    std::optional<int> port;
  };
  // In order: all usable with a name to trim; a name one byte over 200 with a null rank, which
  // gives 0; values of the wrong type or below the range; a fraction and a port one above the
  // range; a port given as text. The entry itself is taken each time.
  const std::vector<Case> cases = {
      {R"(,"name":" Till 1 ","rank":2,"peerPort":47614)", "Till 1", 2, 47614},
      {R"(,"name":")" + std::string(201, 'n') + R"(","rank":null,"peerPort":null)", "", 0, {}},
      {R"(,"name":7,"rank":-1,"peerPort":0)", "", {}, {}},
      {R"(,"rank":1.5,"peerPort":65536)", "", {}, {}},
      {R"(,"rank":0,"peerPort":"47613")", "", 0, {}},
  };
  for (const Case& c : cases) {
    ParsedSiblings p = Parse("[" + entry("a", key, c.more) + "]", "self");
    ASSERT_EQ(p.siblings.size(), 1u) << c.more;
    EXPECT_EQ(p.siblings[0].name, c.name) << c.more;
    EXPECT_EQ(p.siblings[0].rank, c.rank) << c.more;
    EXPECT_EQ(p.siblings[0].peer_port, c.port) << c.more;
  }
}

TEST(SiblingList, OnlyPrivateIPv4AddressesAreKeptAndAtMostEight) {
  const std::string key = NewKey().public_key;
  // Dropped are a public address, an IPv6 one, a number, and a mapped form whose IPv4 part is
  // private. The two kept stay in list order.
  ParsedSiblings mixed = Parse(
      "[" + entry("a", key, R"(,"addresses":["10.1.2.3","8.8.8.8","fe80::1",4,"::ffff:10.0.0.1","192.168.1.10"])") + "]",
      "self");
  EXPECT_EQ(mixed.siblings.at(0).addresses,
            (std::vector<std::string>{"10.1.2.3", "192.168.1.10"}));
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += fmt::format("{}\"10.0.0.{}\"", i ? "," : "", i + 1);
  ParsedSiblings many = Parse("[" + entry("a", key, R"(,"addresses":[)" + ten + "]") + "]", "self");
  EXPECT_EQ(many.siblings.at(0).addresses.size(), 8u);
  EXPECT_EQ(many.siblings.at(0).addresses.back(), "10.0.0.8");
}

TEST(SiblingList, PrintersThatBreakARuleAreSkippedAndTheListEndsAt64) {
  const std::string key = NewKey().public_key;
  // The first printer has no id and the second a transport one byte over 32. Both are skipped, so
  // "s" comes first and leaves 63 places, filled by t0 to t62.
  std::string printers = R"({"name":"no id"},{"id":"p","transport":")" + std::string(33, 't') +
                         R"("},{"id":"s","transport":"serial","serial":{"baud": 9600}})";
  for (int i = 0; i < 70; ++i) printers += fmt::format(R"(,{{"id":"t{}","transport":"tcp"}})", i);
  ParsedSiblings p = Parse("[" + entry("a", key, R"(,"printers":[)" + printers + "]") + "]", "self");
  const std::vector<Printer>& got = p.siblings.at(0).printers;
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[0].id, "s");
  // The space after the colon survives only because the text is sliced from the source and not
  // written anew.
  EXPECT_EQ(got[0].serial, R"({"baud": 9600})");
  EXPECT_EQ(got.back().id, "t62");
}

TEST(SiblingList, TheKeptFormReadsBackAsWritten) {
  const std::string key = NewKey().public_key;
  ParsedSiblings p = Parse(
      "[" + entry("a", key, R"(,"name":"A <1>","role":"till","rank":3,"addresses":["10.0.0.2"],"peerPort":47614,"printers":[{"id":"p1","name":"Kitchen","transport":"tcp","address":"10.0.0.9:9100","serial":{"baud":9600}}])") +
          "," + entry("b", key) + "]",
      "self");
  const std::string kept = WriteSiblings(p.siblings);
  // "b" was listed without a rank, so it must be written as null and read back as absent; a 0
  // would break the comparison below.
  EXPECT_NE(kept.find(R"("rank":null,"publicKey")"), std::string::npos) << kept;
  auto read = ReadSiblings(kept);
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(*read, p.siblings);
  // The kept form is strict where `Parse` is lenient: an id that is a number fails the read.
  EXPECT_FALSE(ReadSiblings(R"([{"id":5}])").Ok());
  EXPECT_FALSE(ReadSiblings("{}").Ok());
}

}  // namespace
}  // namespace quarnel::peers
