// `CurlPool`: libcurl transfer handles kept for reuse, so that an exchange finds the
// connections of an earlier one still open. A handle is a multi handle, whose connection cache
// its easy handle uses, with that easy handle; they are made, kept and closed together.
// libcurl's global state is set up once, when the first pool is made.
//
// Thread-safety: any thread may take, give back and close at once. A handle taken is the
// taker's alone until it is given back, to the pool it came from, which must outlive it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <vector>

#include "base/mutex.h"

namespace quarnel::http {

struct CurlHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct CurlPoolOptions {
  std::size_t kept = 8;             // idle handles kept, each with its connections
  long connections_per_handle = 0;  // each handle's connection cache; 0: libcurl's own size
};

class CurlPool {
 public:
  explicit CurlPool(CurlPoolOptions options = {});
  ~CurlPool();  // closes the idle handles
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // An idle handle, or a new one; a member is null when libcurl could not make it.
  CurlHandle Take() EXCLUDES(mu_);
  // Keeps the handle while fewer than `kept` are idle; closes it otherwise.
  void GiveBack(CurlHandle h) EXCLUDES(mu_);
  // Closes every idle handle with its connections.
  void CloseIdle() EXCLUDES(mu_);

 private:
  const CurlPoolOptions options_;
  base::Mutex mu_;
  std::vector<CurlHandle> idle_ GUARDED_BY(mu_);
};

}  // namespace quarnel::http
