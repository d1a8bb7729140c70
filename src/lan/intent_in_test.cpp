/*
 * Tests the reading of one intent from a page at three depths: the rule for its key, the scan of
 * its payload, and readIntent, which gives either the intent or a code and a message. The tables
 * pair an input with what is expected of it, and a failure prints the input. Their JSON is written
 * out as text rather than built with a JSON library, so that repeated keys, odd spacing and half
 * surrogate pairs reach the code as they stand. The tests share no changing state, so their order
 * does not matter.
 */
#include "lan/internal/intent_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarnel::lan {
namespace {

// The printer ids readIntent may accept in "offlinePrinted". An id that is well formed but not in
// this set gets a refusal of its own, which names it.
const std::set<std::string, std::less<>> kPrintable = {"p-own", "p-sibling"};

// `n` counts copies, not bytes; zero or less gives an empty text.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// White space is refused at either end but taken inside, while an ASCII control character is
// refused wherever it stands. U+0085 is put between two letters so that the rule for the ends does
// not come into it.
TEST(GoodKey, CharactersNotBytesAndNoControls) {
  // Each α is two bytes in UTF-8, so a limit counted in bytes would refuse this key, and one
  // counted in characters just lets it pass.
  const std::string greek200 = Repeat("α", 200);
  struct Case {
    std::string key;
    bool good;
  } cases[] = {
      {"k-1", true},
      {greek200, true},  // 400 bytes
      {Repeat("a", 200), true},
      {Repeat("a", 201), false},
      {"", false},
      {" k", false},
      {"k ", false},
      {"k\u00a0", false},  // white space beyond ASCII
      {"a\tb", false},
      {"a\x7f", false},
      {"a\x1f", false},
      {"a\xc3", false},  // cut UTF-8
      {"a b", true},
      {"a\u0085b", true},  // inside, a character above U+007F is allowed
  };
  for (const Case& c : cases) EXPECT_EQ(GoodPageKey(c.key), c.good) << c.key;
}

TEST(PhpReadable, SurrogatesDepthUtf8AndRepeatedKeys) {
  // Must match the text in PhpReadable letter for letter; the doubled backslash is a single one in
  // the message.
  const std::string half = "holds half a surrogate pair (a \\u escape PHP cannot read)";
  struct Case {
    std::string payload;
    std::string reason;
  } cases[] = {
      {R"({"a":"\ud83d\ude00"})", ""},
      {R"({"a":"\uDC00"})", half},
      {R"({"a":"\ud83d"})", half},
      {R"({"a":"\ud83dx\ude00"})", half},
      {R"({"a":"\ud83d\u0041"})", half},
      {R"({"a":"\\ud83d"})", ""},  // an escaped backslash, then plain text
      {R"({"a":"[[[[\"{"})", ""},  // brackets inside strings do not nest
      {Repeat("[", 500) + Repeat("]", 500), ""},
      {Repeat("[", 501) + Repeat("]", 501), "nests deeper than 500"},
      {"{\"a\":\"\xff\"}", "is not valid UTF-8"},
      // The server's reader takes the last of a repeated key, another reader the first.
      {R"({"total":1,"total":1000})", "holds the key \"total\" twice in one object"},
      {R"({"lines":[{"a":1},{"b":{"x":1,"y":2,"\u0078":3}}]})",
       "holds the key \"x\" twice in one object"},
      {R"({"a":{"k":1},"b":{"k":2},"k":[{"k":3}]})", ""},  // one key in several objects
      {R"({"total":"total","t":{"total":1}})", ""},
  };
  // Called directly and not through CheckPayload, which would refuse the bracket cases for being
  // lists before their depth was counted.
  for (const Case& c : cases) EXPECT_EQ(PhpReadable(c.payload), c.reason) << c.payload;
}

// Many inputs have more than one fault, and the message expected is that of the check that runs
// first. The order.void with both orderId and afterIntent also lacks a payload, yet is refused for
// naming its order twice. Moving a check in readIntent can therefore fail a case whose own rule
// has not changed.
TEST(ReadIntent, ChecksInOrderWithTheirMessages) {
  // Members without braces or a key, for the cases to wrap. They hold what an order.place needs,
  // so that "offlinePrinted" alone decides those cases.
  const std::string place =
      R"("kind":"order.place","payload":{},"deviceClock":"2024-05-01T09:30:00Z")";
  // The 8 bytes are the wrapping: {"a":" takes 6 and "} takes 2. The case that is too large puts
  // one more x before the pad, which makes 32,769 bytes.
  const std::string pad(32768 - 8, 'x');
  const std::string payload_32k = "{\"a\":\"" + pad + "\"}";  // 32,768 bytes
  // Stops the test if the wrapping and the pad no longer add up, since the case at the limit would
  // then prove nothing.
  ASSERT_EQ(payload_32k.size(), 32768u);
  // Sizes sit just past their limits. An orderId is counted in bytes, unlike a key: 101 ω are 202
  // bytes and too long, while 100 ω are 200 and pass, so that case goes on to fail on its
  // afterIntent. A printer id of 65 bytes exceeds 64, and 16 repeats plus one make 17 printers
  // against 16.
  struct Case {
    std::string raw;
    std::string code;  // empty: read
    // Compared in full, so a change of wording in readIntent or CheckPayload has to be made here
    // too.
    std::string message;
  } cases[] = {
      {R"([1])", "invalid_intents",
       "intents[3] must be an object {idempotencyKey, kind, orderId? | afterIntent?, payload, "
       "deviceClock?}"},
      {R"({"idempotencyKey":7})", "invalid_intents",
       "intents[3] must be an object {idempotencyKey, kind, orderId? | afterIntent?, payload, "
       "deviceClock?}"},
      {R"({"kind":"order.place"})", "invalid_intents",
       "intents[3].idempotencyKey is missing: without it an intent cannot be told from its second "
       "sending"},
      {R"({"idempotencyKey":"  ","kind":"x"})", "invalid_intents",
       "intents[3].idempotencyKey is missing: without it an intent cannot be told from its second "
       "sending"},
      {R"({"idempotencyKey":"a\tb"})", "invalid_intents",
       "intents[3].idempotencyKey must be at most 200 characters, without control characters"},
      {R"({"idempotencyKey":")" + Repeat("k", 201) + "\"}", "invalid_intents",
       "intents[3].idempotencyKey must be at most 200 characters, without control characters"},
      {R"({"idempotencyKey":"receipt:1","kind":"order.place"})", "invalid_intents",
       "intents[3].idempotencyKey must not start with \"receipt:\": those are the receipts this "
       "bridge issues"},
      {R"({"idempotencyKey":"k","kind":"payment.taken"})", "not_offline_capable",
       "intents[3]: a card payment cannot be taken while the API is out of reach"},
      {R"({"idempotencyKey":"k","kind":"order.eat"})", "invalid_intents",
       "intents[3].kind must be one of order.place, order.step, order.void, cash.collected"},
      {R"({"idempotencyKey":"k","kind":"order.step","orderId":")" + Repeat("ω", 101) + "\"}",
       "invalid_intents", "intents[3].orderId is too long"},
      {R"({"idempotencyKey":"k","kind":"order.step","orderId":")" + Repeat("ω", 100) +
           R"(","afterIntent":")" + Repeat("a", 201) + "\"}",
       "invalid_intents", "intents[3].afterIntent is too long"},
      {R"({"idempotencyKey":"k","kind":"order.place","orderId":"o-1"})", "invalid_intents",
       "intents[3]: an order.place creates the order it is about, and names none"},
      {R"({"idempotencyKey":"k","kind":"order.step"})", "invalid_intents",
       "intents[3]: an intent of kind order.step names its order in orderId, or the order.place "
       "that made it in afterIntent"},
      {R"({"idempotencyKey":"k","kind":"order.void","orderId":"o","afterIntent":"a"})",
       "invalid_intents",
       "intents[3] names its order with orderId or with afterIntent, never both"},
      {R"({"idempotencyKey":"k","kind":"order.void","orderId":"o"})", "invalid_intents",
       "intents[3].payload must be an object: the body the API would have taken for this action"},
      {R"({"idempotencyKey":"k","kind":"order.void","orderId":"o","payload":[{}]})",
       "invalid_intents",
       "intents[3].payload must be an object: the body the API would have taken for this action"},
      {R"({"idempotencyKey":"k","kind":"order.void","orderId":"o","payload":"{}"})",
       "invalid_intents",
       "intents[3].payload must be an object: the body the API would have taken for this action"},
      {R"({"idempotencyKey":"k","kind":"order.void","orderId":"o","payload":)" + payload_32k + "}",
       "", ""},
      {R"({"idempotencyKey":"k","kind":"order.void","orderId":"o","payload":{"a":"x)" + pad +
           "\"}}",
       "invalid_intents", "intents[3].payload is larger than 32 KB"},
      {R"({"idempotencyKey":"k","kind":"order.void","orderId":"o","payload":)" +
           Repeat("{\"a\":", 501) + "1" + Repeat("}", 501) + "}",
       "invalid_intents", "intents[3].payload nests deeper than 500"},
      {R"({"idempotencyKey":"k","kind":"order.void","orderId":"o","payload":{"total":1,)"
       R"("total":1000}})",
       "invalid_intents", "intents[3].payload holds the key \"total\" twice in one object"},
      {R"({"idempotencyKey":"k","kind":"order.place","payload":{},"deviceClock":""})",
       "invalid_intents", "intents[3].deviceClock must be an RFC 3339 time"},
      {R"({"idempotencyKey":"k","kind":"order.place","payload":{}})", "invalid_intents",
       "intents[3].deviceClock is needed on an order.place: the time the order was taken on the "
       "device"},
      {R"({"idempotencyKey":"k","kind":"order.place","payload":{},"deviceClock":null})",
       "invalid_intents",
       "intents[3].deviceClock is needed on an order.place: the time the order was taken on the "
       "device"},
      {R"({"idempotencyKey":"k",)" + place + R"(,"offlinePrinted":["p-own",""]})",
       "invalid_intents",
       "intents[3].offlinePrinted must be a list of printer ids, on an order.place only"},
      {R"({"idempotencyKey":"k",)" + place + R"(,"offlinePrinted":[")" + Repeat("p", 65) + "\"]}",
       "invalid_intents",
       "intents[3].offlinePrinted must be a list of printer ids, on an order.place only"},
      {R"({"idempotencyKey":"k",)" + place + R"(,"offlinePrinted":[)" + Repeat(R"("p-own",)", 16) +
           R"("p-own"]})",
       "invalid_intents",
       "intents[3].offlinePrinted must be a list of printer ids, on an order.place only"},
      {R"({"idempotencyKey":"k","kind":"order.step","orderId":"o","payload":{},)"
       R"("offlinePrinted":["p-own"]})",
       "invalid_intents",
       "intents[3].offlinePrinted must be a list of printer ids, on an order.place only"},
      {R"({"idempotencyKey":"k",)" + place + R"(,"offlinePrinted":"p-own"})", "invalid_intents",
       "intents[3].offlinePrinted must be a list of printer ids, on an order.place only"},
      {R"({"idempotencyKey":"k",)" + place + R"(,"offlinePrinted":["p-own","p-\"far\""]})",
       "invalid_intents",
       "intents[3].offlinePrinted names \"p-\\\"far\\\"\", which is not one of this shop's bridge "
       "printers"},
      {R"({"idempotencyKey":"k",)" + place + R"(,"offlinePrinted":[]})", "", ""},
      {R"({"idempotencyKey":"k",)" + place + R"(,"offlinePrinted":null})", "", ""},
      {R"({"idempotencyKey":"k","kind":"cash.collected","afterIntent":"a","payload":{},)"
       R"("deviceClock":"2024-05-01T11:30:00.250+02:00"})",
       "", ""},
  };
  for (const Case& c : cases) {
    // The second argument is only the name the messages begin with; no list of four intents is
    // needed to get "intents[3]".
    const IntentRead read = readIntent(c.raw, "intents[3]", kPrintable);
    // Cut to 200 bytes because some inputs carry a payload of 32 KB.
    EXPECT_EQ(read.code, c.code) << c.raw.substr(0, 200);
    EXPECT_EQ(read.message, c.message) << c.raw.substr(0, 200);
  }
}

// Spaces around the texts and the payload go, but those inside the payload stay, as do its key
// order and its bare "&<>", which are escaped only when the intent is written out. The member
// "extra" is not refused.
TEST(ReadIntent, TakesTrimmedTextsAndTheRawPayload) {
  const IntentRead read = readIntent(
      R"({"idempotencyKey":" k-1 ","kind":" order.place ","payload":  {"b": 1,  "a":"&<>"} ,)"
      R"("deviceClock":" 2024-05-01T09:30:00.5Z ","offlinePrinted":["p-sibling","p-own"],)"
      R"("extra":[1,2]})",
      "intents[0]", kPrintable);
  // An empty code means the intent was read; without that, the comparisons below would only add
  // noise.
  ASSERT_EQ(read.code, "") << read.message;
  EXPECT_EQ(read.intent.key, "k-1");
  EXPECT_EQ(read.intent.kind, "order.place");
  EXPECT_EQ(std::string(read.intent.payload.begin(), read.intent.payload.end()),
            R"({"b": 1,  "a":"&<>"})");
  // The clock is kept as the text that was sent, so ".5" is not padded to milliseconds.
  EXPECT_EQ(read.intent.device_clock, "2024-05-01T09:30:00.5Z");
  // The printers keep the order they were sent in, which is the reverse of their order in the set.
  EXPECT_THAT(read.intent.offline_printed, ::testing::ElementsAre("p-sibling", "p-own"));
}

// The form alone is not enough: 30 February and hour 24 are refused too. An offset needs its
// colon, and "T" and "Z" must be capitals. The last clock has 20 characters before its 50 digits
// and one after, 71 in all, where kMostClock is 64.
TEST(ReadIntent, DeviceClockIsStrictRfc3339) {
  struct Case {
    std::string clock;
    bool good;
  } cases[] = {
      {"2024-05-01T09:30:00Z", true},
      {"2024-05-01T09:30:00.123456789Z", true},
      {"2024-05-01T09:30:00-05:30", true},
      {"2024-05-01t09:30:00z", false},
      {"2024-05-01 09:30:00Z", false},
      {"2024-05-01T09:30:00", false},
      {"2024-02-30T09:30:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T09:30:00+0200", false},
      {"1714555800", false},
      {"2024-05-01T09:30:00." + std::string(50, '1') + "Z", false},  // 71 characters
  };
  for (const Case& c : cases) {
    // Everything but the clock is acceptable here, so the clock decides the result.
    const IntentRead read = readIntent(R"({"idempotencyKey":"k","kind":"order.place","payload":{},)"
                                       R"("deviceClock":")" +
                                           c.clock + "\"}",
                                       "intents[0]", kPrintable);
    EXPECT_EQ(read.code.empty(), c.good) << c.clock << ": " << read.message;
  }
}

}  // namespace
}  // namespace quarnel::lan
