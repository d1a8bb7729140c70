/*
 * Checks the readers of a receipt request from the smallest up: whole numbers, keys, one line,
 * then a whole body and its key alone. The helpers `line` and `body` build JSON that reads well
 * unless a case changes it, and kDefaults is the list of allowed rates. refusalOf turns an outcome
 * into one string, so a table row compares status, code and message together. Reading stops at the
 * first fault, so a row also shows that no earlier check refused its input.
 */
#include "fiscal/internal/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fiscal/internal/reading.h"
#include "fiscal/money.h"
#include "fiscal/refusal.h"

namespace quarnel::fiscal {
namespace {

// Holds 2400 and 1300, which the cases use, but not 0, which the refusal of line(100, 0) depends
// on.
const std::vector<std::int64_t> kDefaults(kDefaultRates.begin(), kDefaultRates.end());

// The refusal of a failed read as "status code: message"; "ok" for a success.
template <typename T>
std::string refusalOf(const base::Result<T>& r) {
  if (r.Ok()) return "ok";
  const Refusal* refusal = base::As<Refusal>(r.Err());
  // An error without a Refusal payload gets a text of its own, so the comparison fails with a
  // readable message and no null pointer is followed.
  if (refusal == nullptr) return "not a refusal: " + r.Err().Text();
  return std::to_string(refusal->status) + " " + refusal->code + ": " + refusal->message;
}

TEST(WholeTest, OnlyTheJSONTextOfAWholeNumber) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> want;
  };
  // Both sides of the length limit are here. The sign counts towards the 16 characters, the blanks
  // around " 42 " do not, and 17 digits are refused for their length although they would fit in 64
  // bits.
  for (const Case& c : std::vector<Case>{
           {"0", 0},
           {"-0", 0},
           {" 42 ", 42},
           {"-17", -17},
           {"1234567890123456", 1234567890123456},  // 16 characters
           {"-123456789012345", -123456789012345},  // 16 with the sign
           {"12345678901234567", std::nullopt},     // 17
           {"9223372036854775808", std::nullopt},   // 2^63
           {"2.0", std::nullopt},
           {"1e3", std::nullopt},
           {"\"5\"", std::nullopt},
           {"+5", std::nullopt},
           {"-", std::nullopt},
           {"true", std::nullopt},
           {"null", std::nullopt},
           {"", std::nullopt},
       }) {
    // Two empty optionals compare equal, so refused texts need no branch of their own; the
    // streamed text names the failing row.
    EXPECT_EQ(whole(c.json), c.want) << c.json;
  }
}

TEST(GoodKeyTest, Table) {
  // The limit is inclusive: three characters pass a limit of 3.
  EXPECT_TRUE(goodKey("k-1", 3));
  // Six Greek letters take 12 bytes in UTF-8, so a count of bytes would refuse this key.
  EXPECT_TRUE(goodKey("κλειδί", 6));  // characters, not bytes
  EXPECT_FALSE(goodKey("κλειδί", 5));
  EXPECT_FALSE(goodKey("", 10));
  EXPECT_FALSE(goodKey(" k", 10));
  EXPECT_FALSE(goodKey("k ", 10));
  // The no-break space is two bytes, C2 A0. goodKey has to step back from the second to the first
  // before it can decode the character and see white space.
  EXPECT_FALSE(goodKey("k\u00a0", 10));
  // The tab stands in the middle, so it is the check for control characters that refuses it, not
  // the one for white space at the ends.
  EXPECT_FALSE(goodKey("a\tb", 10));
  EXPECT_FALSE(goodKey("a\x7f", 10));
  // A lone FF byte is not valid UTF-8, which printable() tests first.
  EXPECT_FALSE(goodKey("a\xff", 10));
  EXPECT_TRUE(goodKey("a b", 10));
}

// A line's JSON with `extra` members after the usual ones.
std::string line(std::int64_t gross, std::int64_t rate, std::string extra = "") {
  // `extra` goes in right before the closing brace, so it has to bring its own leading comma, as
  // in ,"vat":20.
  return R"({"title":"Coffee","quantity":2,"gross":)" + std::to_string(gross) + R"(,"vatRate":)" +
         std::to_string(rate) + R"(,"kind":"goods")" + extra + "}";
}

TEST(ReadLineTest, ComputesNetAndVAT) {
  base::Result<Line> got = readLine(line(1240, 2400), "lines[0]", kDefaults);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  // 1240 × 2400 / 12400 = 240 VAT, which leaves 1000 net. The quantity of 2 does not double
  // anything.
  EXPECT_EQ(*got, (Line{"Coffee", 2, 1240, 2400, "goods", 1000, 240}));
  // Several edges at once: the JSON escape \n is decoded and then trimmed off the title, -0 reads
  // as 0, a net of 0 matches the computed one, and a null vat counts as not given.
  got = readLine(R"({"title":" A & B\n","quantity":1,"gross":-0,"vatRate":1300,"kind":"levy",
                     "net":0,"vat":null})",
                 "lines[3]", kDefaults);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_EQ(*got, (Line{"A & B", 1, 0, 1300, "levy", 0, 0}));
}

TEST(ReadLineTest, Refusals) {
  // One character above the limit of 300.
  const std::string long_title(301, 'x');
  struct Case {
    std::string json;
    std::string want;
  };
  // The rows follow the order of the checks in lineOf, and many objects end at the member under
  // test: the quantity of 0 is refused before the absent gross can matter. A check moved in lineOf
  // can therefore change which message a row gets.
  for (const Case& c : std::vector<Case>{
           {"[]",
            "422 invalid_receipt: lines[0] must be {title, quantity, gross, vatRate, kind, "
            "net?, vat?}"},
           {R"({"title":5})",
            "422 invalid_receipt: lines[0] must be {title, quantity, gross, "
            "vatRate, kind, net?, vat?}"},
           {R"({"kind":1,"title":"a"})",
            "422 invalid_receipt: lines[0] must be {title, "
            "quantity, gross, vatRate, kind, net?, vat?}"},
           {R"({"quantity":1})",
            "422 invalid_receipt: lines[0].title must be the line's text as "
            "printed"},
           {R"({"title":" \t "})",
            "422 invalid_receipt: lines[0].title must be the line's text "
            "as printed, not empty"},
           {R"({"title":")" + long_title + R"("})",
            "422 receipt_too_large: lines[0].title is longer than 300 characters"},
           {R"({"title":"a\nb"})",
            "422 invalid_receipt: lines[0].title holds a control "
            "character"},
           {R"({"title":"a","quantity":2.0})",
            "422 invalid_receipt: lines[0].quantity must be a "
            "whole number from 1"},
           {R"({"title":"a","quantity":0})",
            "422 invalid_receipt: lines[0].quantity must be a "
            "whole number from 1"},
           {R"({"title":"a","quantity":10000})",
            "422 receipt_too_large: lines[0].quantity is "
            "more than 9999"},
           {R"({"title":"a","quantity":1,"gross":"5"})",
            "422 invalid_receipt: lines[0].gross must be the line's amount in cents, a whole "
            "number from 0"},
           {R"({"title":"a","quantity":1,"gross":1e3})",
            "422 invalid_receipt: lines[0].gross must be the line's amount in cents, a whole "
            "number from 0"},
           {R"({"title":"a","quantity":1,"gross":-1})",
            "422 invalid_receipt: lines[0].gross must be the line's amount in cents, a whole "
            "number from 0"},
           {R"({"title":"a","quantity":1,"gross":100000001})",
            "422 receipt_too_large: lines[0].gross is more than 100000000 cents"},
           {line(100, 2300),
            "422 invalid_receipt: lines[0].vatRate must be a VAT rate in basis "
            "points (2400, 1300, 600, 1700, 900, 400)"},
           {line(100, 0),
            "422 rate_not_allowed: lines[0] is at 0.00 %, which receipts are not "
            "issued offline at"},
           {R"({"title":"a","quantity":1,"gross":1,"vatRate":2400,"kind":"food"})",
            "422 invalid_receipt: lines[0].kind must be goods, service or levy"},
           {R"({"title":"a","quantity":1,"gross":1,"vatRate":2400})",
            "422 invalid_receipt: lines[0].kind must be goods, service or levy"},
           {line(100, 2400, R"(,"vat":20)"),
            "422 invalid_receipt: lines[0].vat is not the VAT within 100 cents at 24.00 % (19), "
            "rounded per line"},
           {line(100, 2400, R"(,"net":80)"),
            "422 invalid_receipt: lines[0].net is not its gross less its VAT (81)"},
           {line(100, 2400, R"(,"net":81,"vat":19)"), "ok"},
       }) {
    // The full message is compared, so a change of wording in a refusal has to be made here as
    // well.
    EXPECT_EQ(refusalOf(readLine(c.json, "lines[0]", kDefaults)), c.want) << c.json;
  }
}

// A request body with the given members replacing the usual ones (an empty value leaves one
// out).
std::string body(std::map<std::string, std::string> over = {}) {
  // The values are raw JSON, so a string carries its own quotes. The two lines of 100 and the
  // payment of 200 belong together: a case that changes one must change the other to read "ok".
  std::map<std::string, std::string> m = {
      {"key", R"("page-1")"},
      {"orderId", R"("5E0C6F7A-1B2C-4D3E-8F90-A1B2C3D4E5F6")"},
      {"lines", "[" + line(100, 2400) + "," + line(100, 2400) + "]"},
      {"payments", R"([{"method":"cash","amount":200}])"},
  };
  for (auto& [k, v] : over) m[k] = v;
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // An empty C++ string drops the member, whereas R"("")" keeps it with an empty JSON string;
    // the order cases use both.
    if (v.empty()) continue;
    // More than the opening brace means that a member has been written, so a comma is due.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

TEST(ReadRequestTest, ReadsTheWholeRequest) {
  // Gives all the optional members and splits the cash in two, 120 + 80 = 200. The totals are the
  // sums of two lines of 81 net and 19 VAT.
  base::Result<Request> got = readRequest(
      body({{"totals", R"({"net":162,"vat":38,"gross":200})"},
            {"payments", R"([{"method":"cash","amount":120},{"method":"cash","amount":80}])"},
            {"issuedAt", R"(" 2026-12-31T23:30:00.125Z ")"}}),
      kDefaults, 155);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_EQ(got->key, "page-1");
  // The body gives this id in capitals.
  EXPECT_EQ(got->order_id, "5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6");
  EXPECT_EQ(got->order_key, "");
  EXPECT_EQ(got->totals, (Totals{162, 38, 200}));
  EXPECT_EQ(got->payments, (std::vector<Payment>{{"cash", 120}, {"cash", 80}}));
  // The blanks around the time are gone, while its fraction and its zone stay as the page wrote
  // them.
  EXPECT_EQ(got->issued_at, "2026-12-31T23:30:00.125Z");
  ASSERT_EQ(got->lines.size(), 2u);
}

TEST(ReadRequestTest, RefusalsInTheirOrder) {
  // Well-formed lines of 1 cent each, one more than the limit, so that their number is the only
  // fault.
  const std::string lines201 = [] {
    std::string s = "[";
    for (int i = 0; i < 201; ++i) s += (i ? "," : "") + line(1, 2400);
    return s + "]";
  }();
  const std::string payments21 = [] {
    std::string s = "[";
    // The std::string is needed because two character pointers cannot be added; `line` above
    // returns a string already.
    for (int i = 0; i < 21; ++i) s += std::string(i ? "," : "") + R"({"method":"cash","amount":1})";
    return s + "]";
  }();
  // One character above the limit of 155 that the cases pass in.
  const std::string key156(156, 'k');
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string bad_body =
      "422 invalid_receipt: the body must be {key, orderKey | orderId, lines, payments, totals?, "
      "issuedAt?}";
  const std::string bad_order =
      "422 invalid_order: a receipt names its order by orderId (the API's) or by orderKey (the "
      "order.place a page took offline): one of them";
  // The rows go through the checks in the order they run: body, key, order, lines, totals,
  // payments, time. The usual body already has an orderId, so a row that adds an orderKey names
  // two orders, and one that tests the orderKey must drop the orderId.
  for (
      const Case& c : std::vector<Case>{
          {"[]", bad_body},
          {"  ", bad_body},
          {"{", bad_body},
          {body({{"key", "1"}}), bad_body},
          {body({{"lines", "{}"}}), bad_body},
          {body({{"issuedAt", "5"}}), bad_body},
          {body({{"key", ""}}),
           "422 invalid_key: key must be the page's own key for this "
           "receipt, at most 155 characters"},
          {body({{"key", "\"" + key156 + "\""}}),
           "422 invalid_key: key must be the page's own key for this receipt, at most 155 "
           "characters"},
          {body({{"orderKey", R"("k")"}}), bad_order},
          {body({{"orderId", ""}}), bad_order},
          {body({{"orderId", R"("")"}, {"orderKey", R"("")"}}), bad_order},
          {body({{"orderId", R"("not-a-uuid")"}}),
           "422 invalid_order: orderId must be the API's id of the order"},
          {body({{"orderId", ""}, {"orderKey", R"("receipt:x")"}}),
           "422 invalid_order: orderKey must be the key of the order.place a page took offline"},
          {body({{"orderId", ""}, {"orderKey", R"(" k")"}}),
           "422 invalid_order: orderKey must be the key of the order.place a page took offline"},
          {body({{"lines", "[]"}}),
           "422 invalid_receipt: lines must hold the receipt's lines, at least one"},
          {body({{"lines", ""}}),
           "422 invalid_receipt: lines must hold the receipt's lines, at least one"},
          {body({{"lines", lines201}}), "422 receipt_too_large: a receipt has at most 200 lines"},
          {body({{"lines", "[" + line(1, 2400) + ",5]"}}),
           "422 invalid_receipt: lines[1] must be {title, quantity, gross, vatRate, kind, net?, "
           "vat?}"},
          {body({{"totals", "[]"}}),
           "422 invalid_receipt: totals must be {net, vat, gross} in "
           "cents"},
          {body({{"totals", R"({"net":161,"vat":39,"gross":200})"}}),
           "422 invalid_receipt: totals must be the sums of the lines: net 162, vat 38, gross "
           "200"},
          {body({{"totals", "null"}}), "ok"},
          {body({{"lines", "[" + line(0, 2400) + "]"}}),
           "422 invalid_receipt: a receipt states at least one cent"},
          {body({{"payments", "[]"}}),
           R"(422 invalid_receipt: payments must be the receipt's cash: [{method: "cash", amount}])"},
          {body({{"payments", payments21}}),
           "422 receipt_too_large: a receipt has at most 20 payments"},
          {body({{"payments", R"([{"amount":200}])"}}),
           R"(422 invalid_receipt: payments[0] must be {method: "cash", amount})"},
          {body({{"payments",
                  R"([{"method":"cash","amount":100},{"method":"card","amount":100}])"}}),
           "422 not_cash: payments[1] is not cash: only a cash receipt is issued offline"},
          {body({{"payments", R"([{"method":"cash","amount":300}])"}}),
           "422 invalid_receipt: payments[0].amount must be cents, from 1"},
          {body({{"payments", R"([{"method":"cash","amount":0}])"}}),
           "422 invalid_receipt: payments[0].amount must be cents, from 1"},
          {body({{"payments", R"([{"method":"cash","amount":150}])"}}),
           "422 invalid_receipt: the cash (150) must be the receipt's gross (200)"},
          {body({{"issuedAt", R"("yesterday")"}}),
           "422 invalid_receipt: issuedAt must be an RFC 3339 time: the page's clock when it "
           "asked"},
          {body({{"issuedAt", R"("  ")"}}), "ok"},
      }) {
    // The sum of payments21 is 21 against a gross of 200, yet its row expects the refusal for the
    // count, which comes first.
    EXPECT_EQ(refusalOf(readRequest(c.body, kDefaults, 155)), c.want) << c.body;
  }
}

TEST(ReadRequestTest, KeyAlone) {
  // Asking for the key alone still checks the types of the other members, so a `lines` that is no
  // list refuses the body.
  EXPECT_EQ(refusalOf(readKey(R"({"key":"k","lines":5})", 10)),
            "422 invalid_receipt: the body must be {key, orderKey | orderId, lines, payments, "
            "totals?, issuedAt?}");
  // The element 1 is no line, yet the key is read, as elements are left alone here. The blanks
  // around the object do no harm.
  base::Result<std::string> key = readKey(R"( {"key":"k","lines":[1]} )", 10);
  ASSERT_TRUE(key.Ok());
  EXPECT_EQ(*key, "k");
}

}  // namespace
}  // namespace quarnel::fiscal
