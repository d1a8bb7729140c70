// A fake ESC/POS network printer on 127.0.0.1, or another IPv4 address of the network its
// socket is made in (port chosen by the system), for tests.
//
// It accepts connections (one thread serves them all, from a deep backlog, so that a sender
// dialling job after job never waits for the fake), records each connection's bytes, and answers
// every real-time status question (DLE EOT n) it reads with the bytes scripted for n (0x12, "all
// well", unless told otherwise; empty for silence). It can stop reading (so that a sender stalls
// once the buffers fill), reset each connection after a number of bytes, and be closed (connections
// are then refused). All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::fakes {

class FakePrinter {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Listens at once on `ipv4` (made on a thread inside a test's network namespace, it listens
  // there); aborts the test program when it cannot.
  explicit FakePrinter(const std::string& ipv4 = "127.0.0.1");
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  // The receive buffer each connection asks for, small so that a printer that stops reading
  // stalls its sender soon: with what the kernel adds to it, a connection holds at most about
  // twice this unread, and a job many times larger stays in flight as long as the fake wants.
  static constexpr int kReceiveBuffer = 16 * 1024;

  int Port() const { return port_; }
  std::string Addr() const { return ipv4_ + ":" + std::to_string(port_); }

  // What question n is answered with from now on (empty: no answer).
  void Answer(std::uint8_t n, Bytes reply);
  // While on, no connection reads anything.
  void StopReading(bool on);
  // Each later connection is reset (RST) once it has read `n` bytes; none to read freely.
  void ResetAfter(std::optional<std::size_t> n);
  // Stops listening and drops every connection; later connections are refused.
  void Close();

  // Connections accepted so far, and the bytes each has read (also while it is still open).
  std::size_t Connections() const;
  Bytes Received(std::size_t connection) const;
  // All bytes of all connections, in accept order.
  Bytes AllReceived() const;
  // When connection `connection` was accepted, on this process's steady clock, which a step of
  // any wall clock leaves as it is; the epoch when there is no such connection.
  std::chrono::steady_clock::time_point AcceptedAt(std::size_t connection) const;
  // Whether connection `connection` has ended (the sender closed or the fake reset it).
  bool Ended(std::size_t connection) const;
  // Waits until `n` connections have ended (the sender closed or the fake reset them).
  bool WaitEnded(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the connections together have read at least `n` bytes.
  bool WaitReceived(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Conn {
    std::chrono::steady_clock::time_point accepted;
    Bytes received;
    bool ended = false;
  };
  // A connection still open, as the serving thread alone sees it.
  struct Open {
    int fd;
    std::size_t index;  // into conns_
    std::optional<std::size_t> limit;
    std::size_t got = 0;
    int matched = 0;  // bytes of "DLE EOT" matched so far
  };
  void loop();
  void accept(std::vector<Open>& open);
  // Reads what has arrived and answers it; false once the connection has ended.
  bool serve(Open& c);
  void end(Open& c, bool reset);
  // Makes the serving thread look at the settings again.
  void nudge();

  std::string ipv4_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe: a byte nudges the serving thread, closing it ends it

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::map<std::uint8_t, Bytes> answers_;
  bool stop_reading_ = false;
  std::optional<std::size_t> reset_after_;
  bool closed_ = false;
  std::vector<Conn> conns_;
  std::thread thread_;
};

}  // namespace quarnel::fakes
