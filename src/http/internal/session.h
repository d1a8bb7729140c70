// One connection of the server core (server.h states the rules it keeps): the loop on the
// connection's own thread that reads a request, hands it to the handler, writes the answer and
// repeats while the connection is kept alive, and the sides a handler is given of it, each one
// interface: the `Connection` (what it is, its deadlines), the request's `Body`, the
// `ChunkWriter` of a streamed answer and the `RawConnection` of a connection taken over.
//
// `Run` is called once, on the connection's thread; `Closing` and `Cut` may come from any
// thread meanwhile. The `Serving` a session is given must outlive it.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/wake_fd.h"
#include "http/internal/hangup.h"
#include "http/internal/tls_context.h"
#include "http/internal/wire.h"
#include "http/internal/wire_stream.h"
#include "http/server.h"

namespace quarnel::http {

// What every connection of one server shares. The server owns it and joins every session's
// thread before it goes.
struct Serving {
  Serving(Handler handler, Options options, crypto::SslCtxPtr tls,
          std::unique_ptr<HangupWatcher> hangups)
      : handler(std::move(handler)),
        options(std::move(options)),
        tls(std::move(tls)),
        hangups(std::move(hangups)) {}

  const Handler handler;
  const Options options;
  const crypto::SslCtxPtr tls;  // null without TLS
  // Every request's context derives from it; cancelled when the grace at close is over.
  const base::Context ctx = options.context.WithCancel();
  const std::unique_ptr<HangupWatcher> hangups;
  std::atomic<bool> closing{false};  // Close has begun
};

class Session {
 public:
  // Takes the accepted socket `fd` and the wake-up descriptor of its waits; `admission` is
  // released when the session goes.
  Session(const Serving& serving, int fd, base::WakeFd wake, Endpoints endpoints,
          std::unique_ptr<Admission> admission);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves requests until the connection ends.
  void Run();
  // Close has begun: an idle connection ends now, a long-lived one (a stream, a connection
  // taken over) is told through its context; a request in flight runs on.
  void Closing();
  // The grace is over: every wait ends and the context is cancelled.
  void Cut();

 private:
  class ConnectionSide final : public Connection {
   public:
    explicit ConnectionSide(Session& s) : s_(s) {}
    const ConnectionInfo& Info() const override { return s_.info_; }
    void SetReadDeadline(base::SteadyTime t) override { s_.wire_.SetReadDeadline(t); }
    void RollReadDeadline(base::Duration window) override { s_.wire_.RollReadDeadline(window); }
    void ClearReadDeadline() override { s_.wire_.SetReadDeadline(base::kZeroSteadyTime); }
    void SetWriteDeadline(base::SteadyTime t) override { s_.wire_.SetWriteDeadline(t); }
    void ClearWriteDeadline() override { s_.wire_.SetWriteDeadline(base::kZeroSteadyTime); }
    bool PeerClosed() const override { return s_.wire_.PeerClosed(); }

   private:
    Session& s_;
  };

  class BodySide final : public Request::Body {
   public:
    explicit BodySide(Session& s) : s_(s) {}
    bool Pending() const override { return s_.body_pending_; }
    base::Result<std::size_t> ReadSome(std::span<char> into) override { return s_.readBody(into); }

   private:
    Session& s_;
  };

  class ChunkSide final : public ChunkWriter {
   public:
    explicit ChunkSide(Session& s) : s_(s) {}
    base::Status Write(std::string_view chunk) override { return s_.writeChunk(chunk); }
    base::Result<std::size_t> WriteSome(std::string_view bytes) override {
      return s_.writeSomeChunk(bytes);
    }
    int Fd() const override { return s_.chunkFd(); }
    base::Status WriteFile(int file, std::int64_t offset, std::int64_t length) override {
      return s_.writeFile(file, offset, length);
    }
    Connection& Conn() override { return s_.conn_; }

   private:
    Session& s_;
  };

  class RawSide final : public RawConnection {
   public:
    explicit RawSide(Session& s) : s_(s) {}
    base::Result<std::size_t> ReadSome(std::span<char> into) override { return s_.readRaw(into); }
    base::Status Write(std::string_view bytes) override { return s_.writeRaw(bytes); }
    void Wake() override { s_.wire_.Wake(); }
    void Cut() override { s_.wire_.Cut(); }
    Connection& Conn() override { return s_.conn_; }

   private:
    Session& s_;
  };

  // The connection's exchanges, until it ends.
  void serve();
  // Serves one request whose first bytes are in `buffer_`; false ends the connection.
  bool serveOne(base::SteadyTime request_deadline);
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

  base::Result<std::size_t> readBody(std::span<char> into);
  base::Status writeChunk(std::string_view chunk);
  base::Result<std::size_t> writeSomeChunk(std::string_view bytes);
  int chunkFd() const;
  base::Status writeFile(int file, std::int64_t offset, std::int64_t length);
  // The bytes already read past the request head first, then the socket's.
  base::Result<std::size_t> readRaw(std::span<char> into);
  base::Status writeRaw(std::string_view bytes);

  const Serving& serving_;
  Wire wire_;
  WireStream stream_;
  boost::beast::flat_buffer buffer_;
  ConnectionInfo info_;
  const std::unique_ptr<Admission> admission_;  // released when the session goes
  const base::Context ctx_;
  unsigned version_ = 11;
  // The exchange in progress.
  boost::beast::http::request_parser<boost::beast::http::buffer_body>* parser_ = nullptr;
  bool body_pending_ = false;
  bool expect_continue_ = false;
  bool chunked_ = false;
  // A streamed answer of a declared length: the bytes it still owes (-1: not such an answer).
  std::int64_t owed_ = -1;
  std::atomic<bool> long_lived_{false};
  ConnectionSide conn_{*this};
  BodySide body_{*this};
  ChunkSide chunks_{*this};
  RawSide raw_{*this};
};

}  // namespace quarnel::http
