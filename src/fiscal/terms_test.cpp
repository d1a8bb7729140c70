/*
 * Checks the reading of the server's terms from raw JSON: none given, usable ones, and one refusal
 * after another with its exact message. The cases start from the shared TermsObject, which is
 * usable as it stands, and change one thing, so the message shows which check refused it. Usable
 * terms are also written and read back, which ties writeTerms and decodeTerms to the same members.
 * The last test breaks the JSON inside the secret to see what the message lets out.
 */
#include "fiscal/internal/terms.h"

#include <gtest/gtest.h>

#include "fiscal/testing/fiscal.h"

namespace quarnel::fiscal {
namespace {

using testing::Json;
using testing::TermsObject;

// The terms with one change made by `change`.
std::string changed(const std::function<void(boost::json::object&)>& change) {
  // A new object at each call, so a change made for one test cannot reach another.
  boost::json::object o = TermsObject();
  change(o);
  return Json(o);
}

// Absent, blank and null terms must leave both fields empty; a problem here would report a fault
// where the server merely offered nothing.
TEST(ReadTermsTest, AbsentTermsAreNoProblem) {
  for (const char* raw : {"", "  ", "null", " null\n"}) {
    ReadTerms got = readTerms(raw);
    EXPECT_FALSE(got.offered.has_value()) << raw;
    EXPECT_EQ(got.problem, "") << raw;
  }
}

// Sits on the edges of the rules: the largest branch, a block with no number left, a block id in
// capitals, a series with Greek letters and a member the reader does not know.
TEST(ReadTermsTest, UsableTerms) {
  ReadTerms got = readTerms(changed([](boost::json::object& o) {
    o["branch"] = 2147483648;  // 2^31 itself
    o["block"].as_object()["blockId"] = "0F8E2A52-7C1B-4F3A-9D6E-5B4C3A2B1C0D";
    o["block"].as_object()["next"] = 101;  // used up
    o["series"] = "Α_1-β";
    o["unknown"] = "ignored";
  }));
  ASSERT_TRUE(got.offered.has_value()) << got.problem;
  // The id comes back in small letters, and the scope and series are those of the terms, as the
  // "block" object has neither.
  EXPECT_EQ(got.offered->block,
            (store::FiscalBlock{testing::kBlockId, "retail", "Α_1-β", 1, 100, 101, false}));
  EXPECT_EQ(got.offered->secret, testing::kSecret);
  EXPECT_EQ(got.offered->terms.branch, 2147483648);
  const base::Bytes json = writeTerms(got.offered->terms);
  // Compares the whole text, so a new member, another order or a changed escape shows up here.
  // Neither the block nor the secret may appear in it.
  EXPECT_EQ(std::string(json.begin(), json.end()),
            R"({"scope":"retail","provider":"rudiru-fuse","mode":"live","qrPage":)"
            R"("https://qr.example/r","issuer":{"vat":"123456789","name":"Cafe","lines":)"
            R"(["Main street 1"],"taxOffice":"A' Athens","activity":"coffee"},"branch":)"
            R"(2147483648,"invoiceType":"11.1","series":"Α_1-β","userId":)"
            R"("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"})");
  // Read back as written; absent lines are written as null.
  base::Result<Terms> back = decodeTerms(std::string(json.begin(), json.end()));
  // An ASSERT and not an EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  EXPECT_EQ(*back, got.offered->terms);
  Terms no_lines = got.offered->terms;
  no_lines.issuer.lines.reset();
  const base::Bytes written = writeTerms(no_lines);
  EXPECT_NE(std::string(written.begin(), written.end()).find(R"("lines":null)"), std::string::npos);
}

// The rows follow the order of the checks in readTerms. Order shows where one change breaks two
// rules: with first 5 and last 4, next is still 1 and outside the block too, yet the message must
// be the one about the block's range.
TEST(ReadTermsTest, TheChecksInTheirOrder) {
  using O = boost::json::object;
  struct Case {
    std::function<void(O&)> change;
    std::string problem;
  };
  // Returns a reference, so that the rows change the block inside the object and not a copy. Those
  // rows capture this lambda by reference and must run while it is in scope, as the loop does.
  const auto block = [](O& o) -> O& { return o["block"].as_object(); };
  for (const Case& c : std::vector<Case>{
           {[](O& o) { o["branch"] = "0"; },
            "it is not what the bridge expects: branch is not a whole number"},
           {[](O& o) { o["provider"] = "other-one-whose-name-is-longer-than-32"; },
            R"(its provider is "other-one-whose-name-is-longer-t", and only rudiru-fuse receipts )"
            "are issued offline"},
           {[](O& o) { o["provider"] = std::string(31, 'p') + "Αb"; },  // cut inside the Α
            R"(its provider is ")" + std::string(31, 'p') +
                R"(?", and only rudiru-fuse receipts are issued offline)"},
           {[](O& o) { o["invoiceType"] = "11.2"; },
            R"(its invoice type is "11.2", and only a retail receipt (11.1) is issued offline)"},
           {[](O& o) { o["scope"] = ""; }, "it names no tax scope"},
           {[](O& o) { o["scope"] = std::string(65, 's'); }, "it names no tax scope"},
           {[](O& o) { o["scope"] = "a\tb"; }, "it names no tax scope"},
           {[](O& o) { o["issuer"].as_object()["vat"] = "12345678"; },
            "the issuer's ΑΦΜ is not 9 to 12 digits"},
           {[](O& o) { o["issuer"].as_object()["vat"] = "1234567890123"; },
            "the issuer's ΑΦΜ is not 9 to 12 digits"},
           {[](O& o) { o["branch"] = 2147483649; }, "its installation number is not one"},
           {[](O& o) { o["branch"] = -1; }, "its installation number is not one"},
           {[](O& o) { o["series"] = ""; },
            "its series is not 1 to 20 letters, digits, dashes or underscores"},
           {[](O& o) { o["series"] = "A B"; },
            "its series is not 1 to 20 letters, digits, dashes or underscores"},
           {[](O& o) { o["series"] = std::string(21, 'A'); },
            "its series is not 1 to 20 letters, digits, dashes or underscores"},
           {[](O& o) { o["userId"] = "short"; },
            "its offline QR user id is not 32 of A-Z, a-z, 0-9, - and _"},
           {[](O& o) { o.erase("secret"); },
            "its offline QR secret is not 64 printable characters"},
           {[](O& o) { o["secret"] = std::string(63, 'x') + " "; },
            "its offline QR secret is not 64 printable characters"},
           {[](O& o) { o["mode"] = std::string(17, 'm'); }, "its mode is not one"},
           {[](O& o) { o["qrPage"] = ""; }, "its QR page is not an https address without a query"},
           {[](O& o) { o["qrPage"] = "http://qr.example/r"; },
            "its QR page is not an https address without a query"},
           {[](O& o) { o["qrPage"] = "https://qr.example/r?x=1"; },
            "its QR page is not an https address without a query"},
           {[](O& o) { o["qrPage"] = "https://user@qr.example/r"; },
            "its QR page is not an https address without a query"},
           {[](O& o) { o["qrPage"] = "https:///r"; },
            "its QR page is not an https address without a query"},
           {[](O& o) { o.erase("block"); },
            "it has no block of numbers {blockId, first, last, next}"},
           {[&](O& o) { block(o).erase("next"); },
            "it has no block of numbers {blockId, first, last, next}"},
           {[&](O& o) { block(o)["blockId"] = "block-1"; },
            "its block's id is not one the server gives"},
           {[&](O& o) { block(o)["last"] = 999999999; },
            "its block runs from 1 to 999999999, which is no block of receipt numbers"},
           {[&](O& o) { block(o)["first"] = 0; },
            "its block runs from 0 to 100, which is no block of receipt numbers"},
           {[&](O& o) { block(o)["first"] = 5, block(o)["last"] = 4; },
            "its block runs from 5 to 4, which is no block of receipt numbers"},
           {[&](O& o) { block(o)["next"] = 102; },
            "its block's next number 102 is not in 1 to 101"},
           {[&](O& o) { block(o)["next"] = 0; }, "its block's next number 0 is not in 1 to 101"},
       }) {
    // Built anew for each row, or the changes of earlier rows would pile up and the first of them
    // would answer for all.
    boost::json::object o = TermsObject();
    c.change(o);
    ReadTerms got = readTerms(Json(o));
    EXPECT_FALSE(got.offered.has_value()) << c.problem;
    EXPECT_EQ(got.problem, c.problem);
  }
  // Valid JSON of the wrong kind at the top level is refused by the scan, before a member is read.
  EXPECT_EQ(readTerms("[]").problem,
            "it is not what the bridge expects: the JSON text is not an object");
}

TEST(ReadTermsTest, ADecodingProblemNeverQuotesTheSecret) {
  std::string raw = Json(TermsObject());
  // Lands right after "0123456789", the first ten characters of the secret. JSON allows no raw
  // control character in a string, so the scan itself fails, and its error text becomes part of
  // the problem.
  raw.insert(raw.find(testing::kSecret) + 10, "\x01");  // a raw control character in a string
  ReadTerms got = readTerms(raw);
  EXPECT_FALSE(got.offered.has_value());
  // Looks for the part of the secret before the break, which an error quoting the text around the
  // failure would show.
  EXPECT_EQ(got.problem.find("0123456789"), std::string::npos) << got.problem;
  // rfind from position 0 finds the text only at the very start, so this is a test of the prefix.
  EXPECT_EQ(got.problem.rfind("it is not what the bridge expects: ", 0), 0u) << got.problem;
}

}  // namespace
}  // namespace quarnel::fiscal
