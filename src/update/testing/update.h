// For the update package's tests: a program file served on loopback, and manifests signed
// with the tests' update key that offer it.
#pragma once

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/hex.h"
#include "http/server.h"
#include "support/update_key.h"
#include "update/state.h"

namespace quarnel::update {

// States print as the JSON they are written as.
inline void PrintTo(const State& s, std::ostream* os) { *os << StateJson(s); }

}  // namespace quarnel::update

namespace quarnel::update::testing {

using namespace std::chrono_literals;

inline std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(d);
}

// Serves files by path on 127.0.0.1; an unknown path is answered 404.
class FileServer {
 public:
  FileServer() {
    auto listener = http::Listener::Listen("127.0.0.1:0").Value();
    server_ = http::Server::Serve(
                  std::move(listener),
                  [this](http::Request& req) {
                    held_ += hold_.load() ? 1 : 0;
                    while (hold_.load() && !req.Context().Done()) req.Context().SleepFor(5ms);
                    std::lock_guard lock(mu_);
                    auto it = files_.find(req.Target());
                    if (it == files_.end()) return http::Response::With(404, "text/plain", "no");
                    return http::Response::With(200, "application/octet-stream", it->second);
                  },
                  http::Options{})
                  .Value();
  }
  void Put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(bytes);
  }
  // While held, answers wait (until the client hangs up).
  void Hold(bool on) { hold_.store(on); }
  // Whether a held answer has begun waiting.
  bool WaitForHeld() const {
    for (int i = 0; i < 2000 && held_.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return held_.load() > 0;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

 private:
  std::atomic<bool> hold_{false};
  std::atomic<int> held_{0};
  std::mutex mu_;  // guards files_
  std::map<std::string, std::string> files_;
  std::unique_ptr<http::Server> server_;
};

struct SignedOffer {
  base::Bytes manifest;
  base::Bytes signature;
};

// A manifest of `version` with one linux/amd64 build at `url`, signed with the test key.
inline SignedOffer Offer(const std::string& version, const std::string& url,
                         const std::string& sha256, std::int64_t size) {
  const std::string text = R"({"version":")" + version +
                           R"(","artifacts":{"linux/amd64":{"url":")" + url + R"(","sha256":")" +
                           sha256 + R"(","size":)" + std::to_string(size) + "}}}";
  base::Bytes m(text.begin(), text.end());
  return {m, quarnel::testing::SignWithTestKey(m)};
}

}  // namespace quarnel::update::testing
