// The HTTP client's exchange over a pooled libcurl handle: the request's fields and TLS settings,
// the answer's head and its body cut at the limit, and cancellation through the progress callback.
#include "http/client.h"

#include <curl/curl.h>

#include "http/curl_pool.h"
#include "http/headers.h"

namespace quarnel::http {

namespace {

// Idle handles kept for reuse (each keeps its connections open).
constexpr std::size_t kPooled = 8;

// What the callbacks of one exchange fill in.
struct Exchange {
  const base::Context* ctx;
  std::size_t max_body;
  const ClientRequest* request;
  CURL* easy;
  ClientResponse response;
  std::size_t body_bytes = 0;  // handed on so far, kept or given to `body_to`
};

// Hands a piece of the body on; false when the caller's sink wants no more.
bool keep(Exchange* ex, const char* data, std::size_t n) {
  ex->body_bytes += n;
  if (!ex->request->body_to) {
    ex->response.body.append(data, n);
    return true;
  }
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  return ex->request->body_to(static_cast<int>(status), std::string_view(data, n));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a "100 Continue", for example): only the last one counts.
    ex->response.headers = Headers();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex->response.headers.Add(std::string(TrimHeaderSpace(line.substr(0, colon))),
                             std::string(TrimHeaderSpace(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  const std::size_t n = size * count;
  const std::size_t room = ex->max_body - ex->body_bytes;
  if (n <= room) {
    if (keep(ex, data, n)) return n;
  } else {
    // Keep what fits and stop reading: the rest is not wanted.
    (void)keep(ex, data, room);
  }
  ex->response.truncated = true;
  return 0;
}

int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(arg)->ctx->Done() ? 1 : 0;
}

curl_blob blobOf(const std::string& text) {
  return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}

  const ClientOptions options;
  CurlPool pool{CurlPoolOptions{.kept = kPooled}};
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

base::Result<ClientResponse> Client::Do(const base::Context& ctx,
                                        const ClientRequest& request) const {
  const std::string what = request.method + " " + request.url;
  if (ctx.Done()) return base::Wrap(ctx.Cause(), what);
  base::Duration timeout = request.timeout.count() != 0 ? request.timeout : impl_->options.timeout;
  if (const auto deadline = ctx.Deadline()) {
    const base::Duration left = *deadline - base::SteadyClock::now();
    if (left.count() <= 0) return base::Wrap(base::ErrDeadlineExceeded, what);
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }

  CurlHandle h = impl_->pool.Take();
  if (h.multi == nullptr || h.easy == nullptr) {
    impl_->pool.GiveBack(h);
    return base::Error(what + ": libcurl could not make a handle");
  }
  CURL* e = h.easy;
  curl_easy_reset(e);
  Exchange ex{&ctx, request.max_body_bytes, &request, e, {}};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!impl_->options.proxy_from_environment) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // A "User-Agent" field of the request's own takes its place.
  if (!impl_->options.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  if (timeout.count() != 0) {
    const auto ms = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  }

  const std::string& m = request.method;
  const bool sends_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* fields = nullptr;
  for (const Field& f : request.headers) {
    // "Name;" is libcurl's way of sending a field with an empty value.
    const std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    fields = curl_slist_append(fields, line.c_str());
  }
  if (sends_body && !request.headers.Has("Content-Type")) {
    // libcurl would label the body a form; only the caller names its type.
    fields = curl_slist_append(fields, "Content-Type:");
  }
  fields = curl_slist_append(fields, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, fields);

  const ClientTls& tls = impl_->options.tls;
  curl_blob ca = blobOf(tls.ca_pem);
  curl_blob cert = blobOf(tls.certificate_pem);
  curl_blob key = blobOf(tls.key_pem);
  if (!tls.ca_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (!tls.certificate_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  curl_multi_add_handle(h.multi, e);
  {
    // A cancellation wakes the wait at once rather than at libcurl's next progress call.
    base::CancelCallback wake = ctx.OnCancel([multi = h.multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(h.multi, e);
  curl_easy_reset(e);  // drops the pointers into this call's frame; connections stay
  curl_slist_free_all(fields);
  impl_->pool.GiveBack(h);

  if (cancelled || result == CURLE_ABORTED_BY_CALLBACK ||
      (result == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
    return base::Wrap(ctx.Done() ? ctx.Cause() : base::ErrCanceled, what);
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // The context's deadline may have bound the time-out without its timer having fired yet.
    const auto deadline = ctx.Deadline();
    if (deadline && *deadline <= base::SteadyClock::now()) {
      return base::Wrap(base::ErrDeadlineExceeded, what);
    }
    return base::Wrap(ErrTimeout, what);
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && ex.response.truncated)) {
    return base::Error(what + ": " +
                       (error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
  }
  ex.response.status = static_cast<int>(status);
  return std::move(ex.response);
}

}  // namespace quarnel::http
