// fake-shop: the fake shop server as a program, for end-to-end tests and the demo.
//
//   fake-shop [--port N] [--code CODE] [--device-token TOKEN]... [--expires-in SECONDS]
//             [--sync FILE] [--stdin]
//
// Prints its origin ("http://127.0.0.1:PORT") on a line of its own once it listens, logs one
// line per request to standard error, and runs until SIGINT or SIGTERM (with --stdin, also
// until its standard input ends).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/shop/fake_shop.h"

namespace {

int usage() {
  std::cerr << "usage: fake-shop [--port N] [--code CODE] [--device-token TOKEN]... "
               "[--expires-in SECONDS] [--sync FILE] [--stdin]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using quarnel::fakes::FakeShop;
  int port = 0;
  std::string code;
  std::vector<std::string> tokens;
  long long expires_in = -1;
  std::string sync_file;
  bool until_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--code" && has_value) {
      code = argv[++i];
    } else if (arg == "--device-token" && has_value) {
      tokens.emplace_back(argv[++i]);
    } else if (arg == "--expires-in" && has_value) {
      expires_in = std::atoll(argv[++i]);
    } else if (arg == "--sync" && has_value) {
      sync_file = argv[++i];
    } else if (arg == "--stdin") {
      until_stdin = true;
    } else {
      return usage();
    }
  }

  // Every thread started from here on leaves SIGINT and SIGTERM to the signal descriptor.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto shop = FakeShop::Start(port);
  if (!shop.Ok()) {
    std::cerr << "fake-shop: " << shop.Err().Text() << "\n";
    return 1;
  }
  FakeShop& s = **shop;
  if (!code.empty()) s.SetCode(code);
  for (auto& t : tokens) s.AcceptDeviceToken(t);
  if (expires_in >= 0) s.SetExpiresIn(expires_in);
  if (!sync_file.empty()) {
    std::ifstream in(sync_file, std::ios::binary);
    if (!in) {
      std::cerr << "fake-shop: cannot read " << sync_file << "\n";
      return 1;
    }
    std::ostringstream body;
    body << in.rdbuf();
    s.SetSync(body.str());
  }
  s.Observe([](const quarnel::fakes::ShopRequest& r) {
    std::cerr << "fake-shop: " << r.method << " " << r.target << "\n";
  });
  std::cout << s.Origin() << std::endl;

  // Wait for a stop signal, or the end of standard input.
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
  pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (poll(fds, until_stdin ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (until_stdin && fds[1].revents != 0) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  s.Close();
  return 0;
}
