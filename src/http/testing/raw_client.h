// A blocking TCP client for tests that writes bytes as they stand and reads back what arrives,
// with reads that give up after a time: for the tests of the http package and of every listener
// built on it (the hub's pages speak their protocols over it).
//
// A client belongs to one thread. It throws when it cannot connect, which fails the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarnel::http::test {

struct RawClientOptions {
  // The local address to connect from (same family as the peer); the system's choice when
  // empty.
  std::string source{};
  // The receive buffer in bytes, set before the connect so that the window stays that small;
  // the system's size when 0.
  int receive_buffer = 0;
};

class RawClient {
 public:
  // To 127.0.0.1.
  explicit RawClient(int port, const RawClientOptions& options = {})
      : RawClient("127.0.0.1", port, options) {}
  // To a literal IPv4 or IPv6 address.
  RawClient(const std::string& ip, int port, const RawClientOptions& options = {}) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (options.receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                   sizeof options.receive_buffer);
    }
    const auto address = [&](const std::string& text, int at) {
      sockaddr_storage storage{};
      if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(at));
        ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(at));
        ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
      }
      return storage;
    };
    const socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (!options.source.empty()) {
      const sockaddr_storage from = address(options.source, 0);
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), len) != 0) {
        Close();
        throw std::runtime_error("bind failed");
      }
    }
    const sockaddr_storage to = address(ip, port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
      Close();
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Whether every byte went out.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Reads once what arrives within `wait` onto `Received`; false when nothing came (time-out,
  // or the peer closed: then `Closed`).
  bool Fill(std::chrono::milliseconds wait) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // What was read and not taken yet, for a caller that parses a protocol of its own.
  std::string& Received() { return received_; }

  // Everything that arrives within `wait`; stops early when the peer closes (then `Closed`).
  std::string ReadFor(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!closed_) {
      const auto left = leftUntil(until);
      if (left.count() <= 0) break;
      Fill(left);
    }
    std::string out;
    out.swap(received_);
    return out;
  }

  // The head of an answer (through the blank line); "" on time-out or close.
  std::string Head(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const std::size_t end = received_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = received_.substr(0, end + 4);
        received_.erase(0, end + 4);
        return head;
      }
      const auto left = leftUntil(until);
      if (left.count() <= 0 || closed_) return "";
      Fill(left);
    }
  }

  // Reads one whole answer (head, then a Content-Length or chunked body); "" on time-out.
  std::string ReadResponse(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const std::size_t head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = received_.substr(0, head_end + 4);
        std::size_t total = std::string::npos;
        if (lower(head).find("transfer-encoding: chunked") != std::string::npos) {
          const std::size_t last = received_.find("\r\n0\r\n\r\n", head_end);
          if (last != std::string::npos) total = last + 7;
        } else {
          total = head_end + 4 + contentLength(head);
        }
        if (total != std::string::npos && received_.size() >= total) {
          std::string out = received_.substr(0, total);
          received_.erase(0, total);
          return out;
        }
      }
      const auto left = leftUntil(until);
      if (left.count() <= 0 || closed_) return "";
      if (!Fill(left)) return "";
    }
  }

  // Whether the server closes the connection within `wait` (anything sent before is dropped).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    ReadFor(wait);
    return closed_;
  }

  // Whether the peer closed the connection, as far as was read.
  bool Closed() const { return closed_; }

 private:
  static std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now());
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::size_t contentLength(const std::string& head) {
    const std::string l = lower(head);
    const std::size_t at = l.find("content-length: ");
    if (at == std::string::npos) return 0;
    return std::stoul(l.substr(at + 16));
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

}  // namespace quarnel::http::test
