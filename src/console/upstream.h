// The console origin: the address of the shop's web console that the server names, checked
// before anything is passed to it. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::console {

// A console origin: a lower-cased scheme and host, nothing else.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // the host with its port when one was written: "shop.example:8443"
  std::string name;    // the host without port and brackets: "shop.example", "::1"
  std::string port;    // the port as written; empty when none was

  // "https://shop.example:8443"
  std::string Text() const { return scheme + "://" + host; }
};

// The server's console address as a `Target`, or why it cannot be one: "the server has named
// no console address for this shop", "the console address the server named cannot be read" or
// "the console address the server named is not an http or https origin".
base::Result<Target> Upstream(std::string_view text);

}  // namespace quarnel::console
