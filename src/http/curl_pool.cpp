// libcurl's global set-up done once, and the pool of multi and easy handles taken, given back and
// closed.
#include "http/curl_pool.h"

namespace quarnel::http {
namespace {

// A function-local static is initialised once even when several threads make their first pool
// together; later calls do nothing.
void initCurlOnce() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// Either member may be null when libcurl could make only one of the two. The easy handle goes
// first, before the multi handle whose connections it uses.
void closeHandle(CurlHandle& h) {
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
}

}  // namespace

CurlPool::CurlPool(CurlPoolOptions options) : options_(options) { initCurlOnce(); }

CurlPool::~CurlPool() { CloseIdle(); }

CurlHandle CurlPool::Take() {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      CurlHandle h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CurlHandle h{curl_multi_init(), curl_easy_init()};
  if (h.multi != nullptr && options_.connections_per_handle > 0) {
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, options_.connections_per_handle);
  }
  return h;
}

void CurlPool::GiveBack(CurlHandle h) {
  {
    base::MutexLock lock(mu_);
    if (idle_.size() < options_.kept) {
      idle_.push_back(h);
      return;
    }
  }
  closeHandle(h);
}

// The list is swapped out under the lock and closed after it, so other threads need not wait while
// connections shut down.
void CurlPool::CloseIdle() {
  std::vector<CurlHandle> idle;
  {
    base::MutexLock lock(mu_);
    idle.swap(idle_);
  }
  for (CurlHandle& h : idle) closeHandle(h);
}

}  // namespace quarnel::http
