#include "uplink/origin.h"

#include <gtest/gtest.h>

namespace quarnel::uplink {
namespace {

struct OriginCase {
  std::string in;
  std::string want;  // empty: refused
  std::string error = "";
};

TEST(OriginTest, AddressRules) {
  const OriginCase cases[] = {
      {"shop.example/", "https://shop.example"},
      {"  shop.example  ", "https://shop.example"},
      {"https://shop.example:8443/base//", "https://shop.example:8443/base"},
      {"HTTPS://Shop.Example", "https://Shop.Example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://[::1]:9/x/", "http://[::1]:9/x"},
      {"http://LocalHost:80", "http://LocalHost:80"},
      // Plain HTTP to a host on the network would carry the code and tokens in the clear.
      {"http://shop.example", "", R"("http://shop.example" is not an http(s) address)"},
      {"http://192.168.1.10:8080/", "", R"("http://192.168.1.10:8080/" is not an http(s) address)"},
      {"http://localhost.example", "", R"("http://localhost.example" is not an http(s) address)"},
      {"ftp://shop.example", "", R"("ftp://shop.example" is not an http(s) address)"},
      {"https://", "", R"("https://" is not an http(s) address)"},
      {"", "", R"("https://" is not an http(s) address)"},
      {"https://shop example", "", R"("https://shop example" is not an http(s) address)"},
      {"https://shop.example/?a=1", "", R"("https://shop.example/?a=1" is not an http(s) address)"},
      {"https://shop.example?", "", R"("https://shop.example?" is not an http(s) address)"},
      {"https://shop.example#top", "", R"("https://shop.example#top" is not an http(s) address)"},
      // A password must never reach the stored origin, the log or an error text.
      {"https://user:secret@shop.example", "",
       "the server's address must not carry a user name or a password"},
      {"https://user@shop.example", "",
       "the server's address must not carry a user name or a password"},
      {"shop\n.example", "", "\"https://shop\\n.example\" is not an http(s) address"},
  };
  for (const auto& c : cases) {
    auto got = normalizeOrigin(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.Ok()) << c.in << " gave " << got.Value();
      EXPECT_EQ(got.Err().Text(), c.error) << c.in;
    } else {
      ASSERT_TRUE(got.Ok()) << c.in << ": " << got.Err().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(OriginTest, Escaping) {
  const std::pair<std::string, std::string> segments[] = {
      {"job-1_a.b~c", "job-1_a.b~c"},
      {"a/b", "a%2Fb"},
      {"a b+c", "a%20b%2Bc"},
      {"?#%", "%3F%23%25"},
      {"é", "%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [in, want] : segments) EXPECT_EQ(pathSegment(in), want) << in;

  const std::pair<std::string, std::string> values[] = {
      {"abc-1", "abc-1"}, {"a b", "a+b"}, {"a+b&c=d", "a%2Bb%26c%3Dd"}, {"ü/", "%C3%BC%2F"}};
  for (const auto& [in, want] : values) EXPECT_EQ(formValue(in), want) << in;

  EXPECT_EQ(query({}), "");
  EXPECT_EQ(query({{"since", "c 1"}, {"number", "12"}}), "?number=12&since=c+1");
  EXPECT_EQ(query({{"fiscalNumber", "7"}, {"fiscalBlock", "b/1"}}),
            "?fiscalBlock=b%2F1&fiscalNumber=7");
}

}  // namespace
}  // namespace quarnel::uplink
