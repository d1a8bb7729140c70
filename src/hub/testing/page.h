// Pages for the hub's tests: loopback clients of the three transports that speak the hub's
// protocol at the wire level, written from docs/hub-protocol.md alone.
//
// A page belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/testing/raw_client.h"

namespace quarnel::hub::test {

using std::chrono::milliseconds;

// "HTTP/1.1 " takes nine characters, so the status is at 9 to 11. A head too short to hold one,
// such as an empty head after a time-out, gives 0.
inline int StatusOf(const std::string& head) {
  return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
}

// A page on the WebSocket transport.
class WsPage {
 public:
  // Sends the upgrade and waits up to 5 s for the answer's head. Nothing is checked here: a
  // refused upgrade shows in Status, so tests of refusals use the same constructor.
  WsPage(int port, std::string_view origin = "http://shop.test", int rcvbuf = 0)
      : socket_(port, {.receive_buffer = rcvbuf}) {
    socket_.Send(std::string("GET /lan/v1/connection/websocket HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + std::string(origin) +
                 "\r\n\r\n");
    head = socket_.Head(milliseconds(5000));
  }
  int Status() const { return StatusOf(head); }

  // Sends the text as one final text frame, masked as RFC 6455 demands of a client.
  void Send(std::string_view text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
    // The length takes the shortest form, high byte first: 125 fits the second byte, 300 is 126
    // followed by 0x01 0x2C, and 70000 is 127 followed by eight bytes.
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    // A fixed mask keeps the bytes sent the same from run to run; the server undoes it with the
    // same XOR.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    socket_.Send(f);
  }
  // Adds no frame header and no mask, so a test can send frames that Send would not build.
  void SendRaw(std::string_view bytes) { socket_.Send(bytes); }

  // The next text message; none on time-out or when the server closed (then `close_code`).
  std::optional<std::string> Next(milliseconds wait = milliseconds(5000)) {
    // One deadline for the whole call, so skipped frames do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::string& in = socket_.Received();
      // A frame is taken only when all of it is here; until then its bytes stay in the buffer,
      // also across calls.
      if (in.size() >= 2) {
        const auto op = static_cast<std::uint8_t>(in[0]) & 0x0F;
        // Drops the mask bit: a server's frames are unmasked, so the payload follows the length
        // directly.
        std::uint64_t len = static_cast<std::uint8_t>(in[1]) & 0x7F;
        std::size_t at = 2;
        if (len == 126 && in.size() >= 4) {
          len = (std::uint64_t{static_cast<std::uint8_t>(in[2])} << 8) |
                static_cast<std::uint8_t>(in[3]);
          at = 4;
        } else if (len == 127 && in.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[i]);
          at = 10;
        }
        // `at` still 2 with a length of 126 or 127 means the longer length has not arrived yet. A
        // payload of 300 bytes needs 304 in the buffer.
        if ((len < 126 || at > 2) && in.size() >= at + len) {
          std::string payload = in.substr(at, len);
          in.erase(0, at + len);
          if (op == 0x8) {
            // The code is the payload's first two bytes, high byte first: 0x03 0xE8 is 1000. 1005
            // is RFC 6455's value for a close frame without a code.
            close_code = payload.size() >= 2 ? (static_cast<std::uint8_t>(payload[0]) << 8) |
                                                   static_cast<std::uint8_t>(payload[1])
                                             : 1005;
            return std::nullopt;
          }
          // Other frames, pings among them, are skipped and not answered.
          if (op == 0x1) return payload;
          continue;
        }
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      // Checked after the buffer, so frames that came before the server closed are still returned.
      if (left.count() <= 0 || socket_.Closed()) return std::nullopt;
      socket_.Fill(left);
    }
  }
  bool Closed() const { return socket_.Closed(); }
  // Reads and throws away what arrives within `wait`.
  void Drain(milliseconds wait) {
    // Bytes received earlier and not yet taken by Next go too.
    socket_.Fill(wait);
    socket_.Received().clear();
  }

  std::string head;
  // Set only by a close frame that Next read; it stays empty after a time-out or when the
  // connection drops without one.
  std::optional<int> close_code;

 private:
  http::test::RawClient socket_;
};

// A page on HTTP streaming or server-sent events (HTTP/1.0, so the body is the stream itself).
class StreamPage {
 public:
  enum class Form { kLines, kEvents };
  // Both forms send the connect command as a POST body; the GET with a query parameter is not used
  // here.
  StreamPage(int port, Form form, std::string_view connect,
             std::string_view origin = "http://shop.test")
      : socket_(port), form_(form) {
    const std::string path =
        form == Form::kLines ? "/lan/v1/connection/http_stream" : "/lan/v1/connection/sse";
    socket_.Send("POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(origin) +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(connect.size()) + "\r\n\r\n" + std::string(connect));
    head = socket_.Head(milliseconds(5000));
  }
  int Status() const { return StatusOf(head); }

  std::optional<std::string> Next(milliseconds wait = milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    // A line ends a message in one form and a blank line in the other. Part of a message stays in
    // the buffer for a later call.
    const std::string_view end = form_ == Form::kLines ? "\n" : "\n\n";
    for (;;) {
      const std::size_t at = socket_.Received().find(end);
      if (at != std::string::npos) {
        std::string msg = socket_.Received().substr(0, at);
        socket_.Received().erase(0, at + end.size());
        // Leaves the bare JSON, so a test compares the same text for both forms: "data: {}"
        // becomes "{}".
        if (form_ == Form::kEvents && msg.starts_with("data: ")) msg.erase(0, 6);
        return msg;
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || socket_.Closed()) return std::nullopt;
      socket_.Fill(left);
    }
  }
  bool Closed() const { return socket_.Closed(); }

  std::string head;

 private:
  http::test::RawClient socket_;
  Form form_;
};

// One POST of the emulation endpoint, from the loopback address `from` when one is given; the
// answer's status.
inline int Emulate(int port, std::string_view client, std::string_view command,
                   std::string_view from = "") {
  // The source address matters: the endpoint knows a stream only from the address that opened it,
  // and answers 404 to another.
  http::test::RawClient s(port, {.source = std::string(from)});
  // Neither argument is escaped: `client` must suit a JSON string as it is, and `command` must
  // itself be JSON.
  const std::string body =
      "{\"client\":\"" + std::string(client) + "\",\"command\":" + std::string(command) + "}";
  s.Send(
      "POST /lan/v1/emulation HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: http://shop.test\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  // 204 means the command was handed to the node, not that the node accepted it; an error or a
  // disconnect shows on the stream.
  return StatusOf(s.Head(milliseconds(5000)));
}

}  // namespace quarnel::hub::test
