/*
 * Checks the console's rules against tables of inputs and expected answers, from reading the
 * console's origin to answering a conditional request for a kept copy. The table loops set
 * SCOPED_TRACE for each row, so a failure names the input it came from. Upstream turns text into
 * the Target that the name check and the rewriting tests start from, so a change in its reading
 * can fail those tests as well. The keep rules and the conditional answers are fed headers built
 * in memory, and no test needs a network or a folder of files.
 */
#include "console/internal/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "console/internal/conditional.h"
#include "console/internal/rewrite.h"
#include "console/reach.h"
#include "console/upstream.h"

namespace quarnel::console {
namespace {

// Accepted rows come back in lower case, without outer spaces and without a lone trailing slash.
// Refused rows split into three messages: nothing named, text that cannot be parsed, and text that
// parses but is more or less than a bare origin.
TEST(UpstreamTest, OnlyAnHttpOrHttpsOriginIsAConsole) {
  constexpr const char* kNone = "the server has named no console address for this shop";
  constexpr const char* kUnread = "the console address the server named cannot be read";
  constexpr const char* kNotOrigin =
      "the console address the server named is not an http or https origin";
  const struct {
    const char* text;
    const char* want;  // the target's text, or the error's
  } cases[] = {
      {"  https://Shop.Example  ", "https://shop.example"},
      {"HTTP://shop.example:8080/", "http://shop.example:8080"},
      {"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443"},
      {"   ", kNone},
      {"https://shop example", kUnread},
      {"ftp://shop.example", kNotOrigin},
      {"shop.example", kNotOrigin},
      {"https://:443", kNotOrigin},
      {"https://user:pw@shop.example", kNotOrigin},
      {"https://shop.example/console", kNotOrigin},
      {"https://shop.example/?x=1", kNotOrigin},
      {"https://shop.example/#top", kNotOrigin},
      {"https:shop.example", kNotOrigin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Target> t = Upstream(c.text);
    // Both outcomes are compared as text, so a row that is accepted where an error is wanted fails
    // here too, showing the target it produced.
    EXPECT_EQ(t.Ok() ? t->Text() : t.Err().Text(), c.want);
  }
  base::Result<Target> t = Upstream("https://[2001:db8::1]:8443");
  // The lines below read through t, so the test has to stop here if there is no value.
  ASSERT_TRUE(t.Ok());
  // The name is the bare address, without the brackets that Text() puts around it in the table
  // above.
  EXPECT_EQ(t->name, "2001:db8::1");
  EXPECT_EQ(t->port, "8443");
}

// The port is judged before the host: "localhost:47610" is refused for its port, though localhost
// alone is refused as this PC.
TEST(ReachTest, RefusesThisPcItsLinkAndItsControlPort) {
  // The middle entry is no address on purpose. The row for FD00::5 is still refused, which shows
  // that an unreadable entry does not end the search through the list.
  const Reach reach{[] {
                      return std::vector<std::string>{"192.168.1.20", "not an ip", "fd00::5"};
                    },
                    47610};
  const struct {
    const char* origin;
    const char* refusal;  // "" for none
  } cases[] = {
      {"http://localhost:47610", "it is on the port of this bridge's own control channel"},
      {"http://shop.example:47610", "it is on the port of this bridge's own control channel"},
      {"http://localhost", "it is this PC itself"},
      {"https://app.localhost.", "it is this PC itself"},
      {"http://127.0.0.9", "it is this PC itself"},
      {"http://[::1]:8080", "it is this PC itself"},
      {"http://[::ffff:127.0.0.1]", "it is this PC itself"},
      {"http://0.0.0.0", "it is no address at all"},
      {"http://[::]", "it is no address at all"},
      {"http://169.254.1.1", "it is an address of the link, not of a console"},
      {"http://[fe80::1]", "it is an address of the link, not of a console"},
      {"http://224.0.0.251", "it is an address of the link, not of a console"},
      {"http://[ff02::1]", "it is an address of the link, not of a console"},
      {"http://239.1.2.3", "it is an address of the link, not of a console"},
      {"http://192.168.1.20", "it is one of this PC's own addresses"},
      {"http://[::ffff:192.168.1.20]", "it is one of this PC's own addresses"},
      {"http://[FD00::5]", "it is one of this PC's own addresses"},
      {"http://192.168.1.21", ""},
      {"https://203.0.113.7", ""},
      {"https://shop.example", ""},  // a name is checked again when dialled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    base::Result<Target> t = Upstream(c.origin);
    // RefusesName needs a Target, so a row whose origin does not parse ends the test with the
    // parse error.
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    // No refusal is an empty optional, turned into "" to match the table.
    EXPECT_EQ(reach.RefusesName(*t).value_or(""), c.refusal);
  }
}

// Control receives the address and port about to be dialled, in text form, and answers with a
// status whose message names that address and the reason.
TEST(ReachTest, TheDialGuardChecksTheAddressDialled) {
  // The address source is left empty here, so the refusals below come from the address itself or
  // from the port, not from a list of own addresses.
  const Reach reach{{}, 47610};
  EXPECT_TRUE(reach.Control("203.0.113.7:443").Ok());
  EXPECT_EQ(reach.Control("127.0.0.1:443").Text(),
            "the bridge does not pass the console through to 127.0.0.1:443: it is this PC itself");
  EXPECT_EQ(reach.Control("[fe80::1]:80").Text(),
            "the bridge does not pass the console through to [fe80::1]:80: it is an address of "
            "the link, not of a console");
  // At this point a host name is an error in itself: the guard judges numeric addresses, and a
  // name that was not resolved gives it nothing to judge.
  EXPECT_EQ(reach.Control("shop.example:80").Text(),
            "the bridge does not pass the console through to shop.example:80: it has no address");
  // The same public address passed above on port 443, so the port alone makes the difference.
  EXPECT_EQ(reach.Control("203.0.113.7:47610").Text(),
            "the bridge does not pass the console through to 203.0.113.7:47610: it is on the port "
            "of this bridge's own control channel");
  // Text that cannot be split into host and port gives the bare parse message, without the usual
  // opening.
  EXPECT_EQ(reach.Control("no port").Text(), "address no port: missing port in address");
}

// Covers RewriteReferer: the bridge's origin is swapped for the console's and the rest of the text
// is carried over byte for byte.
TEST(RewriteTest, HostOriginAndRefererMoveOntoTheConsole) {
  const Target target = *Upstream("https://shop.example");
  const std::string own = "https://192.168.1.20:47612";
  // The origin may be followed by a path, a query, a fragment or nothing, and its scheme may be in
  // capitals. The row with port 476123 merely begins like the bridge's origin and has to stay as
  // it is.
  const struct {
    const char* referer;
    const char* want;
  } cases[] = {
      {"https://192.168.1.20:47612/orders?id=1", "https://shop.example/orders?id=1"},
      {"HTTPS://192.168.1.20:47612", "https://shop.example"},
      {"https://192.168.1.20:47612?x", "https://shop.example?x"},
      {"https://192.168.1.20:47612#top", "https://shop.example#top"},
      {"https://192.168.1.20:476123/", "https://192.168.1.20:476123/"},
      {"https://elsewhere.example/", "https://elsewhere.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.referer);
    EXPECT_EQ(RewriteReferer(c.referer, own, target), c.want);
  }
}

// A location is shortened only when scheme, host and port all agree with the console's. Another
// port, http in place of https, or another host returns the text unchanged, as do a relative path
// and text that does not parse.
TEST(RewriteTest, LocationsOfTheConsoleBecomeThePathAlone) {
  const Target target = *Upstream("https://shop.example");
  // Percent escapes such as "%2F" and "%20" have to survive as written, since decoding them would
  // change what the path or query means.
  const struct {
    const char* location;
    const char* want;
  } cases[] = {
      {"https://shop.example/login?next=%2Fa#f", "/login?next=%2Fa#f"},
      {"https://SHOP.example:443/a%20b", "/a%20b"},
      {"//shop.example/x", "/x"},
      {"https://shop.example", "/"},
      {"https://shop.example//double", "/double"},
      {"https://shop.example:8443/x", "https://shop.example:8443/x"},
      {"http://shop.example/x", "http://shop.example/x"},
      {"https://other.example/x", "https://other.example/x"},
      {"/relative", "/relative"},
      {"::not a url", "::not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(RewriteLocation(c.location, target), c.want);
  }
  // The port 80 is given on the console's side and left out of the location; they match because
  // HostKey drops the default port and leaves the colons inside the brackets alone.
  const Target v6 = *Upstream("http://[2001:db8::1]:80");
  EXPECT_EQ(RewriteLocation("http://[2001:db8::1]/p", v6), "/p");
}

// The attribute is removed with the ';' before it, and the spacing of the other parts is left
// alone. The third row has no '=' at all, so the whole trimmed part is taken as the name.
TEST(RewriteTest, ACookieLosesOnlyItsDomain) {
  const struct {
    const char* cookie;
    const char* want;
  } cases[] = {
      {"sid=1; Domain=shop.example; Path=/; Secure", "sid=1; Path=/; Secure"},
      {"sid=1;domain=.shop.example;HttpOnly", "sid=1;HttpOnly"},
      {"sid=1; DOMAIN ; Path=/", "sid=1; Path=/"},
      {"domain=x; Path=/", "domain=x; Path=/"},  // the cookie's own name stays
      {"sid=1", "sid=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    EXPECT_EQ(RewriteCookie(c.cookie), c.want);
  }
}

// "/admin", "/robots.txt" and "/sitemap.xml" are live as exact paths only, so "/admin/app.js" may
// be kept, while everything below "/api" is live.
TEST(KeepRulesTest, LivePaths) {
  const struct {
    const char* path;
    bool live;
  } cases[] = {
      {"/api", true},           {"/api/orders", true},
      {"/connection/ws", true}, {"/emulation", true},
      {"/admin", true},         {"/robots.txt", true},
      {"/sitemap.xml", true},   {"//api/x", true},
      {"/x/../api/y", true},    {"api", true},
      {"/apis", false},         {"/admin/app.js", false},
      {"/robots.txt/x", false}, {"/", false},
      {"/app.js", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Live(c.path), c.live);
  }
}

// Each refused row differs from a keepable one in a single respect, so a failure points at one
// condition of Keepable.
TEST(KeepRulesTest, OnlyPlainGetsAreKeepable) {
  const struct {
    const char* method;
    const char* target;
    http::Headers headers;
    bool keepable;
  } cases[] = {
      {"GET", "/app.js", {}, true},
      {"GET", "/app.js", {{"Sec-Fetch-Site", " Same-Origin "}}, true},
      {"GET", "/app.js", {{"Sec-Fetch-Site", "none"}}, true},
      {"HEAD", "/app.js", {}, false},
      {"POST", "/app.js", {}, false},
      {"GET", "/api/orders", {}, false},
      {"GET", "/app.js?v=2", {}, false},
      {"GET", "/app.js?", {}, false},
      {"GET", "/app.js", {{"Cookie", "sid=1"}}, false},
      {"GET", "/app.js", {{"Authorization", "Bearer x"}}, false},
      {"GET", "/app.js", {{"Range", "bytes=0-1"}}, false},
      {"GET", "/app.js", {{"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The target goes through SplitTarget first, as Keepable reads the path and the query mark
    // apart; that is what makes the "/app.js?" row fail.
    EXPECT_EQ(Keepable(c.method, SplitTarget(c.target), c.headers), c.keepable);
  }
}

// Rows cover each ground for refusal on its own: status, declared length, cookie, Cache-Control,
// Vary and encoding. The two-field row checks that a later Cache-Control field counts as much as
// the first.
TEST(KeepRulesTest, OnlySharableAnswersAreWorthKeeping) {
  const struct {
    const char* what;
    int status;
    http::Headers headers;
    bool worth;
  } cases[] = {
      {"plain", 200, {{"Content-Length", "100"}}, true},
      {"at the limit", 200, {{"Content-Length", "1000"}}, true},
      {"known encoding", 200, {{"Content-Encoding", "br"}}, true},
      {"public cache", 200, {{"Cache-Control", "public, max-age=60"}}, true},
      {"vary on encoding", 200, {{"Vary", "Accept-Encoding"}}, true},
      {"not 200", 206, {}, false},
      {"too long", 200, {{"Content-Length", "1001"}}, false},
      {"cookie", 200, {{"Set-Cookie", "a=1"}}, false},
      {"private beside others", 200, {{"Cache-Control", "max-age=60, Private"}}, false},
      {"private with a value", 200, {{"Cache-Control", "private=\"x\""}}, false},
      {"private in a second field",
       200,
       {{"Cache-Control", "public"}, {"Cache-Control", "private"}},
       false},
      {"vary cookie", 200, {{"Vary", "Accept-Encoding, Cookie"}}, false},
      {"vary star", 200, {{"Vary", "*"}}, false},
      {"vary authorization", 200, {{"Vary", "Authorization"}}, false},
      {"other encoding", 200, {{"Content-Encoding", "compress"}}, false},
      {"encoding in other case", 200, {{"Content-Encoding", "GZIP"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The limit is 1000 bytes and is itself allowed: a declared 1000 is worth keeping, 1001 is
    // not.
    EXPECT_EQ(WorthKeeping(c.status, c.headers, 1000), c.worth);
  }
}

// The wanted lists end in "", the unencoded copy, which is offered whatever the header says. "*"
// adds no named encoding, and codings that are not kept, such as compress, drop out.
TEST(KeepRulesTest, ReadableEncodingsHonourAZeroWeight) {
  const struct {
    const char* accept;  // nullptr: no header
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, {""}},
      {"gzip, deflate, br, zstd", {"br", "zstd", "gzip", "deflate", ""}},
      {"br;q=1, gzip;q=0", {"br", ""}},
      {"gzip; q = 0.0, br", {"br", ""}},
      {"gzip;q=0.001", {"gzip", ""}},
      {"gzip;q=nonsense", {"gzip", ""}},
      {"GZIP", {"gzip", ""}},
      {"*", {""}},
      {"identity, compress", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    http::Headers h;
    // A null row adds no field at all, which is a different input from a field with an empty
    // value.
    if (c.accept) h.Add("Accept-Encoding", c.accept);
    EXPECT_EQ(Readable(h), c.want);
  }
  EXPECT_TRUE(Navigation({{"Accept", "text/plain"}, {"Accept", "Text/HTML,*/*"}}));
  EXPECT_FALSE(Navigation({{"Accept", "*/*"}}));
}

TEST(KeepRulesTest, FileNamesAreAHashOfKeyAndEncoding) {
  // The first 20 bytes of SHA-256 over the key, a line feed and the encoding.
  EXPECT_EQ(FileName("https://shop.example /app.js", "gzip"),
            "3e8b1ce32701cc693cb99fe8e2127a9360ebe22c.kept");
  // The encoding is part of the name, so copies of one address in several encodings lie side by
  // side.
  EXPECT_NE(FileName("k", ""), FileName("k", "gzip"));
}

// Decide gets the method, the headers and the description of the copy, and returns a status with
// the part of the body to send. The rows follow the precedence of HTTP: a tag that does not match
// gives 200 even when the date beside it would have given 304.
TEST(ConditionalTest, KeptCopiesAnswerConditionsAndRanges) {
  // The copy is 100 bytes long, so its last byte is 99. The three date forms in the rows all name
  // this same second.
  const Representation r{"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT", 100};
  const struct {
    const char* what;
    const char* method;
    http::Headers headers;
    int status;
    // Start and length describe the bytes to send: "bytes=-5" of 100 gives start 95 and length 5.
    // Answers without a body, 304, 412 and 416, leave both at zero.
    std::int64_t start, length;
    const char* range;
  } cases[] = {
      {"plain", "GET", {}, 200, 0, 100, ""},
      {"matching tag", "GET", {{"If-None-Match", "W/\"v1\""}}, 304, 0, 0, ""},
      {"tag in a list", "HEAD", {{"If-None-Match", "\"v0\", \"v1\""}}, 304, 0, 0, ""},
      {"other tag", "GET", {{"If-None-Match", "\"v2\""}}, 200, 0, 100, ""},
      {"tag wins over date",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       0,
       100,
       ""},
      {"imf date", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304, 0, 0, ""},
      {"rfc 850 date",
       "GET",
       {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       304,
       0,
       0,
       ""},
      {"asctime date", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304, 0, 0, ""},
      {"older date",
       "GET",
       {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}},
       200,
       0,
       100,
       ""},
      {"unreadable date", "GET", {{"If-Modified-Since", "yesterday"}}, 200, 0, 100, ""},
      {"if-match fails", "GET", {{"If-Match", "\"v2\""}}, 412, 0, 0, ""},
      {"if-match star", "GET", {{"If-Match", "*"}}, 200, 0, 100, ""},
      {"one range", "GET", {{"Range", "bytes=10-19"}}, 206, 10, 10, "bytes 10-19/100"},
      {"open range", "GET", {{"Range", "bytes=90-"}}, 206, 90, 10, "bytes 90-99/100"},
      {"suffix", "GET", {{"Range", "bytes=-5"}}, 206, 95, 5, "bytes 95-99/100"},
      {"past the end clipped", "GET", {{"Range", "bytes=95-500"}}, 206, 95, 5, "bytes 95-99/100"},
      {"several ranges", "GET", {{"Range", "bytes=0-1, 5-6"}}, 200, 0, 100, ""},
      {"unsatisfiable", "GET", {{"Range", "bytes=100-"}}, 416, 0, 0, "bytes */100"},
      {"unreadable range", "GET", {{"Range", "lines=1-2"}}, 200, 0, 100, ""},
      {"if-range current",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}},
       206,
       0,
       1,
       "bytes 0-0/100"},
      {"if-range stale", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, 200, 0, 100, ""},
      {"if-range date",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       206,
       0,
       1,
       "bytes 0-0/100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decision d = Decide(c.method, c.headers, r);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.start, c.start);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.content_range, c.range);
  }
}

}  // namespace
}  // namespace quarnel::console
