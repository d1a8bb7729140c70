// The front handler of the pages' listeners: every request behind the guard whose path is not
// one of the pages' own calls.
//
// Plain HTTP from the shop's network gets only the information page at "/", in Greek and
// English, which links to the encrypted address when the bridge has one. HTTPS, and any
// request that arrived on this PC's loopback address, get the bridge's root certificate at
// "/ca.crt" and everything else through the console pass-through.
//
// A `Front` is made once per run of the pages' side, never changes, and may serve many
// connection threads at once; its callbacks must be safe to call from any of them and must
// outlive it.
#pragma once

#include <functional>
#include <string>

#include "base/bytes.h"
#include "http/server.h"

namespace quarnel::lan {

struct FrontOptions {
  std::string name;  // the bridge's name
  // The DER bytes of the bridge's root certificate; empty (or absent) without an authority.
  std::function<base::Bytes()> root;
  // The encrypted listener's port; 0 (or absent) without one.
  std::function<int()> secure_port;
  // The console pass-through; absent: none.
  http::Handler console;
};

class Front {
 public:
  explicit Front(FrontOptions options) : options_(std::move(options)) {}

  http::Response ServeHTTP(http::Request& req) const;

 private:
  http::Response serveRoot(const http::Request& req) const;
  http::Response servePhonePage(const http::Request& req) const;

  const FrontOptions options_;
};

}  // namespace quarnel::lan
