// The client of the control channel, compiled into the bridge (its commands and launcher) and
// the tray program. Each call is one HTTP exchange with the bridge on this PC; the client sends
// X-Quarnel-Control with its token, or "1" when it has none.
//
// A `Client` keeps nothing between exchanges (its HTTP client only reuses connections) and may
// be used from several threads at once; copies share the HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace boost::json {
class value;
}
namespace quarnel::http {
class Client;
}

namespace quarnel::control {

// Decodes an answer's body into the caller's value; its error is the decoder's.
using Decoder = std::function<base::Status(std::string_view body)>;

// A decoder that reads the body as one JSON text into `out` (the bridge's strict reader).
Decoder DecodeJson(boost::json::value* out);

class Client {
 public:
  // The longest answer body kept; the rest is cut without an error.
  static constexpr std::size_t kMaxBody = 1 << 20;
  // The HTTP time-out of one exchange.
  static constexpr base::Duration kTimeout = std::chrono::seconds(5);

  // A client of the channel at `addr` ("127.0.0.1:47610"); an empty token sends "1".
  Client(std::string addr, std::string token, base::Duration timeout);

  // GET /status and GET /found, the body handed to `into`.
  base::Status Status(const base::Context& ctx, const Decoder& into) const;
  base::Status Found(const base::Context& ctx, const Decoder& into) const;
  // POST /enable, /disable, /restart; only the status code counts.
  base::Status Enable(const base::Context& ctx) const;
  base::Status Disable(const base::Context& ctx) const;
  base::Status Restart(const base::Context& ctx) const;

 private:
  // The one exchange under all of them: "the control address is empty" for a client without an
  // address, the transport's error as it is, "the bridge answered
  // %d: %s" (the body as read) for a status outside 2xx, else the decoder's error, if any.
  base::Status doExchange(const base::Context& ctx, const char* method, const char* path,
                          const Decoder* into) const;

  std::string addr_;                    // host and port of the channel
  std::string token_;                   // empty: send "1"
  std::shared_ptr<http::Client> http_;  // with the exchange's time-out
};

// A client of the channel at `addr` with no token, and with one; both time out after 5 s.
Client NewClient(std::string addr);
Client NewClientWithToken(std::string addr, std::string token);

}  // namespace quarnel::control
