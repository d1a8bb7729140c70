// For the package's tests only: a route table of the tests' own, the grant check called
// directly, requests made up in memory with the connection they claim to have come on, the
// guarded API served on a real listener, and a hub that records what it is asked.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "http/server.h"
#include "lan/api.h"
#include "lan/hub.h"
#include "lan/internal/access.h"
#include "lan/internal/seal.h"
#include "lan/internal/sealed.h"
#include "lan/internal/table.h"
#include "lan/listeners.h"
#include "lan/siblings.h"

namespace quarnel::lan {

struct ApiTesting {
  static void Route(API& api, std::string path, std::string method, http::Handler handler) {
    api.table_->Route(std::move(path), std::move(method), std::move(handler));
  }
  static void RouteAny(API& api, std::string path, http::Handler handler) {
    api.table_->RouteAny(std::move(path), std::move(handler));
  }
  static void RouteGetPost(API& api, std::string path, http::Handler get, http::Handler post) {
    api.table_->RouteGetPost(std::move(path), std::move(get), std::move(post));
  }
  static void RouteBelow(API& api, std::string prefix, http::Handler handler) {
    api.table_->RouteBelow(std::move(prefix), std::move(handler));
  }
  // The grant check and what a route needs after it, around a handler that answers with the
  // grant's staff member.
  static http::Handler WithGrant(const API& api, bool write, std::string staff_because,
                                 http::Handler handler) {
    return api.table_->WithGrant(
        {.write = write, .staff_because = std::move(staff_because)},
        [handler = std::move(handler)](http::Request& req, const GrantClaims&) {
          return handler(req);
        });
  }
  static base::Result<Seal::Opened> OpenSession(const API& api, EVP_PKEY* own, EVP_PKEY* page,
                                                std::string_view page_key, std::string_view nonce,
                                                std::string_view session_id, std::string_view host,
                                                std::string_view at) {
    return api.seal_->OpenSession(own, page, page_key, nonce, session_id, host, at);
  }
  static std::optional<GrantClaims> Granted(const API& api, const http::Request& req,
                                            http::Response& refusal) {
    return api.access_->Granted(req, refusal);
  }
};

namespace test {

// The LAN secret of the sealing tests, as the server would give it.
inline const base::Bytes kLanKey(32, 0x5a);

// A connection that exists only in a test, of the kind `Base`: what it tells. Deadlines are
// taken and ignored.
template <typename Base>
class MadeUp : public Base {
 public:
  explicit MadeUp(http::ConnectionInfo info) : info_(std::move(info)) {}
  const http::ConnectionInfo& Info() const override { return info_; }
  void SetReadDeadline(base::SteadyTime) override {}
  void RollReadDeadline(base::Duration) override {}
  void ClearReadDeadline() override {}
  void SetWriteDeadline(base::SteadyTime) override {}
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

// A body held in memory; with `fails`, reading it fails after its bytes.
class TextBody final : public http::Request::Body {
 public:
  explicit TextBody(std::string text, bool fails = false) : text_(std::move(text)), fails_(fails) {}
  bool Pending() const override { return at_ < text_.size() || fails_; }
  base::Result<std::size_t> ReadSome(std::span<char> into) override {
    if (at_ == text_.size() && fails_) return base::Error("the connection is closed");
    const std::size_t n = std::min(into.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  bool fails_;
  std::size_t at_ = 0;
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
                            std::string method, std::string target, http::Headers headers,
                            http::Request::Body& body) {
  http::Request req(std::move(method), std::move(target), 11, std::move(headers),
                    base::Context::Background(), conn, body);
  return handler(req);
}
inline http::Response Serve(const http::Handler& handler, http::Connection& conn,
                            std::string method, std::string target, http::Headers headers) {
  NoBody body;
  return Serve(handler, conn, std::move(method), std::move(target), std::move(headers), body);
}

// The API's guard around its own routes alone, served on `listener` behind a gate of 64
// connections in all and from each address; the server's own lines are dropped.
inline base::Result<lan::Server> ServeGuarded(API& api, http::Listener listener) {
  return lan::Serve(NewGate(64, 64)->Listener(std::move(listener)),
                    api.Guard(api.HandlerWith([](http::Request&) { return http::Response{}; })),
                    base::Logger::Discard());
}

// Siblings with fixed ids and printers.
class FixedSiblings final : public Siblings {
 public:
  FixedSiblings(std::vector<std::string> ids, std::vector<std::string> printers)
      : ids_(std::move(ids)), printers_(std::move(printers)) {}
  std::vector<std::string> SiblingIDs() override { return ids_; }
  std::vector<std::string> SiblingPrinters() override { return printers_; }

 private:
  const std::vector<std::string> ids_;
  const std::vector<std::string> printers_;
};

// A hub that keeps what it is asked and answers as the test sets. Its routes are the test's.
class FakeHub final : public Hub {
 public:
  struct Changed {
    std::vector<std::string> kinds;
    std::string source;
    std::string id;
  };

  base::Status IntentRecorded(const std::vector<std::string>& ids) override {
    base::MutexLock lock(mu_);
    recorded_.push_back(ids);
    return fail_;
  }
  std::map<std::string, http::Handler> Routes(OriginTest allow_origin) override {
    base::MutexLock lock(mu_);
    allow_origin_ = std::move(allow_origin);
    return routes_;
  }
  base::Status SyncChanged(const std::vector<std::string>& kinds, std::string_view source,
                           std::string_view id) override {
    base::MutexLock lock(mu_);
    changed_.push_back({kinds, std::string(source), std::string(id)});
    return fail_;
  }
  base::Result<HubToken> Token(std::string_view staff,
                               const std::vector<std::string>& channels) override {
    base::MutexLock lock(mu_);
    asked_.emplace_back(std::string(staff), channels);
    if (!fail_.Ok()) return fail_.Err();
    return token_;
  }

  // Every later call fails with `err` (none: they succeed).
  void FailWith(std::optional<base::Error> err) {
    base::MutexLock lock(mu_);
    fail_ = err ? base::Status(*err) : base::OkStatus();
  }
  void SetToken(HubToken token) {
    base::MutexLock lock(mu_);
    token_ = std::move(token);
  }
  void SetRoutes(std::map<std::string, http::Handler> routes) {
    base::MutexLock lock(mu_);
    routes_ = std::move(routes);
  }
  std::vector<std::vector<std::string>> RecordedCalls() const {
    base::MutexLock lock(mu_);
    return recorded_;
  }
  std::vector<Changed> ChangedCalls() const {
    base::MutexLock lock(mu_);
    return changed_;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> TokenCalls() const {
    base::MutexLock lock(mu_);
    return asked_;
  }
  OriginTest AllowOrigin() const {
    base::MutexLock lock(mu_);
    return allow_origin_;
  }

 private:
  mutable base::Mutex mu_;  // guards everything below
  base::Status fail_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> recorded_ GUARDED_BY(mu_);
  HubToken token_ GUARDED_BY(mu_);
  std::map<std::string, http::Handler> routes_ GUARDED_BY(mu_);
  OriginTest allow_origin_ GUARDED_BY(mu_);
  std::vector<Changed> changed_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::vector<std::string>>> asked_ GUARDED_BY(mu_);
};

}  // namespace test
}  // namespace quarnel::lan
