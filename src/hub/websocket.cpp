// The WebSocket transport: the upgrade (RFC 6455), then one JSON message per text frame both
// ways, on the connection's own thread. The thread waits for the page's bytes; output queued
// by other threads wakes it (RawConnection::Wake) to write.
#include <algorithm>

#include "base/base64.h"
#include "http/errors.h"
#include "hub/internal/frames.h"
#include "hub/internal/seat.h"

namespace quarnel::hub {

namespace {

constexpr int kNormalClosure = 1000;
constexpr std::size_t kReadChunk = 4096;

// Marks the connection to be closed after the answer, since a page that failed the upgrade has no
// use for it as a WebSocket.
http::Response refuse(int status, std::string_view text) {
  http::Response res =
      http::Response::With(status, "text/plain; charset=utf-8", std::string(text) + "\n");
  res.close = true;
  return res;
}

// Whether a comma-separated header value holds `token`.
bool hasToken(const std::string& value, std::string_view token) {
  std::size_t start = 0;
  // The bound includes size(), so an empty value still gets one pass, and the last part ends the
  // loop by moving start to size() + 1. For "keep-alive, Upgrade" the first part is [0, 10); the
  // second starts at 11, loses its leading space and matches "upgrade" whatever its case.
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string_view part(value.data() + start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (http::EqualFold(part, token)) return true;
    start = end + 1;
  }
  return false;
}

// Writes what is queued as text frames, and the close frame when the connection ends.
// False when the connection is done.
bool writeQueued(Node& node, const std::shared_ptr<Client>& client, http::RawConnection& raw) {
  // The tick runs before the take, so anything it queues for this client goes out in the same
  // batch.
  node.Tick(client);
  Client::Batch batch = client->Take();
  if (batch.messages.empty() && !batch.end) return true;
  // All frames go out in one write with the close frame last, so the page still receives the
  // messages queued before the end.
  std::string out;
  for (const Client::Message& m : batch.messages) AppendFrame(out, kOpText, *m);
  if (batch.end) AppendFrame(out, kOpClose, ClosePayload(batch.end->code, batch.end->reason));
  // The deadline keeps a page that stopped reading from holding this thread; it is cleared so that
  // it does not cut a later write.
  raw.Conn().SetWriteDeadline(base::SteadyClock::now() + kWriteTime);
  const bool written = raw.Write(out).Ok();
  raw.Conn().ClearWriteDeadline();
  return written && !batch.end;
}

void serve(Node& node, http::RawConnection& raw, const base::Context& ctx, std::string accept) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  // The client is opened only once the head is out, so this early return has nothing to undo with
  // Gone.
  if (!raw.Write(head).Ok()) return;
  const std::shared_ptr<Client> client = node.Open([&raw] { raw.Wake(); }, [&raw] { raw.Cut(); });
  // The server closing its listener ends the connection as the hub's own close does.
  const base::CancelCallback on_cancel(ctx.Token(), [&raw] { raw.Wake(); });
  FrameReader reader(kMaxCommandBytes);
  char buf[kReadChunk];
  for (bool open = true; open;) {
    // The cancel callback only wakes the read; the disconnect happens here, ahead of writeQueued,
    // so that its close frame can leave in the same pass.
    if (ctx.Done()) node.Disconnect(client, kShutdown);
    if (!writeQueued(node, client, raw)) break;
    // Set anew in each pass: when the node has something due, the read times out and the loop
    // comes back to Tick.
    raw.Conn().SetReadDeadline(base::SteadyClock::now() + node.UntilDue(client));
    base::Result<std::size_t> n = raw.ReadSome(std::span<char>(buf, sizeof buf));
    if (!n.Ok()) {
      // A wake and a timeout are no failures: both return to the top, where queued output is
      // written.
      if (base::Is(n.Err(), http::ErrWoken) || base::Is(n.Err(), http::ErrTimeout)) continue;
      break;
    }
    if (*n == 0) break;
    reader.Feed(std::string_view(buf, *n));
    // One read can bring several frames or only part of one, so the reader is drained until it has
    // none. Once open is false, further frames are not handled.
    for (FrameEvent e = reader.Next(); open && e.kind != FrameEvent::Kind::kNone;
         e = reader.Next()) {
      switch (e.kind) {
        case FrameEvent::Kind::kText:
          node.Command(client, e.payload);
          break;
        case FrameEvent::Kind::kPing: {
          std::string pong;
          // The pong returns the ping's payload. It may bypass the queue because this thread alone
          // writes frames, so none can land inside another.
          AppendFrame(pong, kOpPong, e.payload);
          raw.Conn().SetWriteDeadline(base::SteadyClock::now() + kWriteTime);
          open = raw.Write(pong).Ok();
          raw.Conn().ClearWriteDeadline();
          break;
        }
        case FrameEvent::Kind::kClose: {
          std::string close;
          AppendFrame(close, kOpClose, ClosePayload(kNormalClosure, ""));
          (void)raw.Write(close);
          open = false;
          break;
        }
        case FrameEvent::Kind::kFailure: {
          std::string close;
          AppendFrame(close, kOpClose, ClosePayload(e.code, ""));
          (void)raw.Write(close);
          open = false;
          break;
        }
        default:
          break;
      }
    }
  }
  node.Gone(client);
}

}  // namespace

http::Response ServeWebSocket(const std::shared_ptr<Node>& node, http::Request& req) {
  const http::Headers& h = req.Header();
  if (req.Method() != "GET" || !hasToken(h.Get("Connection"), "upgrade") ||
      !hasToken(h.Get("Upgrade"), "websocket")) {
    return refuse(400, "this route takes a WebSocket upgrade");
  }
  if (h.Get("Sec-WebSocket-Version") != "13") {
    http::Response res = refuse(426, "this route takes WebSocket version 13");
    res.headers.Set("Sec-WebSocket-Version", "13");
    return res;
  }
  const std::string& key = h.Get("Sec-WebSocket-Key");
  base::Result<base::Bytes> nonce = base::Base64Decode(key, base::Base64::kStd);
  // The decoded bytes serve only this check; AcceptKey gets the header's text as it came.
  if (!nonce.Ok() || nonce->size() != 16) {
    return refuse(400, "the WebSocket key is not 16 bytes in Base64");
  }
  http::Response res;
  // The closure holds its own node pointer, context and accept text, so it needs nothing of the
  // request later. The 101 status line comes from serve, not from this response.
  res.take_over = [node, ctx = req.Context(), accept = AcceptKey(key)](http::RawConnection& raw) {
    serve(*node, raw, ctx, accept);
  };
  return res;
}

}  // namespace quarnel::hub
