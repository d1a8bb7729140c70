// A stand-in for the bridge under the launcher that takes an update offer with the bridge's
// own staging (`app::Updates`, checked with the tests' key). Started as
// D/versions/<V>/quarnel run --data-dir D --control A, it answers GET /status on A as version
// V, "unpaired"; when D/offers/<V> holds an offer (the manifest's and the signature's standard
// Base64 on two lines) it hands it to the update hook at once, and ends with exit code 75 once
// the version is staged, as the bridge does. It stops at the end of its input, noting
// "<V> input ended" in D/record.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/on_update.h"
#include "base/base64.h"
#include "base/json_writer.h"
#include "http/server.h"
#include "support/update_key.h"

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

  app::Updates updates(base::Context::Background(), data_dir, testing::kTestUpdateKey,
                       base::Logger(), [] { std::_Exit(75); });
  std::ifstream offer(fs::path(data_dir) / "offers" / version);
  std::string manifest, signature;
  if (std::getline(offer, manifest) && std::getline(offer, signature)) {
    updates.Hook()(base::Base64Decode(manifest, base::Base64::kStd).Value(),
                   base::Base64Decode(signature, base::Base64::kStd).Value());
  }
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::ofstream(fs::path(data_dir) / "record", std::ios::app) << version << " input ended\n";
  std::_Exit(0);
}
