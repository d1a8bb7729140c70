// The local hub's fan-out: 200 pages on WebSocket over loopback, 1,000 publications on "shop".
// Measured: publications delivered per second to all pages, the p99 delay from publishing to a
// page reading it, and the resident memory each idle connection costs the bridge. A minimal
// loopback echo, in the same run, writes the same number of WebSocket frames of the same size
// back to the same 200 pages; the last line is the ratio of the hub's deliveries per second to
// the echo's frames per second.
//
// The pages are read by one polling thread, so the memory they cost in this process is small
// next to the server side's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "hub/hub.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarnel::hub::Hub;

constexpr int kPages = 200;
constexpr int kPublications = 1000;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::abort();
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string maskedFrame(std::string_view text) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    f.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xFF));
  }
  f.append("\0\0\0\0", 4);  // a zero mask keeps the text as it is
  f.append(text);
  return f;
}

std::string frame(std::string_view text) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    f.push_back(static_cast<char>(text.size()));
  } else {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xFF));
  }
  f.append(text);
  return f;
}

// Takes whole frames off the front of `in`; their payloads go to `each`.
template <typename Each>
void frames(std::string& in, bool masked, Each each) {
  std::size_t at = 0;
  for (;;) {
    if (in.size() - at < 2) break;
    std::size_t len = static_cast<std::uint8_t>(in[at + 1]) & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (in.size() - at < 4) break;
      len = (static_cast<std::uint8_t>(in[at + 2]) << 8) | static_cast<std::uint8_t>(in[at + 3]);
      head = 4;
    }
    if (masked) head += 4;
    if (in.size() - at < head + len) break;
    each(std::string_view(in).substr(at + head, len));
    at += head + len;
  }
  in.erase(0, at);
}

// The pages: sockets read by one polling thread, counting the text frames each receives and
// the delay of those that carry a publishing time.
class Pages {
 public:
  void Add(int fd) { fds_.push_back(fd); }
  void Run(std::int64_t expected) {
    received_ = 0;
    delays_.clear();
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<std::string> in(fds_.size());
    char buf[65536];
    while (received_ < expected) {
      if (::poll(polls.data(), polls.size(), 10000) <= 0) break;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(polls[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          polls[i].fd = -1;
          continue;
        }
        in[i].append(buf, static_cast<std::size_t>(n));
        frames(in[i], false, [&](std::string_view payload) {
          ++received_;
          const std::size_t at = payload.find("[\"t");
          if (at != std::string_view::npos) {
            delays_.push_back(nowNs() - std::stoll(std::string(payload.substr(at + 3, 19))));
          }
        });
      }
    }
  }
  std::int64_t Received() const { return received_; }
  double P99Micros() {
    if (delays_.empty()) return 0;
    std::sort(delays_.begin(), delays_.end());
    return static_cast<double>(delays_[delays_.size() * 99 / 100]) / 1000.0;
  }
  const std::vector<int>& Fds() const { return fds_; }
  ~Pages() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::int64_t received_ = 0;
  std::vector<std::int64_t> delays_;
};

// The hub's publication data: a publishing time in a fixed width, so that every frame has the
// same size and the echo's frames can match it.
std::string stamped() {
  char t[32];
  std::snprintf(t, sizeof t, "%019lld", static_cast<long long>(nowNs()));
  return std::string("{\"ids\":[\"t") + t + "\"]}";
}

std::map<std::string, double> g_results;

void BM_HubFanout(benchmark::State& state) {
  Hub::Options options;
  options.bridge_id = "bench";
  options.log = quarnel::base::Logger::Discard();
  auto hub = Hub::Start(std::move(options));
  auto listener = quarnel::http::Listener::Listen("127.0.0.1:0");
  auto routes = (*hub)->Routes([](const quarnel::http::Request&) { return true; });
  auto server =
      quarnel::http::Server::Serve(std::move(*listener),
                                   [&](quarnel::http::Request& req) {
                                     auto it = routes.find(req.Target());
                                     if (it == routes.end())
                                       return quarnel::http::Response::With(404, "text/plain", "");
                                     return it->second(req);
                                   },
                                   {});
  const int port = (*server)->Port();
  const long before = residentKiB();
  Pages pages;
  for (int i = 0; i < kPages; ++i) {
    const int fd = dial(port);
    sendAll(fd,
            "GET /lan/v1/connection/websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: "
            "websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    auto token = (*hub)->Token("staff" + std::to_string(i % 10), {"shop"});
    sendAll(fd, maskedFrame("{\"id\":1,\"connect\":{\"token\":\"" + token->token + "\"}}"));
    pages.Add(fd);
  }
  // The upgrade answers and connect replies: one frame per page, after its HTTP head.
  std::string head;
  for (int fd : pages.Fds()) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    char len[2];
    if (::recv(fd, len, 2, MSG_WAITALL) != 2) std::abort();
    std::string reply(static_cast<std::size_t>(len[1] & 0x7F), '\0');
    std::size_t size = static_cast<std::uint8_t>(len[1]) & 0x7F;
    if (size == 126) {
      unsigned char ext[2];
      if (::recv(fd, ext, 2, MSG_WAITALL) != 2) std::abort();
      size = (ext[0] << 8) | ext[1];
    }
    reply.resize(size);
    if (::recv(fd, reply.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) std::abort();
  }
  while ((*hub)->Clients() < kPages) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = residentKiB();

  for (auto _ : state) {
    std::thread publisher([&] {
      for (int i = 0; i < kPublications; ++i) {
        (void)(*hub)->Publish("intent.recorded", "0123456789abcdef0123456789abcdef", stamped());
      }
    });
    const auto began = Clock::now();
    pages.Run(std::int64_t{kPages} * kPublications);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    publisher.join();
    state.SetIterationTime(seconds);
    g_results["hub"] = static_cast<double>(pages.Received()) / seconds;
  }
  state.SetItemsProcessed(pages.Received());
  state.counters["p99_us"] = pages.P99Micros();
  state.counters["KiB_per_idle_connection"] =
      static_cast<double>(idle - before) / static_cast<double>(kPages);
  g_results["p99"] = pages.P99Micros();
  g_results["memory"] = static_cast<double>(idle - before) / static_cast<double>(kPages);
  (*hub)->Close();
  (void)(*server)->Close(std::chrono::seconds(2));
}

// A minimal echo: a thread per connection that reads the page's frames and writes each back.
void BM_MinimalEcho(benchmark::State& state) {
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  ::listen(listen_fd, kPages);
  socklen_t len = sizeof at;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&at), &len);
  const int port = ntohs(at.sin_port);
  std::vector<std::thread> echoes;
  Pages pages;
  for (int i = 0; i < kPages; ++i) {
    pages.Add(dial(port));
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    echoes.emplace_back([fd] {
      std::string in;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        std::string out;
        frames(in, true, [&](std::string_view payload) { out += frame(payload); });
        sendAll(fd, out);
      }
      ::close(fd);
    });
  }
  // The same bytes per frame as the hub's publication pushes.
  const std::string sample =
      "{\"push\":{\"channel\":\"shop\",\"pub\":{\"offset\":100,\"data\":{\"type\":\"intent."
      "recorded\",\"id\":\"0123456789abcdef0123456789abcdef\",\"data\":";
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kPublications; ++i) {
        const std::string text = sample + stamped() + "}}}}";
        const std::string f = maskedFrame(text);
        for (int fd : pages.Fds()) sendAll(fd, f);
      }
    });
    const auto began = Clock::now();
    pages.Run(std::int64_t{kPages} * kPublications);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    sender.join();
    state.SetIterationTime(seconds);
    g_results["echo"] = static_cast<double>(pages.Received()) / seconds;
  }
  state.SetItemsProcessed(pages.Received());
  for (int fd : pages.Fds()) ::shutdown(fd, SHUT_WR);
  for (std::thread& t : echoes) t.join();
  ::close(listen_fd);
}

BENCHMARK(BM_MinimalEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubFanout)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("hub deliveries per second: %.0f\n", g_results["hub"]);
  std::printf("echo frames per second: %.0f\n", g_results["echo"]);
  std::printf("hub p99 delivery latency: %.0f us\n", g_results["p99"]);
  std::printf("hub memory per idle connection: %.1f KiB\n", g_results["memory"]);
  std::printf("hub/fanout ratio: %.2f\n",
              g_results["echo"] > 0 ? g_results["hub"] / g_results["echo"] : 0.0);
  return 0;
}
