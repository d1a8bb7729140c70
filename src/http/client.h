// The bridge's one HTTP client, over libcurl.
//
// It never follows redirects (a 3xx is an answer like any other); it keeps at most
// `max_body_bytes` of an answer's body and says when it cut one (`truncated`), so each caller
// decides whether a longer body is an error; and it ends an exchange when the caller's context
// is cancelled or its deadline passes, or when the exchange's own time-out passes. TLS can
// trust a given authority instead of the system's and present a client certificate (mutual
// TLS). Every request carries the client's user agent unless it sets "User-Agent" itself.
//
// A `Client` is thread-safe; exchanges run on the caller's thread, each on a libcurl handle of
// a small pool, so connections are reused between exchanges.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/version.h"
#include "http/errors.h"
#include "http/headers.h"

namespace quarnel::http {

struct ClientTls {
  // PEM roots trusted instead of the system's; empty: the system's.
  std::string ca_pem;
  // A PEM client certificate (leaf first, then its chain) and its PEM key; empty: none.
  std::string certificate_pem;
  std::string key_pem;
};

struct ClientOptions {
  // One exchange as a whole (connecting, sending, the answer and its body). Zero: none.
  base::Duration timeout = std::chrono::seconds(30);
  ClientTls tls{};
  // Take a proxy from the environment (http_proxy, https_proxy, no_proxy) as libcurl reads
  // it. Off: always connect directly, which loopback and sibling calls need.
  bool proxy_from_environment = false;
  // The "User-Agent" of a request that names none; empty: none. Servers and proxies may
  // refuse a request without one.
  std::string user_agent = std::string("quarnel/") + base::kVersion;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  // Sent when not empty, and always for POST, PUT and PATCH (as an empty body).
  std::string body{};
  // The body kept of the answer; beyond it the answer is cut and `truncated` set.
  std::size_t max_body_bytes = 1 << 20;
  // This exchange's own time-out instead of the client's. Zero: the client's.
  base::Duration timeout{0};
  // When set, the answer's body is handed here piece by piece, with the answer's status,
  // instead of being kept in `body` (a large download need not sit in memory); the cap of
  // `max_body_bytes` still holds. A false return stops reading: the answer is given as it
  // is, with `truncated` set.
  std::function<bool(int status, std::string_view piece)> body_to{};
};

struct ClientResponse {
  int status = 0;
  // The answer's header fields (those of the final answer, not of a "100 Continue").
  Headers headers;
  std::string body;
  // The body was longer than `max_body_bytes`; `body` holds its first `max_body_bytes`.
  bool truncated = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. A failure to connect, send or read is an error whose text names the method
  // and URL; a cancelled context gives an error that `Is` `base::ErrCanceled` (or
  // `base::ErrDeadlineExceeded`), a passed time-out one that `Is` `ErrTimeout`. Any status
  // is an answer, not an error.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::http
