// A newer build of the bridge as the launcher sees it: a program cannot report a version other
// than the one it was built as, so this one stands for a downloaded version. Started as
// D/versions/<V>/quarnel run --data-dir D --control A, it answers GET /status on A as version
// V, "unpaired", and stops at the end of its input, noting "<V> input ended" in D/record.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_writer.h"
#include "http/server.h"

namespace fs = std::filesystem;
using namespace quarnel;

int main(int argc, char** argv) {
  std::string data_dir, control;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--data-dir") data_dir = argv[i + 1];
    if (std::string(argv[i]) == "--control") control = argv[i + 1];
  }
  const std::string version = fs::path(argv[0]).parent_path().filename().string();
  auto listener = http::Listener::Listen(control);
  if (!listener.Ok()) return 1;
  auto server = http::Server::Serve(
      std::move(listener).Value(),
      [&](http::Request&) {
        base::JsonWriter w;
        w.BeginObject().Key("version").String(version).Key("phase").String("unpaired").EndObject();
        return http::Response::With(200, "application/json", w.Take());
      },
      http::Options{});
  if (!server.Ok()) return 1;

  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::ofstream(fs::path(data_dir) / "record", std::ios::app) << version << " input ended\n";
  std::_Exit(0);
}
