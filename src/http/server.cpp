#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/duration.h"
#include "http/internal/address.h"
#include "http/internal/hangup.h"
#include "http/internal/tls_context.h"
#include "http/internal/wire.h"

namespace quarnel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// An unread body is skipped to keep the connection when it is at most this large and
// arrives within the time below; otherwise the connection ends after the answer.
constexpr std::size_t kSkipBody = 256 * 1024;
constexpr auto kSkipTime = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 16 * 1024;

base::TimePoint after(base::Duration d) {
  return d.count() == 0 ? base::kZeroTime : base::Clock::now() + d;
}

base::TimePoint earliest(base::TimePoint a, base::TimePoint b) {
  if (base::IsZero(a)) return b;
  if (base::IsZero(b)) return a;
  return std::min(a, b);
}

// Beast's synchronous stream over a Wire. The failure behind the last error code is kept, so
// callers report our errors (`ErrTimeout`, `ErrClosed`) rather than Asio's.
class WireStream {
 public:
  explicit WireStream(Wire& wire) : wire_(wire) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      base::Result<std::size_t> n = wire_.ReadSome(static_cast<char*>(b.data()), b.size());
      if (!n.Ok()) return fail(n.AsStatus(), ec);
      if (*n == 0) ec = net::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // A head and its body leave in one system call.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    iovec pieces[16];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    base::Result<std::size_t> n = wire_.WriteSome(pieces, count);
    if (!n.Ok()) return fail(n.AsStatus(), ec);
    return *n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // The I/O failure behind the last error code; Ok when the error came from parsing.
  const base::Status& Failure() const { return failure_; }
  void ClearFailure() { failure_ = base::OkStatus(); }

 private:
  std::size_t fail(base::Status status, beast::error_code& ec) {
    ec =
        base::Is(status.Err(), ErrTimeout) ? net::error::timed_out : net::error::connection_aborted;
    failure_ = std::move(status);
    return 0;
  }

  Wire& wire_;
  base::Status failure_;
};

}  // namespace

Response Response::With(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

base::Result<std::string> Request::ReadBody(std::size_t max_bytes) {
  std::uint64_t declared = 0;
  const std::string& length = headers_.Get("Content-Length");
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
  if (ec == std::errc() && end == length.data() + length.size() && declared > max_bytes) {
    return ErrBodyTooLarge;
  }
  std::string body;
  char buf[kReadChunk];
  for (;;) {
    // One byte past the cap tells a body that is too large from one that fits exactly.
    const std::size_t want = std::min(sizeof buf, max_bytes - body.size() + 1);
    QUARNEL_ASSIGN_OR_RETURN(std::size_t n, ReadSome(std::span<char>(buf, want)));
    if (n == 0) return body;
    body.append(buf, n);
    if (body.size() > max_bytes) return ErrBodyTooLarge;
  }
}

// One connection: its thread runs `Run`, which serves requests until the connection ends.
class Session final : public Connection,
                      public Request::Body,
                      public ChunkWriter,
                      public RawConnection {
 public:
  Session(Server::Impl& server, int fd, Endpoints endpoints, std::unique_ptr<Admission> admission);

  void Run();
  // Close has begun: an idle connection ends now, a long-lived one (a stream, a connection
  // taken over) is told through its context; a request in flight runs on.
  void Closing() {
    wire_.Nudge();
    if (long_lived_) ctx_.Cancel();
  }
  void Cut() {
    wire_.Cut();
    ctx_.Cancel();
  }

  // Connection
  const ConnectionInfo& Info() const override { return info_; }
  void SetReadDeadline(base::TimePoint t) override { wire_.SetReadDeadline(t); }
  void RollReadDeadline(base::Duration window) override { wire_.RollReadDeadline(window); }
  void ClearReadDeadline() override { wire_.SetReadDeadline(base::kZeroTime); }
  void SetWriteDeadline(base::TimePoint t) override { wire_.SetWriteDeadline(t); }
  void ClearWriteDeadline() override { wire_.SetWriteDeadline(base::kZeroTime); }

  // Request::Body
  bool Pending() const override { return body_pending_; }
  base::Result<std::size_t> ReadSome(std::span<char> into) override;

  // ChunkWriter
  base::Status Write(std::string_view chunk) override;
  Connection& Conn() override { return *this; }

 private:
  struct RawSide final : RawConnection {
    explicit RawSide(Session& s) : s(s) {}
    base::Result<std::size_t> ReadSome(std::span<char> into) override;
    base::Status Write(std::string_view bytes) override;
    Connection& Conn() override { return s; }
    Session& s;
  };

  // The connection's exchanges, until it ends.
  void serve();
  // Serves one request whose first bytes are in `buffer_`; false ends the connection.
  bool serveOne(base::TimePoint request_deadline);
  // A stream or a taken-over connection runs until the server closes; from here on, Close
  // ends its context at once.
  void beginLongLived();
  // The server's own answer to a request it cannot hand on; the connection ends after it.
  void answerPlain(int status, std::string_view reason);
  bool writeResponse(Response& res, bool head_only, bool keep_alive);
  bool streamResponse(Response& res, bool head_only, bool keep_alive);
  // Reads and drops what is left of the body, at most `limit` bytes; false when some is left.
  bool skipBody(std::size_t limit);
  void armWrite();

  Server::Impl& server_;
  Wire wire_;
  WireStream stream_;
  beast::flat_buffer buffer_;
  ConnectionInfo info_;
  std::unique_ptr<Admission> admission_;  // released when the session ends
  base::Context ctx_;
  unsigned version_ = 11;
  // The exchange in progress.
  bhttp::request_parser<bhttp::buffer_body>* parser_ = nullptr;
  bool body_pending_ = false;
  bool expect_continue_ = false;
  bool chunked_ = false;
  std::atomic<bool> long_lived_{false};
  RawSide raw_{*this};
};

struct Server::Impl {
  Impl(Listener l, Handler h, Options o)
      : listener(std::move(l)),
        handler(std::move(h)),
        options(std::move(o)),
        ctx(base::Context::Background().WithCancel()),
        wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void acceptLoop();
  void startSession(int fd, Endpoints endpoints, std::unique_ptr<Admission> admission);
  void sessionEnded(std::uint64_t id);
  // Joins the threads of ended sessions.
  void reap();

  struct Running {
    std::shared_ptr<Session> session;
    std::thread thread;
  };

  Listener listener;
  const Handler handler;
  const Options options;
  SslCtxPtr tls;
  const std::string address = listener.Address();
  const int port = listener.Port();
  base::Context ctx;  // every request's context derives from it; cancelled when the grace ends
  const int wake_fd;  // ends the accept loop's wait
  std::unique_ptr<HangupWatcher> hangups;
  std::atomic<bool> closing{false};
  std::thread acceptor;

  std::mutex mu;               // guards running, ended, next_id and closed
  std::condition_variable cv;  // a session ended
  std::map<std::uint64_t, Running> running;
  std::vector<std::thread> ended;
  std::uint64_t next_id = 0;
  bool closed = false;
};

Session::Session(Server::Impl& server, int fd, Endpoints endpoints,
                 std::unique_ptr<Admission> admission)
    : server_(server),
      wire_(fd),
      stream_(wire_),
      admission_(std::move(admission)),
      ctx_(server.ctx.WithCancel()) {
  info_.endpoints = std::move(endpoints);
}

void Session::Run() {
  // The connection's context ends when the peer hangs up, even while a handler runs.
  const std::uint64_t watch = server_.hangups->Watch(wire_.Fd(), ctx_);
  serve();
  server_.hangups->Forget(watch, wire_.Fd());
  ctx_.Cancel();
}

void Session::beginLongLived() {
  long_lived_ = true;
  if (server_.closing) ctx_.Cancel();
}

void Session::serve() {
  const Options& opt = server_.options;
  const base::TimePoint first_head_deadline = after(opt.head_timeout);
  wire_.SetReadDeadline(first_head_deadline);
  wire_.SetWriteDeadline(first_head_deadline);
  if (server_.tls != nullptr) {
    base::Status shaken = wire_.Handshake(server_.tls.get());
    if (!shaken.Ok()) {
      if (!wire_.IsCut()) {
        opt.log.Debug(opt.messages.note,
                      {{"note", shaken.Text()}, {"address", info_.endpoints.remote_address}});
      }
      return;
    }
    info_.tls = true;
    info_.server_name = ServerName(wire_.Tls());
    info_.peer_certificates = PeerChain(wire_.Tls());
  }
  for (bool first = true;; first = false) {
    if (buffer_.size() == 0) {
      // A kept-alive connection waits idle for its next request; the first request's head
      // deadline already runs from the connection's start.
      if (!first) wire_.SetReadDeadline(after(opt.idle_timeout));
      auto space = buffer_.prepare(kReadChunk);
      base::Result<std::size_t> n =
          wire_.ReadSome(static_cast<char*>(space.data()), space.size(), Wire::Wait::kIdle);
      if (!n.Ok() || *n == 0) break;
      buffer_.commit(*n);
    }
    const base::TimePoint request_deadline = after(opt.request_timeout);
    const base::TimePoint head_deadline = first ? first_head_deadline : after(opt.head_timeout);
    wire_.SetReadDeadline(earliest(head_deadline, request_deadline));
    if (!serveOne(request_deadline)) break;
  }
  if (!wire_.IsCut()) wire_.Finish();
}

bool Session::serveOne(base::TimePoint request_deadline) {
  const Options& opt = server_.options;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
  parser.body_limit(boost::none);
  parser_ = &parser;
  body_pending_ = false;
  wire_.RollReadDeadline(base::Duration{0});

  beast::error_code ec;
  stream_.ClearFailure();
  bhttp::read_header(stream_, buffer_, parser, ec);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      answerPlain(431, "Request Header Fields Too Large");
    } else if (stream_.Failure().Ok() && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message) {
      answerPlain(400, "Bad Request");
    }
    return false;
  }

  auto& msg = parser.get();
  version_ = msg.version();
  Headers headers;
  int hosts = 0;
  for (const auto& field : msg) {
    if (field.name() == bhttp::field::host) ++hosts;
    headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  // A request names one host: of two, a check of the Host would see one and a handler might
  // act on the other.
  if (hosts > 1) {
    answerPlain(400, "Bad Request");
    return false;
  }
  body_pending_ = !parser.is_done();
  expect_continue_ =
      body_pending_ && version_ >= 11 && EqualFold(headers.Get("Expect"), "100-continue");
  if (body_pending_) {
    wire_.SetReadDeadline(earliest(after(opt.body_timeout), request_deadline));
  } else {
    wire_.SetReadDeadline(base::kZeroTime);
  }
  wire_.SetWriteDeadline(after(opt.write_timeout));

  const bool head_only = msg.method() == bhttp::verb::head;
  const bool wants_keep_alive = msg.keep_alive();
  Request request(std::string(msg.method_string()), std::string(msg.target()), version_,
                  std::move(headers), ctx_, *this, *this);
  Response res;
  try {
    res = server_.handler(request);
  } catch (const std::exception& e) {
    opt.log.Error(opt.messages.fault,
                  {{"fault", e.what()}, {"address", info_.endpoints.remote_address}});
    return false;
  } catch (...) {
    opt.log.Error(opt.messages.fault,
                  {{"fault", "an unknown exception"}, {"address", info_.endpoints.remote_address}});
    return false;
  }

  if (res.take_over) {
    ClearReadDeadline();
    ClearWriteDeadline();
    parser_ = nullptr;
    body_pending_ = false;
    beginLongLived();
    res.take_over(raw_);
    return false;
  }

  bool keep_alive = wants_keep_alive && !res.close && !server_.closing;
  if (body_pending_ && (expect_continue_ || !skipBody(kSkipBody))) keep_alive = false;
  parser_ = nullptr;
  const bool written = res.stream ? streamResponse(res, head_only, keep_alive)
                                  : writeResponse(res, head_only, keep_alive);
  return written && keep_alive;
}

void Session::armWrite() {
  if (server_.options.write_timeout.count() != 0) {
    wire_.SetWriteDeadline(after(server_.options.write_timeout));
  }
}

bool Session::writeResponse(Response& res, bool head_only, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version_};
  for (const Field& f : res.headers) out.insert(f.name, f.value);
  out.keep_alive(keep_alive);
  out.body() = std::move(res.body);
  beast::error_code ec;
  armWrite();
  try {
    if (head_only) {
      out.content_length(out.body().size());
      bhttp::response_serializer<bhttp::string_body> sr{out};
      bhttp::write_header(stream_, sr, ec);
    } else {
      out.prepare_payload();
      bhttp::write(stream_, out, ec);
    }
  } catch (const std::exception& e) {
    server_.options.log.Warn(server_.options.messages.note, {{"note", e.what()}});
    return false;
  }
  return !ec;
}

bool Session::streamResponse(Response& res, bool head_only, bool keep_alive) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version_};
  for (const Field& f : res.headers) head.insert(f.name, f.value);
  head.erase(bhttp::field::content_length);
  chunked_ = version_ >= 11;
  if (chunked_) {
    head.chunked(true);
  } else {
    keep_alive = false;
  }
  head.keep_alive(keep_alive);
  beast::error_code ec;
  armWrite();
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  bhttp::write_header(stream_, sr, ec);
  if (ec) return false;
  if (head_only) return true;
  base::Status streamed;
  beginLongLived();
  try {
    streamed = res.stream(*this);
  } catch (const std::exception& e) {
    server_.options.log.Error(server_.options.messages.fault,
                              {{"fault", e.what()}, {"address", info_.endpoints.remote_address}});
    return false;
  }
  long_lived_ = false;
  if (!streamed.Ok()) return false;
  if (!chunked_) return true;
  armWrite();
  return wire_.WriteAll("0\r\n\r\n", 5).Ok();
}

base::Status Session::Write(std::string_view chunk) {
  if (chunk.empty()) return base::OkStatus();
  armWrite();
  if (!chunked_) return wire_.WriteAll(chunk.data(), chunk.size());
  char size[20];
  const auto [end, ec] = std::to_chars(size, size + sizeof size, chunk.size(), 16);
  std::string framed;
  framed.reserve(static_cast<std::size_t>(end - size) + chunk.size() + 4);
  framed.append(size, end).append("\r\n").append(chunk).append("\r\n");
  return wire_.WriteAll(framed.data(), framed.size());
}

base::Result<std::size_t> Session::ReadSome(std::span<char> into) {
  if (!body_pending_ || parser_ == nullptr || into.empty()) return std::size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    QUARNEL_RETURN_IF_ERROR(wire_.WriteAll(kContinue.data(), kContinue.size()));
  }
  auto& body = parser_->get().body();
  for (;;) {
    body.data = into.data();
    body.size = into.size();
    beast::error_code ec;
    stream_.ClearFailure();
    bhttp::read_some(stream_, buffer_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t n = into.size() - body.size;
    if (ec) {
      body_pending_ = false;
      if (!stream_.Failure().Ok()) return stream_.Failure().Err();
      if (ec == bhttp::error::partial_message) return ErrClosed;
      return base::Error("the request body is malformed: " + ec.message());
    }
    if (parser_->is_done()) body_pending_ = false;
    if (n > 0 || !body_pending_) return n;
  }
}

bool Session::skipBody(std::size_t limit) {
  const boost::optional<std::uint64_t> left = parser_->content_length_remaining();
  if (left && *left > limit) return false;
  wire_.RollReadDeadline(base::Duration{0});
  wire_.SetReadDeadline(after(kSkipTime));
  char buf[kReadChunk];
  std::size_t skipped = 0;
  while (body_pending_ && skipped <= limit) {
    base::Result<std::size_t> n = ReadSome(std::span<char>(buf, sizeof buf));
    if (!n.Ok()) return false;
    skipped += *n;
  }
  return !body_pending_;
}

void Session::answerPlain(int status, std::string_view reason) {
  Response res = Response::With(status, "text/plain; charset=utf-8",
                                std::to_string(status) + " " + std::string(reason));
  writeResponse(res, false, false);
}

base::Result<std::size_t> Session::RawSide::ReadSome(std::span<char> into) {
  if (into.empty()) return std::size_t{0};
  if (s.buffer_.size() > 0) {
    const std::size_t n = net::buffer_copy(net::buffer(into.data(), into.size()), s.buffer_.data());
    s.buffer_.consume(n);
    return n;
  }
  return s.wire_.ReadSome(into.data(), into.size());
}

base::Status Session::RawSide::Write(std::string_view bytes) {
  return s.wire_.WriteAll(bytes.data(), bytes.size());
}

// --- The server ---

void Server::Impl::acceptLoop() {
  const int fd = listener.fd_;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int timeout = backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
    const int r = ::poll(fds, 2, timeout);
    if (closing) return;
    if (r < 0 && errno != EINTR) {
      options.log.Error(options.messages.stopped,
                        {{"address", address}, {"error", std::strerror(errno)}});
      return;
    }
    reap();
    sockaddr_storage remote{};
    socklen_t remote_len = sizeof remote;
    const int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait, longer each time, and try again.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        continue;
      }
      options.log.Error(options.messages.stopped,
                        {{"address", address}, {"error", std::strerror(err)}});
      return;
    }
    backoff = std::chrono::milliseconds(0);
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &local_len);
    const SocketAddress here = FromSockaddr(reinterpret_cast<sockaddr*>(&local));
    const SocketAddress there = FromSockaddr(reinterpret_cast<sockaddr*>(&remote));
    Endpoints endpoints{here.Text(), there.Text(), here.ip, there.ip};
    std::unique_ptr<Admission> admission;
    try {
      admission = options.gate ? options.gate(endpoints) : std::make_unique<Admission>();
    } catch (...) {
      admission = nullptr;
    }
    if (admission == nullptr) {
      ::close(conn);
      continue;
    }
    startSession(conn, std::move(endpoints), std::move(admission));
  }
}

void Server::Impl::startSession(int fd, Endpoints endpoints, std::unique_ptr<Admission> admission) {
  auto session = std::make_shared<Session>(*this, fd, std::move(endpoints), std::move(admission));
  std::lock_guard lock(mu);
  const std::uint64_t id = next_id++;
  Running& entry = running[id];
  entry.session = session;
  // The thread registers its own end; it cannot reach `running` before this lock is released.
  try {
    entry.thread = std::thread([this, id, session] {
      session->Run();
      sessionEnded(id);
    });
  } catch (const std::system_error& e) {
    // No thread to be had: the connection is closed (and its admission released) at once.
    running.erase(id);
    options.log.Warn(options.messages.note, {{"note", e.what()}});
  }
}

void Server::Impl::sessionEnded(std::uint64_t id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    auto it = running.find(id);
    session = std::move(it->second.session);
    ended.push_back(std::move(it->second.thread));
    running.erase(it);
  }
  cv.notify_all();
}

void Server::Impl::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(ended);
  }
  for (std::thread& t : done) t.join();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(base::Duration{0}); }

base::Result<std::unique_ptr<Server>> Server::Serve(Listener listener, Handler handler,
                                                    Options options) {
  auto impl = std::make_unique<Impl>(std::move(listener), std::move(handler), std::move(options));
  if (impl->options.tls != nullptr) {
    QUARNEL_ASSIGN_OR_RETURN(impl->tls, MakeServerContext(*impl->options.tls));
  }
  if (impl->wake_fd < 0) return base::Error(std::string("eventfd: ") + std::strerror(errno));
  QUARNEL_ASSIGN_OR_RETURN(impl->hangups, HangupWatcher::Start());
  const int fd = impl->listener.fd_;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port; }

base::Status Server::Close(base::Duration grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return base::OkStatus();
    s.closed = true;
  }
  s.closing = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s.wake_fd, &one, sizeof one);
  s.acceptor.join();
  { Listener gone = std::move(s.listener); }

  std::unique_lock lock(s.mu);
  for (auto& [id, entry] : s.running) entry.session->Closing();
  s.cv.wait_for(lock, grace, [&] { return s.running.empty(); });
  // The grace is over: what still runs is cancelled and cut.
  const std::size_t cut = s.running.size();
  s.ctx.Cancel();
  for (auto& [id, entry] : s.running) entry.session->Cut();
  // A cut session ends at its next wait; a handler that ignores its context holds us here.
  s.cv.wait(lock, [&] { return s.running.empty(); });
  lock.unlock();
  s.reap();
  if (cut > 0) {
    return base::Error(std::to_string(cut) + " connection(s) still busy after " +
                       base::DurationText(grace) + " of grace were cut");
  }
  return base::OkStatus();
}

}  // namespace quarnel::http
