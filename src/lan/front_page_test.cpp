/*
 * Sends made-up requests to a Front and checks what each gets: the page, the root's bytes, the
 * console's answer or a JSON refusal, depending on TLS, the local address and the path. Ask turns
 * an Asked into a request on a made-up connection, and Full gives options with every callback set,
 * which some tests copy and weaken. The HEAD test alone goes through a real server, because it
 * compares the bytes on the wire. The page builder and the host parser are also called directly.
 */
#include "lan/front_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/testing/http.h"
#include "lan/internal/phone_page.h"

namespace quarnel::lan {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Holds zero bytes, so tests compare it as a std::string built from iterators; a C string would
// end before the fourth byte. Its seven bytes are the "7" expected as Content-Length.
const base::Bytes kRoot = {0x30, 0x82, 0x01, 0x00, 0x00, 0x0a, 0x7f};

// The defaults make a plain GET of the page from the shop's network, so a case names just what
// differs. Designated initializers must follow the order of these fields.
struct Asked {
  std::string method = "GET";
  std::string target = "/";
  // The address the connection arrived at, apart from the Host header below. The loopback cases
  // change this one and leave Host as it is, which shows that the connection decides and not the
  // header.
  std::string local_host = "192.168.1.20";
  bool tls = false;
  std::string host = "192.168.1.20:47611";
  bool body = false;
};

struct Answered {
  http::Response res;
  base::Duration rolled;
};

Answered Ask(const Front& front, const Asked& a) {
  http::test::MadeUpConnection conn(a.local_host, a.tls);
  http::test::MadeUpBody body(a.body);
  http::Headers headers;
  headers.Set("Host", a.host);
  http::Request req(a.method, a.target, 11, std::move(headers), base::Context::Background(), conn,
                    body);
  // Braces evaluate from left to right, so the Front has answered before the deadline is read from
  // the connection. Swapping the members of Answered would read it too early.
  return {front.ServeHTTP(req), conn.rolled};
}

FrontOptions Full() {
  return {.name = "Counter 1",
          .root = [] { return kRoot; },
          .secure_port = [] { return 47612; },
          .console =
              [](http::Request& req) {
                // No other answer expected here has status 299, so it marks a request that reached
                // the console. Echoing the target shows that the query came along, as in "console
                // /x?y".
                return http::Response::With(299, "text/plain", "console " + req.Target());
              }};
}

TEST(FrontTest, TheAnswerDependsOnHowTheRequestArrived) {
  const Front front(Full());
  const Front bare({.name = "Counter 1", .root = {}, .secure_port = {}, .console = {}});
  const std::string plain_only =
      "{\"error\":\"not_found\",\"message\":\"over plain HTTP the bridge serves only its own "
      "calls; "
      "the console is at its encrypted address\"}\n";
  // The rows hold references to the two Fronts, so both have to outlive the table.
  const struct {
    const char* name;
    const Front& front;
    Asked asked;
    int status;
    // Compared as a prefix. For the root just two bytes are given, since the literal would end at
    // the first zero byte; for the refusals it is the whole body.
    std::string body_start;
  } cases[] = {
      {"the page from the network", front, {}, 200, "<!DOCTYPE html>"},
      {"the page with a query", front, {.target = "/?from=qr"}, 200, "<!DOCTYPE html>"},
      {"no root over plain HTTP", front, {.target = "/ca.crt"}, 404, plain_only},
      {"no console over plain HTTP", front, {.target = "/index.html"}, 404, plain_only},
      {"HTTPS goes to the console", front, {.tls = true}, 299, "console /"},
      {"HTTPS gets the root", front, {.target = "/ca.crt", .tls = true}, 200, "\x30\x82"},
      {"loopback gets the root",
       front,
       {.target = "/ca.crt", .local_host = "127.0.0.1"},
       200,
       "\x30\x82"},
      {"IPv6 loopback", front, {.target = "/ca.crt", .local_host = "::1"}, 200, "\x30\x82"},
      {"loopback goes to the console",
       front,
       {.target = "/x?y", .local_host = "127.0.0.1"},
       299,
       "console /x?y"},
      {"HTTPS without a console",
       bare,
       {.tls = true},
       404,
       "{\"error\":\"not_found\",\"message\":\"the bridge has no such call\"}\n"},
      {"HTTPS without an authority",
       bare,
       {.target = "/ca.crt", .tls = true},
       404,
       "{\"error\":\"no_certificate\",\"message\":\"this bridge has no certificate authority; it "
       "serves no encrypted address\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response res = Ask(c.front, c.asked).res;
    EXPECT_EQ(res.status, c.status);
    EXPECT_THAT(res.body, StartsWith(c.body_start));
    // Refusals must not be stored by a browser, or an old 404 could be shown after the bridge has
    // changed.
    if (c.status == 404) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    }
  }
}

// A POST with a body over TLS must leave a ten-second deadline on the connection, while a GET
// without a body must leave it at zero.
TEST(FrontTest, TheConsoleGetsARollingBodyDeadline) {
  const Front front(Full());
  EXPECT_EQ(Ask(front, {.method = "POST", .tls = true, .body = true}).rolled,
            std::chrono::seconds(10));
  EXPECT_EQ(Ask(front, {.tls = true}).rolled, base::Duration::zero());
}

TEST(FrontTest, TheRootDownload) {
  const Front front(Full());
  const http::Response res = Ask(front, {.target = "/ca.crt", .tls = true}).res;
  EXPECT_EQ(res.body, std::string(kRoot.begin(), kRoot.end()));
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(res.headers.Get("Content-Disposition"), "attachment; filename=\"quarnel-root.crt\"");
  EXPECT_EQ(res.headers.Get("Content-Length"), "7");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");

  // The root can be read but not changed: other methods get 405, and Allow names the two that
  // work.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const http::Response refused =
        Ask(front, {.method = method, .target = "/ca.crt", .tls = true}).res;
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.headers.Get("Allow"), "GET, HEAD");
    EXPECT_EQ(refused.body,
              "{\"error\":\"method_not_allowed\",\"message\":\"this call is made with GET\"}\n");
  }
  // The page refuses a POST with its own message, so the text tells which of the two handlers
  // answered.
  const http::Response page_post = Ask(front, {.method = "POST"}).res;
  EXPECT_EQ(page_post.status, 405);
  EXPECT_EQ(page_post.headers.Get("Allow"), "GET, HEAD");
  EXPECT_THAT(page_post.body, HasSubstr("this page is read with GET"));
}

TEST(FrontTest, HeadGivesTheRealLengthWithoutABody) {
  const Front front(Full());
  // Port 0 lets the system pick a free port. Both clients then arrive on loopback, where the root
  // is served without TLS.
  auto listener = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.Ok());
  // The handler refers to front, which is declared before the server and so outlives it.
  auto server = http::Server::Serve(std::move(*listener),
                                    [&](http::Request& req) { return front.ServeHTTP(req); }, {});
  ASSERT_TRUE(server.Ok());
  {
    const char* target = "/ca.crt";
    http::test::RawClient head((*server)->Port());
    head.Send(std::string("HEAD ") + target +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string got_head = head.ReadFor(std::chrono::seconds(5));
    http::test::RawClient get((*server)->Port());
    get.Send(std::string("GET ") + target +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string got = get.ReadFor(std::chrono::seconds(5));
    // The body starts after the four bytes of the blank line. For the root this gives
    // "Content-Length: 7", and the line end in the search text keeps 7 from matching 70.
    const std::size_t end = got.find("\r\n\r\n") + 4;
    const std::string length = "Content-Length: " + std::to_string(got.size() - end) + "\r\n";
    EXPECT_THAT(got_head, AllOf(StartsWith("HTTP/1.1 200"), HasSubstr(length)));
    // Ending at the blank line proves that HEAD sent no body bytes, although it announced the same
    // length as GET.
    EXPECT_THAT(got_head, ::testing::EndsWith("\r\n\r\n"));
    EXPECT_THAT(got, HasSubstr(length));
    EXPECT_EQ(got.substr(end), std::string(kRoot.begin(), kRoot.end()));
  }
  EXPECT_TRUE((*server)->Close(std::chrono::seconds(1)).Ok());
}

TEST(FrontTest, ThePageLinksToTheAddressThePersonTyped) {
  const Front front(Full());
  const struct {
    const char* host;
    const char* link;
  } cases[] = {
      {"192.168.1.20:47611", "https://192.168.1.20:47612/"},
      {"192.168.1.20", "https://192.168.1.20:47612/"},
      {"[fd00::7]:47611", "https://[fd00::7]:47612/"},
      {"[fd00::7]", "https://[fd00::7]:47612/"},
      {"bridge.local:47611", "https://bridge.local:47612/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string page = Ask(front, {.host = c.host}).res.body;
    EXPECT_THAT(
        page, HasSubstr(std::string("<a class=\"go\" href=\"") + c.link + "\">" + c.link + "</a>"));
    EXPECT_THAT(page, Not(HasSubstr("no secure address")));
  }

  // Three ways to have no secure address: a port of 0, a root callback that gives no bytes, and no
  // root callback. Each must give the notice in both languages and no link.
  FrontOptions off = Full();
  off.secure_port = [] { return 0; };
  FrontOptions no_root = Full();
  no_root.root = [] { return base::Bytes{}; };
  FrontOptions absent = Full();
  absent.root = {};
  for (const FrontOptions& options : {off, no_root, absent}) {
    const std::string page = Ask(Front(options), {}).res.body;
    EXPECT_THAT(page, HasSubstr("<b>This Quarnel has no secure address at the moment.</b>"));
    EXPECT_THAT(page,
                HasSubstr("<b>Αυτό το Quarnel δεν έχει ασφαλή διεύθυνση αυτή τη στιγμή.</b>"));
    EXPECT_THAT(page, Not(HasSubstr("class=\"go\"")));
  }
}

TEST(FrontTest, ThePageIsGreekThenEnglishWithItsHeaders) {
  const Front front(Full());
  const http::Response res = Ask(front, {}).res;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(res.body.size()));
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(res.headers.Get("Referrer-Policy"), "no-referrer");
  const std::string& page = res.body;
  EXPECT_THAT(page, HasSubstr("<html lang=\"el\">"));
  EXPECT_THAT(page, HasSubstr("<title>Quarnel \u2014 Counter 1</title>"));
  EXPECT_THAT(page, HasSubstr("<meta name=\"robots\" content=\"noindex"));
  const std::size_t greek = page.find("<h2>Η ασφαλής διεύθυνση</h2>");
  const std::size_t rule = page.find("<hr>");
  const std::size_t english = page.find("<section lang=\"en\">");
  // The comparisons below also catch missing parts, as npos is the largest value: without the
  // rule, rule < english fails, and without the English section the searches that start there find
  // nothing.
  ASSERT_NE(greek, std::string::npos);
  EXPECT_LT(greek, rule);
  EXPECT_LT(rule, english);
  EXPECT_NE(page.find("<h2>The secure address</h2>", english), std::string::npos);
  EXPECT_NE(page.find("<h2>On a phone or tablet</h2>", english), std::string::npos);
  EXPECT_NE(page.find("<h2>Σε κινητό ή τάμπλετ</h2>"), std::string::npos);
  // The console's menu, in bold, in both sections.
  const std::string menu = "<b>Settings › Printers › Bridges › “Phones and tablets”</b>";
  // The first find must fall before the rule and the second starts in the English section, so one
  // copy of the menu cannot satisfy both.
  EXPECT_LT(page.find(menu), rule);
  EXPECT_NE(page.find(menu, english), std::string::npos);
  // A placeholder left in the page would mean that a value was not filled in.
  EXPECT_THAT(page, Not(HasSubstr("{{")));
}

TEST(PhonePageTest, ValuesAreEscapedThenPlacedInOnePass) {
  const std::string page = phonePage("<b>Bar</b> & 'x' \"y\"", "https://10.0.0.5:47612/");
  EXPECT_THAT(page, HasSubstr("<title>Quarnel \u2014 &lt;b&gt;Bar&lt;/b&gt; &amp; &#39;x&#39; "
                              "&#34;y&#34;</title>"));
  EXPECT_THAT(page, Not(HasSubstr("<b>Bar</b>")));

  // A placeholder inside a value is not replaced again.
  const std::string held = phonePage("{{secure}} {{title}}", "https://10.0.0.5:47612/?{{product}}");
  EXPECT_THAT(held, HasSubstr("<h1>Quarnel \u2014 {{secure}} {{title}}</h1>"));
  EXPECT_THAT(held, HasSubstr("href=\"https://10.0.0.5:47612/?{{product}}\""));

  EXPECT_THAT(phonePage("", ""), HasSubstr("<title>Quarnel</title>"));
  // A name of blanks counts as no name, so the title has no dash with nothing after it.
  const Front spaces({.name = "   ", .root = {}, .secure_port = {}, .console = {}});
  EXPECT_THAT(Ask(spaces, {}).res.body, HasSubstr("<title>Quarnel</title>"));
}

// The port and the brackets go. A bare "fd00::1" stays whole: cutting at its last colon would take
// the final 1 for a port.
TEST(PhonePageTest, HostOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.20:47611", "192.168.1.20"},
      {"[fd00::1]:47611", "fd00::1"},
      {"[fd00::1]", "fd00::1"},
      {"bridge.local", "bridge.local"},
      {"", ""},
      {"fd00::1", "fd00::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOnly(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarnel::lan
