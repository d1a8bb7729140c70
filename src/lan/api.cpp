#include "lan/api.h"

#include "base/trim_space.h"
#include "lan/internal/answer.h"
#include "lan/internal/text.h"

namespace quarnel::lan {

namespace {

constexpr auto kAddressesKept = std::chrono::seconds(5);

}  // namespace

std::unique_ptr<API> API::New(Config config) {
  return std::unique_ptr<API>(new API(std::move(config)));
}

API::API(Config config)
    : config_(std::move(config)),
      hello_(10, 2),
      seal_(10, 2),
      offline_limit_(60, 20),
      sessions_(config_.now) {
  route("/lan/v1/hello", "GET", [this](http::Request& req) { return hello(req); });
  route("/lan/v1/realtime-token", "POST",
        withGrant(
            {}, [this](http::Request&, const GrantClaims& grant) { return realtimeToken(grant); }));
  route("/lan/v1/changed", "POST",
        withGrant({}, [this](http::Request& req, const GrantClaims&) { return changed(req); }));
  route("/lan/v1/status", "GET",
        withGrant({}, [this](http::Request&, const GrantClaims&) { return status(); }));
  routeOffline();
  routeTickets();
  route("/lan/v1/seal", "POST", [this](http::Request& req) { return serveSeal(req); });
  route("/lan/v1/sealed", "POST", [this](http::Request& req) { return serveSealed(req); });
  if (config_.hub != nullptr) routeHub();
}

void API::route(std::string path, std::string method, http::Handler handler) {
  own_.Exact(std::move(path), cors(only(std::move(method), std::move(handler))));
}

void API::routeGetPost(std::string path, http::Handler get, http::Handler post) {
  routeAny(std::move(path), [get = std::move(get), post = std::move(post)](http::Request& req) {
    if (req.Method() == "GET") return get(req);
    if (req.Method() == "POST") return post(req);
    http::Response res = problem(405, "method_not_allowed", "this call is made with GET or POST");
    res.headers.Set("Allow", "GET, POST, OPTIONS");
    return res;
  });
}

void API::routeAny(std::string path, http::Handler handler) {
  own_.Exact(std::move(path), cors(std::move(handler)));
}

void API::routeBelow(std::string prefix, http::Handler handler) {
  own_.Below(std::move(prefix), cors(std::move(handler)));
}

void API::SetAccess(std::string_view secret, const std::vector<std::string>& origins) {
  std::vector<base::Bytes> keys = grantKeys(secret);
  if (keys.empty() && !base::TrimSpace(secret).empty()) {
    config_.log.Error(
        "the server's LAN secret is too short to be used; pages cannot use this bridge until it "
        "is replaced");
  }
  std::vector<std::string> set;
  for (const std::string& origin : origins) {
    std::string_view o = base::TrimSpace(origin);
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    if (!o.empty()) set.push_back(Lower(o));
  }
  base::MutexLock lock(mu_);
  keys_ = std::move(keys);
  origins_ = std::move(set);
}

bool API::Ready() const {
  base::MutexLock lock(mu_);
  return !keys_.empty();
}

std::vector<std::string> API::Addresses() const {
  base::MutexLock lock(mu_);
  if (!config_.addresses) return {};
  const base::TimePoint now = config_.now();
  if (now - addresses_at_ > kAddressesKept) {
    addresses_ = config_.addresses();
    addresses_at_ = now;
  }
  return addresses_;
}

}  // namespace quarnel::lan
