// Pages for the hub's tests and benchmark: loopback clients of the three transports that
// speak the hub's protocol at the wire level, written from docs/hub-protocol.md alone.
//
// A page belongs to one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarnel::hub::test {

using std::chrono::milliseconds;

class Socket {
 public:
  // To 127.0.0.1:port; a receive buffer of `rcvbuf` bytes when it is not 0 (set before the
  // connect, so the window stays small); from the loopback address `from` when one is given.
  explicit Socket(int port, int rcvbuf = 0, std::string_view from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (!from.empty()) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, std::string(from).c_str(), &source.sin_addr);
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads what arrives within `wait` into `in`; false when nothing came (time-out or closed).
  bool Fill(milliseconds wait) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool Closed() const { return closed_; }
  // The head of an answer (through the blank line), taken from `in`; "" on time-out.
  std::string Head(milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        return head;
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(left)) {
        if (closed_ || left.count() <= 0) return "";
      }
    }
  }

  std::string in;

 private:
  int fd_ = -1;
  bool closed_ = false;
};

inline int StatusOf(const std::string& head) {
  return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
}

// A page on the WebSocket transport.
class WsPage {
 public:
  WsPage(int port, std::string_view origin = "http://shop.test", int rcvbuf = 0)
      : socket_(port, rcvbuf) {
    socket_.Send(std::string("GET /lan/v1/connection/websocket HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + std::string(origin) +
                 "\r\n\r\n");
    head = socket_.Head(milliseconds(5000));
  }
  int Status() const { return StatusOf(head); }

  void Send(std::string_view text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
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
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    socket_.Send(f);
  }
  void SendRaw(std::string_view bytes) { socket_.Send(bytes); }

  // The next text message; none on time-out or when the server closed (then `close_code`).
  std::optional<std::string> Next(milliseconds wait = milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::string& in = socket_.in;
      if (in.size() >= 2) {
        const auto op = static_cast<std::uint8_t>(in[0]) & 0x0F;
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
        if ((len < 126 || at > 2) && in.size() >= at + len) {
          std::string payload = in.substr(at, len);
          in.erase(0, at + len);
          if (op == 0x8) {
            close_code = payload.size() >= 2 ? (static_cast<std::uint8_t>(payload[0]) << 8) |
                                                   static_cast<std::uint8_t>(payload[1])
                                             : 1005;
            return std::nullopt;
          }
          if (op == 0x1) return payload;
          continue;
        }
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || socket_.Closed()) return std::nullopt;
      socket_.Fill(left);
    }
  }
  bool Closed() const { return socket_.Closed(); }
  // Reads and throws away what arrives within `wait`.
  void Drain(milliseconds wait) {
    socket_.Fill(wait);
    socket_.in.clear();
  }

  std::string head;
  std::optional<int> close_code;

 private:
  Socket socket_;
};

// A page on HTTP streaming or server-sent events (HTTP/1.0, so the body is the stream itself).
class StreamPage {
 public:
  enum class Form { kLines, kEvents };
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
    const std::string_view end = form_ == Form::kLines ? "\n" : "\n\n";
    for (;;) {
      const std::size_t at = socket_.in.find(end);
      if (at != std::string::npos) {
        std::string msg = socket_.in.substr(0, at);
        socket_.in.erase(0, at + end.size());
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
  Socket socket_;
  Form form_;
};

// One POST of the emulation endpoint, from the loopback address `from` when one is given; the
// answer's status.
inline int Emulate(int port, std::string_view client, std::string_view command,
                   std::string_view from = "") {
  Socket s(port, 0, from);
  const std::string body =
      "{\"client\":\"" + std::string(client) + "\",\"command\":" + std::string(command) + "}";
  s.Send(
      "POST /lan/v1/emulation HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: http://shop.test\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return StatusOf(s.Head(milliseconds(5000)));
}

}  // namespace quarnel::hub::test
