// One connection's loop: reading a request head under its deadlines, refusing targets other than a
// path, handing the request to the handler, and writing a plain, streamed or file answer.
#include "http/internal/session.h"

#include <unistd.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <memory>

#include "base/sys_error.h"

namespace quarnel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// An unread body is skipped to keep the connection when it is at most this large and
// arrives within the time below; otherwise the connection ends after the answer.
constexpr std::size_t kSkipBody = 256 * 1024;
constexpr auto kSkipTime = std::chrono::seconds(1);
// Size of the read that starts a request and of the stack buffer skipBody drains into.
constexpr std::size_t kReadChunk = 16 * 1024;

// A deadline `d` from now; none for zero.
base::SteadyTime after(base::Duration d) {
  return d.count() == 0 ? base::kZeroSteadyTime : base::SteadyClock::now() + d;
}

// A zero time stands for no deadline, so it must lose to a real one instead of being compared as a
// point in time. Both zero gives zero, again no deadline.
base::SteadyTime earliest(base::SteadyTime a, base::SteadyTime b) {
  if (base::IsZero(a)) return b;
  if (base::IsZero(b)) return a;
  return std::min(a, b);
}

// The Content-Length a handler set, or -1 when it set none that reads as a length.
std::int64_t declaredLength(const Headers& headers) {
  if (!headers.Has("Content-Length")) return -1;
  const std::string& text = headers.Get("Content-Length");
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be a number: "12" gives 12, while "12 ", "12abc", "-5" and a value too
  // big for 64 bits all give -1.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

}  // namespace

Session::Session(const Serving& serving, int fd, base::WakeFd wake, Endpoints endpoints,
                 std::unique_ptr<Admission> admission)
    : serving_(serving),
      wire_(fd, std::move(wake)),
      stream_(wire_),
      admission_(std::move(admission)),
      ctx_(serving.ctx.WithCancel()) {
  info_.endpoints = std::move(endpoints);
}

// An ordinary handler is left to finish, and serveOne then reads closing and drops keep-alive. A
// streamed answer or a taken-over connection may have no end of its own, so its context is
// cancelled.
void Session::Closing() {
  wire_.Nudge();
  if (long_lived_) ctx_.Cancel();
}

void Session::Cut() {
  wire_.Cut();
  ctx_.Cancel();
}

void Session::Run() {
  // The connection's context ends when the peer hangs up, even while a handler runs.
  const std::uint64_t watch = serving_.hangups->Watch(wire_.Fd(), ctx_);
  serve();
  // The watch holds the descriptor and the context, so it is taken back before the session lets go
  // of either.
  serving_.hangups->Forget(watch, wire_.Fd());
  ctx_.Cancel();
}

void Session::beginLongLived() {
  // The flag goes up before closing is read. A Closing() that ran earlier saw no flag and did not
  // cancel, and the check below makes up for it; in the reverse order a shutdown falling between
  // the two steps would be missed by both. This counts on closing being set before Closing() is
  // called.
  long_lived_ = true;
  if (serving_.closing) ctx_.Cancel();
}

void Session::serve() {
  const Options& opt = serving_.options;
  // Taken once, so the handshake and the first head share one head_timeout: of 10 s, a handshake
  // of 4 s leaves 6 s for the head. The handshake also writes, so the write side gets the same
  // deadline.
  const base::SteadyTime first_head_deadline = after(opt.head_timeout);
  wire_.SetReadDeadline(first_head_deadline);
  wire_.SetWriteDeadline(first_head_deadline);
  if (serving_.tls != nullptr) {
    // The certificate callback learns the connection's local address from its endpoints.
    base::Status shaken = wire_.Handshake(serving_.tls.get(), &info_.endpoints);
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
    // Bytes left from the last read may already begin the next request, sent ahead by the client.
    // Then there is no idle wait and parsing starts at once.
    if (buffer_.size() == 0) {
      // A kept-alive connection waits idle for its next request; the first request's head
      // deadline already runs from the connection's start.
      if (!first) wire_.SetReadDeadline(after(opt.idle_timeout));
      auto space = buffer_.prepare(kReadChunk);
      base::Result<std::size_t> n =
          wire_.ReadSome(static_cast<char*>(space.data()), space.size(), Wire::Wait::kIdle);
      // No request has begun yet, so a failed read or an end of stream here closes without an
      // answer.
      if (!n.Ok() || *n == 0) break;
      buffer_.commit(*n);
    }
    // The request's time runs from its first bytes, not from the idle wait before them. It caps
    // the head and later the body: with 5 s for the request and 10 s for the head, the head gets 5
    // s.
    const base::SteadyTime request_deadline = after(opt.request_timeout);
    const base::SteadyTime head_deadline = first ? first_head_deadline : after(opt.head_timeout);
    wire_.SetReadDeadline(earliest(head_deadline, request_deadline));
    if (!serveOne(request_deadline)) break;
  }
  if (!wire_.IsCut()) wire_.Finish();
}

// Returns true only when the connection can carry another request. The order is fixed: head,
// checks, handler, leftover body, answer; the next head can be found in the stream only after this
// body has been read to its end.
bool Session::serveOne(base::SteadyTime request_deadline) {
  const Options& opt = serving_.options;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
  // Lifts Beast's default cap on a request body, so its size is not limited here.
  parser.body_limit(boost::none);
  // The parser lives on this stack frame, and readBody reaches it through the pointer.
  parser_ = &parser;
  body_pending_ = false;
  wire_.RollReadDeadline(base::Duration{0});

  beast::error_code ec;
  // Cleared so that Failure() below speaks of this read alone.
  stream_.ClearFailure();
  bhttp::read_header(stream_, buffer_, parser, ec);
  // Only a head that is too large or malformed gets an answer. When the wire failed or the peer
  // stopped partway, the connection just ends.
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
  // Beast gives major times ten plus minor, so HTTP/1.1 is 11, the value tested for 100-continue
  // and for chunking.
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
  // Only a path is served. Any other form names a host or a proxy's business: an
  // absolute URL or an authority would let a handler that puts the target after an origin
  // reach another host, past the check of the Host field.
  const bool asks_the_server = msg.target() == "*";
  if (!msg.target().starts_with('/') &&
      !(asks_the_server && msg.method() == bhttp::verb::options)) {
    answerPlain(400, "Bad Request");
    return false;
  }
  body_pending_ = !parser.is_done();
  // Only noted here. readBody sends the 100 on the first read, so a handler that refuses by the
  // head alone never invites the body.
  expect_continue_ =
      body_pending_ && version_ >= 11 && EqualFold(headers.Get("Expect"), "100-continue");
  if (body_pending_) {
    wire_.SetReadDeadline(earliest(after(opt.body_timeout), request_deadline));
  } else {
    // Nothing is left to read, so the head's deadline must not run on while the handler works.
    wire_.SetReadDeadline(base::kZeroSteadyTime);
  }
  // Replaces the deadline set for the handshake; with no write_timeout this clears it.
  wire_.SetWriteDeadline(after(opt.write_timeout));

  const bool head_only = msg.method() == bhttp::verb::head;
  const bool wants_keep_alive = msg.keep_alive();
  Request request(std::string(msg.method_string()), std::string(msg.target()), version_,
                  std::move(headers), ctx_, conn_, body_);
  Response res;
  try {
    // "OPTIONS *" asks about the server itself, which has nothing to tell beyond the answer.
    res = asks_the_server ? Response{} : serving_.handler(request);
  } catch (const std::exception& e) {
    // No answer is written for a handler that throws: the client sees the connection end.
    opt.log.Error(opt.messages.fault,
                  {{"fault", e.what()}, {"address", info_.endpoints.remote_address}});
    return false;
  } catch (...) {
    opt.log.Error(opt.messages.fault,
                  {{"fault", "an unknown exception"}, {"address", info_.endpoints.remote_address}});
    return false;
  }

  // The callee gets the bare connection: no status or headers are written for it, the HTTP
  // deadlines are lifted and readBody yields nothing more. Returning false keeps the loop from
  // parsing its bytes as a request.
  if (res.take_over) {
    conn_.ClearReadDeadline();
    conn_.ClearWriteDeadline();
    parser_ = nullptr;
    body_pending_ = false;
    beginLongLived();
    res.take_over(raw_);
    return false;
  }

  bool keep_alive = wants_keep_alive && !res.close && !serving_.closing;
  // If expect_continue_ is still set, the client was never told to send the body, and skipping
  // would go through readBody and ask for it. The connection is given up instead.
  if (body_pending_ && (expect_continue_ || !skipBody(kSkipBody))) keep_alive = false;
  // From here readBody returns 0, so a stream callback that still holds the request cannot touch
  // the parser.
  parser_ = nullptr;
  const bool written = res.stream ? streamResponse(res, head_only, keep_alive)
                                  : writeResponse(res, head_only, keep_alive);
  return written && keep_alive;
}

// Renewed before each piece of an answer, so a long stream is limited by how long a piece stalls
// and not by its total time. Without a write_timeout the deadline in force stays as it is.
void Session::armWrite() {
  if (serving_.options.write_timeout.count() != 0) {
    wire_.SetWriteDeadline(after(serving_.options.write_timeout));
  }
}

bool Session::writeResponse(Response& res, bool head_only, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version_};
  // insert adds a line where set would replace one, so repeated fields such as Set-Cookie all
  // survive.
  for (const Field& f : res.headers) out.insert(f.name, f.value);
  out.keep_alive(keep_alive);
  out.body() = std::move(res.body);
  beast::error_code ec;
  armWrite();
  try {
    if (head_only) {
      // A HEAD answer may say how long the body would be; without a word, it is the body's.
      if (declaredLength(res.headers) < 0) out.content_length(out.body().size());
      bhttp::response_serializer<bhttp::string_body> sr{out};
      bhttp::write_header(stream_, sr, ec);
    } else {
      // Sets Content-Length from the actual body, whatever the handler declared. It throws for a
      // body on a status that allows none, such as 204, which is one reason for the catch below.
      out.prepare_payload();
      bhttp::write(stream_, out, ec);
    }
  } catch (const std::exception& e) {
    serving_.options.log.Warn(serving_.options.messages.note, {{"note", e.what()}});
    return false;
  }
  return !ec;
}

bool Session::streamResponse(Response& res, bool head_only, bool keep_alive) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version_};
  for (const Field& f : res.headers) head.insert(f.name, f.value);
  owed_ = declaredLength(res.headers);
  chunked_ = false;
  // owed_ counts the bytes still due under a declared length; -1 means none was declared. A
  // Content-Length that did not read as a number is erased, as it must not stand beside chunked
  // framing.
  if (owed_ < 0) {
    head.erase(bhttp::field::content_length);
    chunked_ = version_ >= 11;
    if (chunked_) {
      head.chunked(true);
    } else {
      keep_alive = false;
    }
  }
  head.keep_alive(keep_alive);
  beast::error_code ec;
  armWrite();
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  bhttp::write_header(stream_, sr, ec);
  if (ec) return false;
  // The stream callback does not run for a HEAD request.
  if (head_only) return true;
  base::Status streamed;
  beginLongLived();
  try {
    streamed = res.stream(chunks_);
  } catch (const std::exception& e) {
    serving_.options.log.Error(serving_.options.messages.fault,
                               {{"fault", e.what()}, {"address", info_.endpoints.remote_address}});
    return false;
  }
  long_lived_ = false;
  // The head is already out, so no error status can follow. Returning before the last chunk is
  // written lets the client see that the body is incomplete.
  if (!streamed.Ok()) return false;
  // A body shorter than it said cannot end in order: the client learns of it by the cut.
  if (owed_ > 0) return false;
  if (!chunked_) return true;
  armWrite();
  return wire_.WriteAll("0\r\n\r\n", 5).Ok();
}

base::Status Session::writeChunk(std::string_view chunk) {
  // Framed as a chunk, this would have size 0, which marks the end of the body.
  if (chunk.empty()) return base::OkStatus();
  armWrite();
  if (owed_ >= 0) {
    // Checked before writing, so none of an oversized chunk goes out: with 10 bytes owed, a chunk
    // of 12 fails whole.
    if (static_cast<std::uint64_t>(owed_) < chunk.size()) {
      return base::Error("the answer's body is longer than its declared length");
    }
    owed_ -= static_cast<std::int64_t>(chunk.size());
  }
  if (!chunked_) return wire_.WriteAll(chunk.data(), chunk.size());
  // The size goes out in hex, so 26 bytes become "1a", CRLF, the data, CRLF. A 64-bit size needs
  // at most 16 digits, and the 4 reserved below are the two CRLFs.
  char size[20];
  const auto [end, ec] = std::to_chars(size, size + sizeof size, chunk.size(), 16);
  std::string framed;
  framed.reserve(static_cast<std::size_t>(end - size) + chunk.size() + 4);
  framed.append(size, end).append("\r\n").append(chunk).append("\r\n");
  return wire_.WriteAll(framed.data(), framed.size());
}

// The descriptor is given out only when body bytes go on the wire unchanged, with neither chunk
// framing nor TLS. writeSomeChunk and writeFile choose their path by it.
int Session::chunkFd() const { return chunked_ || wire_.Tls() != nullptr ? -1 : wire_.Fd(); }

base::Result<std::size_t> Session::writeSomeChunk(std::string_view bytes) {
  if (chunkFd() < 0) {
    QUARNEL_RETURN_IF_ERROR(writeChunk(bytes));
    return bytes.size();
  }
  if (owed_ >= 0 && static_cast<std::uint64_t>(owed_) < bytes.size()) {
    return base::Error("the answer's body is longer than its declared length");
  }
  QUARNEL_ASSIGN_OR_RETURN(const std::size_t n, wire_.WriteNow(bytes.data(), bytes.size()));
  // Only what the wire took is debited: with 100 owed and 40 of 60 bytes taken, 60 stay owed, and
  // the caller still has 20 to offer.
  if (owed_ >= 0) owed_ -= static_cast<std::int64_t>(n);
  return n;
}

base::Status Session::writeFile(int file, std::int64_t offset, std::int64_t length) {
  static constexpr std::size_t kPiece = 256 * 1024;  // read and written at a time, or handed
  const base::Error short_file("the file ended before the bytes the answer sends of it");
  if (chunkFd() >= 0) {
    // The whole length is checked before the first byte. On the buffered path below, writeChunk
    // checks piece by piece, so some may be sent before it fails.
    if (owed_ >= 0 && owed_ < length) {
      return base::Error("the answer's body is longer than its declared length");
    }
    while (length > 0) {
      armWrite();
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, kPiece));
      QUARNEL_ASSIGN_OR_RETURN(const std::size_t n, wire_.SendFile(file, offset, want));
      if (n == 0) return short_file;
      length -= static_cast<std::int64_t>(n);
      // An undeclared length starts at -1 and only falls further, so it still reads as undeclared.
      owed_ -= static_cast<std::int64_t>(n);
    }
    return base::OkStatus();
  }
  const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, kPiece));
    const ssize_t n = ::pread(file, buf.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("read", errno);
    // The file is shorter than asked for, perhaps cut while being sent. Without this return the
    // loop would never end, as length would stop shrinking.
    if (n == 0) return short_file;
    QUARNEL_RETURN_IF_ERROR(writeChunk(std::string_view(buf.get(), static_cast<std::size_t>(n))));
    offset += n;
    length -= n;
  }
  return base::OkStatus();
}

// A result of 0 means the end of the body, or an empty `into`.
base::Result<std::size_t> Session::readBody(std::span<char> into) {
  if (!body_pending_ || parser_ == nullptr || into.empty()) return std::size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    QUARNEL_RETURN_IF_ERROR(wire_.WriteAll(kContinue.data(), kContinue.size()));
  }
  auto& body = parser_->get().body();
  // A read may take in only chunk framing and yield no data. Returning 0 then would look like the
  // end of the body, so the loop reads on.
  for (;;) {
    body.data = into.data();
    body.size = into.size();
    beast::error_code ec;
    stream_.ClearFailure();
    bhttp::read_some(stream_, buffer_, *parser_, ec);
    // This only says that `into` is full. body.size is now the space left: 4096 given and 1000
    // left means 3096 bytes read.
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t n = into.size() - body.size;
    if (ec) {
      body_pending_ = false;
      // A broken wire also surfaces as a parser error, so the wire's own failure is reported
      // first, before the body is blamed.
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
  // A declared length over the limit is refused without reading. A chunked body has no known
  // length and is counted in the loop.
  if (left && *left > limit) return false;
  wire_.RollReadDeadline(base::Duration{0});
  wire_.SetReadDeadline(after(kSkipTime));
  char buf[kReadChunk];
  std::size_t skipped = 0;
  // The bound is inclusive because a chunked body of exactly 256 KiB may still need one more read
  // to reach its closing chunk. The count can pass the limit by at most one buffer.
  while (body_pending_ && skipped <= limit) {
    base::Result<std::size_t> n = readBody(std::span<char>(buf, sizeof buf));
    if (!n.Ok()) return false;
    skipped += *n;
  }
  return !body_pending_;
}

void Session::answerPlain(int status, std::string_view reason) {
  Response res = Response::With(status, "text/plain; charset=utf-8",
                                std::to_string(status) + " " + std::string(reason));
  // The result is dropped because the callers end the connection either way.
  writeResponse(res, false, false);
}

base::Result<std::size_t> Session::readRaw(std::span<char> into) {
  if (into.empty()) return std::size_t{0};
  // Bytes that arrived along with the request head are already in buffer_ and come before anything
  // on the wire. With 50 held and room for 20, three calls give 20, 20 and 10 before the wire is
  // read.
  if (buffer_.size() > 0) {
    const std::size_t n = net::buffer_copy(net::buffer(into.data(), into.size()), buffer_.data());
    buffer_.consume(n);
    return n;
  }
  return wire_.ReadSome(into.data(), into.size(), Wire::Wait::kWakeable);
}

// Sends the bytes as they are, with no framing or length count, and does not renew the write
// deadline.
base::Status Session::writeRaw(std::string_view bytes) {
  return wire_.WriteAll(bytes.data(), bytes.size());
}

}  // namespace quarnel::http
