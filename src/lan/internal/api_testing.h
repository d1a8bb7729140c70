// For the package's tests only: a route table of the tests' own, the grant check called
// directly, and requests made up in memory with the connection they claim to have come on.
#pragma once

#include <optional>
#include <string>

#include "http/server.h"
#include "lan/api.h"
#include "lan/internal/sealed.h"

namespace quarnel::lan {

struct ApiTesting {
  static void Route(API& api, std::string path, std::string method, http::Handler handler) {
    api.route(std::move(path), std::move(method), std::move(handler));
  }
  static void RouteAny(API& api, std::string path, http::Handler handler) {
    api.routeAny(std::move(path), std::move(handler));
  }
  static std::optional<GrantClaims> Granted(const API& api, const http::Request& req,
                                            http::Response& refusal) {
    return api.granted(req, refusal);
  }
};

namespace test {

// A connection that exists only in a test, of the kind `Base`: what it tells. Deadlines are
// taken and ignored.
template <typename Base>
class MadeUp : public Base {
 public:
  explicit MadeUp(http::ConnectionInfo info) : info_(std::move(info)) {}
  const http::ConnectionInfo& Info() const override { return info_; }
  void SetReadDeadline(base::TimePoint) override {}
  void RollReadDeadline(base::Duration) override {}
  void ClearReadDeadline() override {}
  void SetWriteDeadline(base::TimePoint) override {}
  void ClearWriteDeadline() override {}

 private:
  http::ConnectionInfo info_;
};

// One inside a sealed session, which tells whether it was proven.
class MadeUpConnection final : public MadeUp<SealedConnection> {
 public:
  using MadeUp::MadeUp;
  void Prove() override { proven = true; }
  bool proven = false;
};

// One not inside a sealed session.
using PlainConnection = MadeUp<http::Connection>;

class NoBody final : public http::Request::Body {
 public:
  bool Pending() const override { return false; }
  base::Result<std::size_t> ReadSome(std::span<char>) override { return std::size_t{0}; }
};

// Where a made-up request arrived: "192.168.1.20:47611"; "" for a connection without a TCP
// address.
inline http::ConnectionInfo ArrivedAt(const std::string& local_address, bool tls = false) {
  http::ConnectionInfo info;
  info.tls = tls;
  info.endpoints.local_address = local_address;
  info.endpoints.remote_address = "192.168.1.77:50000";
  info.endpoints.remote_host = "192.168.1.77";
  if (!local_address.empty()) {
    const std::size_t colon = local_address.rfind(':');
    std::string host = local_address.substr(0, colon);
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
    info.endpoints.local_host = host;
  }
  return info;
}

// One made-up request served by `handler`.
inline http::Response Serve(const http::Handler& handler, http::Connection& conn,
                            std::string method, std::string target, http::Headers headers) {
  NoBody body;
  http::Request req(std::move(method), std::move(target), 11, std::move(headers),
                    base::Context::Background(), conn, body);
  return handler(req);
}

}  // namespace test
}  // namespace quarnel::lan
