// The console's transport over libcurl: one exchange with the answer's head first and the body
// streamed at the caller's pace, with the dial guard shown every address, behind a proxy too.
#include "console/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/host_port.h"
#include "console/internal/curl_url.h"
#include "http/curl_pool.h"
#include "http/headers.h"

namespace quarnel::console {

const base::Error ErrNotInTime(
    "the console did not begin to answer in time for a file the bridge holds");
const base::Error ErrRequestBody("the request's body did not arrive whole");

namespace {

constexpr std::size_t kPooled = 16;        // idle handles kept, each with its connections
constexpr long kConnectionsPerHandle = 2;  // so at most 32 idle connections
constexpr long kBufferBytes = 256 * 1024;  // libcurl's receive buffer

// A variable of the environment, or none when it is unset or empty.
std::optional<std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string cased(std::string text, int (*to)(int)) {
  for (char& c : text) c = static_cast<char>(to(static_cast<unsigned char>(c)));
  return text;
}

// Whether the environment names a proxy for `scheme`, read as libcurl reads it: "http_proxy"
// (lower case only) or "<scheme>_proxy" in either case, then "all_proxy" or "ALL_PROXY".
// "no_proxy" is not read: a name it exempts is dialled, and so checked, all the same.
bool proxied(const std::string& scheme) {
  const std::string name = cased(scheme, std::tolower) + "_proxy";
  return variable(name) || (name != "http_proxy" && variable(cased(name, std::toupper))) ||
         variable("all_proxy") || variable("ALL_PROXY");
}

std::optional<std::string> urlPart(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Through a proxy the dial guard sees only the proxy's address: the URL's own host is
// resolved here and each of its addresses, with the URL's port, is shown to the guard first.
base::Status guardBehindProxy(const std::string& url,
                              const std::function<base::Status(const std::string&)>& guard) {
  // The common case, no proxy at all, needs no look at the URL.
  if (!proxied("http") && !proxied("https")) return base::OkStatus();
  const std::unique_ptr<CURLU, FreeURL> u(curl_url());
  if (u == nullptr ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Error("the address " + url + " cannot be read");
  }
  const std::optional<std::string> scheme = urlPart(u.get(), CURLUPART_SCHEME);
  if (!scheme || !proxied(*scheme)) return base::OkStatus();
  std::string host = urlPart(u.get(), CURLUPART_HOST).value_or("");
  const std::string port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0");
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    // A name that cannot be looked at here is not handed on: the proxy might find this PC
    // under it. The guard refuses an address that is none.
    return guard(base::JoinHostPort("", port));
  }
  base::Status allowed;
  for (const addrinfo* a = found; a != nullptr && allowed.Ok(); a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        a->ai_family == AF_INET6
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, bytes, text, sizeof text) == nullptr) continue;
    allowed = guard(base::JoinHostPort(text, port));
  }
  ::freeaddrinfo(found);
  return allowed;
}

// One exchange in flight: libcurl's callbacks fill it in, `Next` drains it.
class CurlAnswer final : public Answer {
 public:
  CurlAnswer(std::shared_ptr<http::CurlPool> pool, http::CurlHandle h, const base::Context& ctx,
             const TransportOptions& options)
      : pool_(std::move(pool)), h_(h), ctx_(ctx), options_(options) {}
  ~CurlAnswer() override {
    curl_multi_remove_handle(h_.multi, h_.easy);
    curl_easy_reset(h_.easy);  // drops the pointers into this object; connections stay
    curl_slist_free_all(fields_);
    curl_slist_free_all(resolve_);
    pool_->GiveBack(h_);
  }

  base::Status Start(const Outgoing& out);
  base::Status Stream(const std::function<base::Status(std::string_view)>& sink,
                      const std::function<int()>& writable) override;

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* arg);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* arg);
  static std::size_t onRead(char* data, std::size_t size, std::size_t count, void* arg);
  static curl_socket_t onOpenSocket(void* arg, curlsocktype purpose, curl_sockaddr* address);

  // Runs the transfer until `enough` holds or it ends; an error when it cannot go on.
  template <typename Enough>
  base::Status drive(Enough enough);
  base::Error failure(CURLcode code) const;

  std::shared_ptr<http::CurlPool> pool_;
  http::CurlHandle h_;
  const base::Context ctx_;
  const TransportOptions& options_;
  std::string what_;
  curl_slist* fields_ = nullptr;
  curl_slist* resolve_ = nullptr;
  http::Request* body_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {};

  bool head_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;  // body bytes wait in libcurl until the sink is there
  const std::function<base::Status(std::string_view)>* sink_ = nullptr;
  const std::function<int()>* writable_ = nullptr;  // the sink's peer, waited for beside libcurl
  std::optional<base::Error> sink_failed_;
  std::optional<base::Error> refused_;      // the dial guard's refusal
  std::optional<base::Error> body_failed_;  // reading the browser's body failed
  base::SteadyTime not_in_time_{};          // zero: none
  base::SteadyTime head_by_{};
};

std::size_t CurlAnswer::onHeader(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* a = static_cast<CurlAnswer*>(arg);
  const std::string_view line(data, size * count);
  if (a->head_done_) return size * count;  // trailers
  if (line.starts_with("HTTP/")) {
    a->headers = http::Headers();
    const std::size_t space = line.find(' ');
    a->status = space == std::string_view::npos
                    ? 0
                    : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (http::TrimHeaderSpace(line).empty()) {
    // The end of a head: an interim answer (1xx) is followed by another.
    if (a->status >= 200) a->head_done_ = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    a->headers.Add(std::string(http::TrimHeaderSpace(line.substr(0, colon))),
                   std::string(http::TrimHeaderSpace(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t CurlAnswer::onBody(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* a = static_cast<CurlAnswer*>(arg);
  if (a->sink_ == nullptr) {
    // The head is being handed over: the body waits in libcurl until it is asked for.
    a->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  base::Status taken = (*a->sink_)(std::string_view(data, size * count));
  if (!taken.Ok()) {
    a->sink_failed_ = taken.Err();
    return 0;  // ends the transfer
  }
  return size * count;
}

std::size_t CurlAnswer::onRead(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* a = static_cast<CurlAnswer*>(arg);
  base::Result<std::size_t> n = a->body_->ReadSome(std::span<char>(data, size * count));
  if (n.Ok()) return *n;
  a->body_failed_ = n.Err();
  return CURL_READFUNC_ABORT;
}

curl_socket_t CurlAnswer::onOpenSocket(void* arg, curlsocktype purpose, curl_sockaddr* address) {
  auto* a = static_cast<CurlAnswer*>(arg);
  if (purpose == CURLSOCKTYPE_IPCXN && a->options_.dial_guard) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
      port = ntohs(in->sin6_port);
    }
    base::Status allowed = a->options_.dial_guard(base::JoinHostPort(host, std::to_string(port)));
    if (!allowed.Ok()) {
      a->refused_ = allowed.Err();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

base::Status CurlAnswer::Start(const Outgoing& out) {
  what_ = out.method + " " + out.url;
  if (h_.multi == nullptr || h_.easy == nullptr) {
    return base::Error(what_ + ": libcurl could not make a handle");
  }
  CURL* e = h_.easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, out.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  for (const std::string& pin : options_.resolve)
    resolve_ = curl_slist_append(resolve_, pin.c_str());
  if (resolve_ != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);

  if (out.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (out.body != nullptr) {
    body_ = out.body;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(out.body_length));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  } else if (out.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  }

  for (const http::Field& f : out.headers) {
    // "Name;" is libcurl's way of sending a field with an empty value.
    const std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    fields_ = curl_slist_append(fields_, line.c_str());
  }
  // None of libcurl's own fields: "Name:" takes a default away.
  if (!out.headers.Has("Accept")) fields_ = curl_slist_append(fields_, "Accept:");
  if (!out.headers.Has("Expect")) fields_ = curl_slist_append(fields_, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, fields_);

  if (options_.dial_guard) {
    QUARNEL_RETURN_IF_ERROR(guardBehindProxy(out.url, options_.dial_guard));
  }
  const base::SteadyTime now = base::SteadyClock::now();
  if (out.first_answer_within.count() != 0) not_in_time_ = now + out.first_answer_within;
  if (options_.header_timeout.count() != 0) head_by_ = now + options_.header_timeout;
  curl_multi_add_handle(h_.multi, e);
  QUARNEL_RETURN_IF_ERROR(drive([this] { return head_done_; }));
  if (!head_done_) {
    // The transfer ended without a head: a failure, or an answer libcurl took whole.
    if (result_ != CURLE_OK || status == 0) return failure(result_);
  }
  return base::OkStatus();
}

base::Error CurlAnswer::failure(CURLcode code) const {
  if (refused_) return *refused_;
  if (body_failed_) return base::Wrap(ErrRequestBody, what_ + ": " + body_failed_->Text());
  return base::Error(what_ + ": " +
                     (error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(code)));
}

template <typename Enough>
base::Status CurlAnswer::drive(Enough enough) {
  // A cancellation wakes the wait at once.
  base::CancelCallback wake = ctx_.OnCancel([multi = h_.multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h_.multi, &running) != CURLM_OK) {
      finished_ = true;
      result_ = CURLE_FAILED_INIT;
      return base::Error(what_ + ": libcurl failed");
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h_.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result_ = msg->data.result;
      }
      finished_ = true;
      return base::OkStatus();
    }
    if (enough()) return base::OkStatus();
    if (ctx_.Done()) return base::Wrap(ctx_.Cause(), what_);
    const base::SteadyTime now = base::SteadyClock::now();
    base::Duration wait = std::chrono::seconds(1);
    if (!head_done_) {
      if (!base::IsZero(not_in_time_)) {
        if (now >= not_in_time_) return ErrNotInTime;
        wait = std::min<base::Duration>(wait, not_in_time_ - now);
      }
      if (!base::IsZero(head_by_)) {
        if (now >= head_by_) return base::Error(what_ + ": the console sent no answer in time");
        wait = std::min<base::Duration>(wait, head_by_ - now);
      }
    }
    const int ms = static_cast<int>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    curl_waitfd peer{-1, CURL_WAIT_POLLOUT, 0};
    if (writable_ != nullptr && *writable_) peer.fd = (*writable_)();
    curl_multi_poll(h_.multi, peer.fd < 0 ? nullptr : &peer, peer.fd < 0 ? 0 : 1, ms, nullptr);
  }
}

base::Status CurlAnswer::Stream(const std::function<base::Status(std::string_view)>& sink,
                                const std::function<int()>& writable) {
  sink_ = &sink;
  writable_ = &writable;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(h_.easy, CURLPAUSE_CONT);  // may hand the waiting bytes over at once
  }
  // After each round of reading, the sink hears that nothing more has come for now.
  const auto caught_up = [this] {
    if (!sink_failed_) {
      base::Status taken = (*sink_)(std::string_view());
      if (!taken.Ok()) sink_failed_ = taken.Err();
    }
    return sink_failed_.has_value();
  };
  if (!finished_) QUARNEL_RETURN_IF_ERROR(drive(caught_up));
  if (!sink_failed_) caught_up();
  if (sink_failed_) return *sink_failed_;
  if (result_ != CURLE_OK) return failure(result_);
  return base::OkStatus();
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {}
  base::Result<std::unique_ptr<Answer>> RoundTrip(const base::Context& ctx,
                                                  const Outgoing& out) override {
    auto answer = std::make_unique<CurlAnswer>(pool_, pool_->Take(), ctx, options_);
    QUARNEL_RETURN_IF_ERROR(answer->Start(out));
    return std::unique_ptr<Answer>(std::move(answer));
  }
  void CloseIdle() override { pool_->CloseIdle(); }

 private:
  const TransportOptions options_;
  std::shared_ptr<http::CurlPool> pool_ = std::make_shared<http::CurlPool>(
      http::CurlPoolOptions{.kept = kPooled, .connections_per_handle = kConnectionsPerHandle});
};

}  // namespace

std::shared_ptr<Transport> NewTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace quarnel::console
