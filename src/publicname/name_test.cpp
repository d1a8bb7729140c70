/*
 * Runs Name::Problem() over a table of names and compares the exact sentence it gives. The rows
 * sit on both sides of each limit: 63 and 64 letters in a label, 200 and 201 bytes in a zone.
 */
#include "publicname/name.h"

#include <gtest/gtest.h>

namespace quarnel::publicname {
namespace {

TEST(NameTest, ProblemSaysWhyANameCannotBeUsed) {
  const std::string acme = "https://acme.example/dir";
  const std::string label63(63, 'a');
  // Three labels of 63 with two dots make 191 bytes, and the last dot with eight letters makes
  // 200. One more letter leaves every label valid, so only the total length can fail.
  const std::string zone200 = label63 + "." + label63 + "." + label63 + ".abcdefgh";
  struct Case {
    Name name;
    std::string problem;
  } cases[] = {
      {{"shop-1", "bridges.example", acme}, ""},
      {{"a", "b.c", "https://x"}, ""},
      {{std::string(63, 'a'), "bridges.example", acme}, ""},
      {{"Shop", "bridges.example", acme}, "its label is not one DNS label in lower case"},
      {{"-shop", "bridges.example", acme}, "its label is not one DNS label in lower case"},
      {{"shop-", "bridges.example", acme}, "its label is not one DNS label in lower case"},
      {{"", "bridges.example", acme}, "its label is not one DNS label in lower case"},
      {{std::string(64, 'a'), "bridges.example", acme},
       "its label is not one DNS label in lower case"},
      {{"shop", "example", acme}, "its zone is not a domain name"},
      {{"shop", zone200 + "a", acme}, "its zone is not a domain name"},
      {{"shop", "Bridges.example", acme}, "its zone is not a domain name in lower case"},
      {{"shop", "bridges..example", acme}, "its zone is not a domain name in lower case"},
      {{"shop", "bridges.example", "http://acme.example/dir"},
       "its ACME directory is not an https address"},
      {{"shop", "bridges.example", "https://"}, "its ACME directory is not an https address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name.Problem(), c.problem) << c.name.label << " " << c.name.zone.size();
  }
  // Guards the sum above: were the zone shorter, the row with one letter more would not test the
  // limit.
  ASSERT_EQ(zone200.size(), 200u);
  EXPECT_EQ((Name{"shop", zone200, acme}).Problem(), "");
}

}  // namespace
}  // namespace quarnel::publicname
