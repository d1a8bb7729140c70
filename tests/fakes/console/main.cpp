// fake-console: the fake shop console as a program, for tests that run it in a network
// namespace of their own.
//
//   fake-console --listen ADDRESS [--script FILE]
//
// Prints its address ("10.0.0.2:8080") on a line of its own once it listens, and runs until
// SIGINT or SIGTERM. The script (see fake_console.h) can also be posted to "/_script".
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fakes/console/fake_console.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string script;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else {
      std::cerr << "usage: fake-console --listen ADDRESS [--script FILE]\n";
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits the mask

  auto fake = quarnel::fakes::FakeConsole::Start(listen);
  if (!fake.Ok()) {
    std::cerr << "fake-console: " << fake.Err().Text() << "\n";
    return 1;
  }
  if (!script.empty()) {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    auto answers = quarnel::fakes::ParseScript(text.str());
    if (!answers.Ok()) {
      std::cerr << "fake-console: " << answers.Err().Text() << "\n";
      return 1;
    }
    for (auto& [path, answer] : *answers) (*fake)->Set(path, std::move(answer));
  }
  std::cout << (*fake)->Address() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*fake)->Close();
  return 0;
}
