// The floor under the bridge's memory: a program that does nothing but load the shared
// libraries the bridge program loads. One symbol of each is referenced, in a branch that never
// runs, so that the linker keeps every library and none of their code runs but their loading.
// It writes "ready" on its standard output once started and ends when its standard input does.
#include <cups/cups.h>
#include <curl/curl.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <string>

namespace {

// Never called: it only names a symbol of each library.
[[gnu::noinline]] void useEveryLibrary() {
  std::string kept = fmt::format("{}", 1);
  kept += sqlite3_libversion();
  kept += curl_version();
  kept += cupsServer();
  kept += u_errorName(U_ZERO_ERROR);
  kept += date::current_zone()->name();
  kept += boost::json::serialize(boost::json::parse("1"));
  kept += boost::urls::parse_uri("http://x/").has_value() ? "u" : "";
  kept += re2::RE2::QuoteMeta("x");
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_cleanse(kept.data(), kept.size());
  std::fputs(kept.c_str(), stderr);
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) useEveryLibrary();  // never given an argument
  std::puts("ready");
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
