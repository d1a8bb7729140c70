// A stand-in for the bridge that the launcher's tests start as their child. It takes the
// bridge's arguments (run --data-dir D --control A) and is steered by a file of key=value
// lines in D/fake/<label>, where <label> is the version whose folder it was started from
// (versions/<label>/quarnel) or "installed":
//
//   version=0.5.1       the version /status reports (default: the label; 0.5.1 when installed)
//   phase=running       /status's phase (default "unpaired"); link=connected: its link
//   exit_after_ms=300   end by itself after that long, with exit_code (default 1; "kill": by
//                       SIGKILL)
//   stage=0.7.0         before that end, record 0.7.0 as pending in update.json
//   ignore_eof=1        keep running when standard input ends
//
// Every start appends "<label> launcher=<QUARNEL_LAUNCHER>" to D/fake/starts, and an end of
// input "<label> input ended". Its standard error gets "fake bridge <label> up".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/json_writer.h"
#include "http/server.h"
#include "update/state.h"

namespace {

namespace fs = std::filesystem;
using namespace quarnel;

std::map<std::string, std::string> readConfig(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

void note(const fs::path& dir, const std::string& line) {
  std::ofstream(dir / "starts", std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, control;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data-dir") data_dir = argv[i + 1];
    if (a == "--control") control = argv[i + 1];
  }
  const fs::path self = fs::path(argv[0]);
  const bool downloaded = self.parent_path().parent_path().filename() == "versions";
  const std::string label = downloaded ? self.parent_path().filename().string() : "installed";
  const fs::path fake = fs::path(data_dir) / "fake";
  auto config = readConfig(fake / label);
  const auto get = [&](const std::string& key, std::string fallback) {
    auto it = config.find(key);
    return it == config.end() ? fallback : it->second;
  };
  const char* launcher = std::getenv("QUARNEL_LAUNCHER");
  note(fake, label + " launcher=" + (launcher != nullptr ? launcher : "(unset)"));
  std::fprintf(stderr, "fake bridge %s up\n", label.c_str());

  const std::string version = get("version", downloaded ? label : "0.5.1");
  const std::string phase = get("phase", "unpaired");
  const std::string link = get("link", "offline");
  std::unique_ptr<http::Server> server;
  if (!control.empty()) {
    auto listener = http::Listener::Listen(control);
    if (listener.Ok()) {
      auto served = http::Server::Serve(
          std::move(listener).Value(),
          [=](http::Request&) {
            base::JsonWriter w;
            w.BeginObject().Key("version").String(version).Key("phase").String(phase);
            w.Key("link").String(link).EndObject();
            return http::Response::With(200, "application/json", w.Take());
          },
          http::Options{});
      if (served.Ok()) server = std::move(served).Value();
    }
  }

  if (const std::string after = get("exit_after_ms", ""); !after.empty()) {
    std::thread([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(after)));
      if (const std::string staged = get("stage", ""); !staged.empty()) {
        update::State s = update::LoadState(data_dir).Value();
        s.pending = staged;
        (void)update::SaveState(data_dir, s);
      }
      const std::string code = get("exit_code", "1");
      if (code == "kill") ::kill(::getpid(), SIGKILL);
      std::_Exit(std::stoi(code));
    }).detach();
  }

  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  if (get("ignore_eof", "") == "1") {
    for (;;) ::pause();
  }
  note(fake, label + " input ended");
  std::_Exit(0);
}
