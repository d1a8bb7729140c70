// pages-sandbox: a shop's bridge for a web developer to try pages against, on this PC alone. A
// fake shop server and a fake network printer listen on loopback, a bridge (the real `quarnel`
// program) with a data directory in a temporary folder of its own is paired with the shop and
// run, and the shop's server lets pages of the given origins call it. It prints everything a
// page needs (the bridge's addresses, its id, its pairing key, the printer's id and a grant)
// and serves it as JSON with a new grant at each request; then it shows what the printer
// receives and which intents the shop's server takes, until SIGINT (Ctrl+C), SIGTERM or SIGHUP
// stops it all and removes the folder. All of them talk over 127.0.0.1 only (the bridge's
// pages' ports listen on every IPv4 address of the PC, as a bridge's do), and nothing outside
// the folder changes.
//
//   pages-sandbox [--origin ORIGIN]... [--port N] [--grant-seconds N]
//
// --origin: a page's origin the shop's server allows ("http://localhost:8000" when none is
// given); --port: where the settings are served on 127.0.0.1 (27600; 0 lets the system
// choose); --grant-seconds: how long each grant lasts (600). `make sandbox` passes its ORIGIN
// and PORT on as --origin and --port.
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "e2e/page.h"
#include "e2e/road.h"
#include "e2e/sandbox_settings.h"
#include "fakes/escpos/fake_printer.h"
#include "http/server.h"
#include "netif/ip.h"
#include "netif/netif.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;

constexpr char kPrinter[] = "bar";
constexpr char kNumbers[] =
    R"({"blockId":"sandbox-1","prefix":"A","firstNumber":1,"lastNumber":9999,"nextNumber":1})";

struct Options {
  std::vector<std::string> origins;
  int port = e2e::kSandboxSettingsPort;
  int grant_seconds = 600;
};

int usage(const std::string& why, int code = 2) {
  std::fprintf(stderr,
               "pages-sandbox: %s\nusage: pages-sandbox [--origin ORIGIN]... [--port N] "
               "[--grant-seconds N]\n",
               why.c_str());
  return code;
}

// An origin as a browser sends it ("http://localhost:8000"), lowered and without a trailing
// "/", as the bridge compares them; empty when `text` is not one.
std::string originOf(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!text.empty() && text.back() == '/') text.pop_back();
  const std::size_t scheme = text.find("://");
  const std::string name = scheme == std::string::npos ? "" : text.substr(scheme + 3);
  const bool web = text.starts_with("http://") || text.starts_with("https://");
  if (!web || name.empty() || name.find_first_of("/?#@ \t") != std::string::npos) return "";
  return text;
}

bool number(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

// Whether `bytes` are only real-time status questions (DLE EOT n), which the bridge asks a
// printer between tickets.
bool onlyQuestions(const fakes::FakePrinter::Bytes& bytes) {
  if (bytes.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    if (bytes[i] != 0x10 || bytes[i + 1] != 0x04) return false;
  }
  return true;
}

// A ticket's bytes as lines to read: printable ASCII as it is, a line feed as the end of a
// line, every other byte (the printer's commands, text of another code page) as \xHH.
std::string readable(const fakes::FakePrinter::Bytes& bytes) {
  std::string out = "   ";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    if (b == '\n') {
      if (i + 1 < bytes.size()) out += "\n   ";
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// Waits up to `wait` for a stop signal on `signals`; true when one came.
bool stopAsked(int signals, std::chrono::milliseconds wait) {
  pollfd fd{signals, POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(wait.count())) > 0 && (fd.revents & POLLIN) != 0;
}

// A LAN secret of the shop's server: 32 random bytes in standard Base64.
std::string newSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return base::Base64Encode(std::span<const std::uint8_t>(bytes, sizeof bytes), base::Base64::kStd);
}

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) of an interface that is up:
// where the bridge answers a page of the shop's network, which must seal its calls there. Empty
// when this PC has none.
std::string privateAddress() {
  const base::Result<std::vector<netif::Interface>> interfaces = netif::Interfaces();
  if (!interfaces.Ok()) return "";
  for (const netif::Interface& i : *interfaces) {
    if ((i.flags & netif::kFlagUp) == 0) continue;
    for (const netif::IPNet& a : i.addrs) {
      const std::optional<netif::IPv4> v4 = netif::V4Of(a.ip);
      if (v4 && netif::IsPrivate4(*v4)) return netif::Dotted(*v4);
    }
  }
  return "";
}

// Follows the sandbox until a stop signal, telling of each ticket the printer received and
// each intent the shop's server took; false when the bridge stopped by itself.
bool follow(int signals, const fakes::FakePrinter& printer, e2e::Shop& shop, e2e::Process& run) {
  std::size_t next_connection = 0;
  std::set<std::string> told;
  while (!stopAsked(signals, 200ms)) {
    for (; next_connection < printer.Connections() && printer.Ended(next_connection);
         ++next_connection) {
      const fakes::FakePrinter::Bytes got = printer.Received(next_connection);
      if (got.empty() || onlyQuestions(got)) continue;
      std::printf("\n== the printer \"%s\" received %zu bytes:\n%s\n", kPrinter, got.size(),
                  readable(got).c_str());
    }
    for (const auto& [key, entry] : shop.Fake().Ledger()) {
      if (!told.insert(key).second) continue;
      std::printf("\n== the shop's server took the intent %s: %s", key.c_str(),
                  entry.outcome.c_str());
      if (!entry.order_id.empty()) std::printf(", order %s", entry.order_id.c_str());
      if (!entry.order_number.empty()) std::printf(", number %s", entry.order_number.c_str());
      std::printf("\n");
    }
    if (const std::optional<int> code = run.Wait(0ms)) {
      std::printf("\nthe bridge stopped by itself (exit code %d); its log:\n%s\n", *code,
                  run.Err().c_str());
      return false;
    }
  }
  return true;
}

// Everything from the start to the stop; the exit code. `folder` is set to the sandbox's
// temporary folder once there is one.
int sandbox(const Options& options, int signals, std::string& folder) {
  // The settings' port before anything else: one that another program holds stops the sandbox
  // at once, rather than once its bridge is ready.
  base::Result<http::Listener> listener =
      http::Listener::Listen("127.0.0.1:" + std::to_string(options.port));
  if (!listener.Ok()) {
    std::printf(
        "the settings cannot be served at 127.0.0.1:%d: %s\n"
        "another port: make sandbox PORT=N (scripts/demo --serve --port N); 0 lets the system "
        "choose one\n",
        options.port, listener.Err().Text().c_str());
    return 1;
  }
  const std::string secret = newSecret();
  e2e::Shop shop;
  fakes::FakePrinter printer;
  e2e::Bridge bridge({}, "quarnel-sandbox");
  folder = bridge.Folder();
  shop.SetPrinters({{kPrinter, printer.Addr()}}, 5, e2e::LanMember(secret, options.origins));
  shop.Fake().SetNumberBlock(kNumbers);

  std::printf("== a fake shop server at %s, a fake printer \"%s\" at %s\n", shop.Origin().c_str(),
              kPrinter, printer.Addr().c_str());
  const e2e::Ran paired = bridge.Pair(shop.Origin());
  if (paired.code != 0) {
    std::printf("the bridge could not be paired:\n%s%s\n", paired.out.c_str(), paired.err.c_str());
    return 1;
  }
  const base::Result<base::Bytes> pairing_key = shop.PairingKey();
  if (!pairing_key.Ok()) {
    std::printf("the pairing key is not to be had: %s\n", pairing_key.Err().Text().c_str());
    return 1;
  }
  std::printf("== a bridge paired with it, in %s\n", folder.c_str());

  std::unique_ptr<e2e::Process> run = bridge.Run();
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    if (bridge.StatusAt({"lan", "ready"}) == boost::json::value(true) &&
        bridge.StatusAt({"printers", kPrinter, "reach"}) == boost::json::value("reachable")) {
      break;
    }
    if (stopAsked(signals, 200ms)) return 0;
    if (std::optional<int> code = run->Wait(0ms)) {
      std::printf("the bridge stopped (exit code %d); its log:\n%s\n", *code, run->Err().c_str());
      return 1;
    }
    if (std::chrono::steady_clock::now() - began > 60s) {
      std::printf(
          "the bridge's pages' side and printer were not ready within a minute; its "
          "log:\n%s\n",
          run->Err().c_str());
      return 1;
    }
  }

  const std::string plain = "http://127.0.0.1:" + std::to_string(bridge.PagesPort());
  const std::string private_address = privateAddress();
  e2e::SandboxPage page{
      .bridge = plain,
      .bridge_encrypted = "https://127.0.0.1:" + std::to_string(bridge.PagesSecurePort()),
      .bridge_sealed = private_address.empty()
                           ? ""
                           : "http://" + private_address + ":" + std::to_string(bridge.PagesPort()),
      .root = plain + "/ca.crt",
      .bridge_id = e2e::kBridgeID,
      .pairing_key = base::Base64Encode(*pairing_key, base::Base64::kStd),
      .printer_id = kPrinter,
      .staff = "staff-1",
      .origins = options.origins,
      .folder = folder,
  };
  auto settings = e2e::SandboxSettings::Start(std::move(*listener), page, secret,
                                              std::chrono::seconds(options.grant_seconds));
  if (!settings.Ok()) {
    std::printf("the settings cannot be served: %s\n", settings.Err().Text().c_str());
    return 1;
  }
  const e2e::SandboxSettings& served = **settings;
  std::string origins;
  for (const std::string& o : options.origins) origins += (origins.empty() ? "" : ", ") + o;

  std::printf("\n== the sandbox runs; pages of %s may call the bridge\n", origins.c_str());
  std::printf("   the bridge, on this PC:   %s\n", page.bridge.c_str());
  std::printf("   encrypted:                %s (its root: %s)\n", page.bridge_encrypted.c_str(),
              page.root.c_str());
  std::printf("   sealed:                   %s\n",
              page.bridge_sealed.empty()
                  ? "none: this PC has no private IPv4 address, where a grant in the clear is "
                    "refused (sealed calls work on the address above as well; docs/pages-api.md, "
                    "\"The sealed way\", makes one in a network namespace)"
                  : (page.bridge_sealed + " (every call sealed)").c_str());
  std::printf("   the bridge's id:          %s\n", page.bridge_id.c_str());
  std::printf("   its pairing key:          %s (checks the hello's signature)\n",
              page.pairing_key.c_str());
  std::printf("   the printer's id:         %s\n", page.printer_id.c_str());
  std::printf("   grants:                   write, staff member %s, channel shop, %d seconds\n",
              page.staff.c_str(), options.grant_seconds);
  std::printf("   a new grant:              curl -s %s/grant\n", served.Origin().c_str());
  std::printf("   all of it, as JSON:       curl -s %s/sandbox.json\n", served.Origin().c_str());
  std::printf("   the LAN secret:           %s (what the shop's server signs grants with)\n",
              secret.c_str());
  std::printf("   the bridge's status:      %s status --control %s\n", e2e::QuarnelBin().c_str(),
              bridge.Control().c_str());
  std::printf("\n%s\n", served.SettingsJson().c_str());
  std::printf("\n== Ctrl+C stops it all and removes %s\n", folder.c_str());

  const bool ran = follow(signals, printer, shop, *run);
  std::printf("\n== stopping the bridge\n");
  run->Signal(SIGTERM);
  const int code = run->Wait(20s).value_or(-1);
  if (ran && code != 0) {
    std::printf("the bridge ended with exit code %d; its log:\n%s\n", code, run->Err().c_str());
  }
  return ran && code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") return usage("a bridge to try the shop's pages against, on this PC", 0);
    if (i + 1 >= argc) return usage("unknown or incomplete option " + arg);
    const char* value = argv[++i];
    if (arg == "--origin") {
      const std::string origin = originOf(value);
      if (origin.empty()) {
        return usage(std::string("not an origin: ") + value +
                     " (write it as http://localhost:8000)");
      }
      options.origins.push_back(origin);
    } else if (arg == "--port") {
      if (!number(value, 0, 65535, options.port)) return usage(std::string("not a port: ") + value);
    } else if (arg == "--grant-seconds") {
      if (!number(value, 1, 86400, options.grant_seconds)) {
        return usage(std::string("not a number of seconds from 1 to 86400: ") + value);
      }
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (options.origins.empty()) options.origins.push_back("http://localhost:8000");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Every thread started from here on leaves SIGINT, SIGTERM and SIGHUP (the terminal closed)
  // to the signal descriptor; the programs started get the default actions back.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("pages-sandbox: signalfd");
    return 1;
  }

  std::string folder;
  const int code = sandbox(options, signals, folder);
  if (folder.empty()) return code;  // it stopped before it made anything
  std::error_code ignored;
  if (std::filesystem::exists(folder, ignored)) {
    std::printf("== %s could not be removed\n", folder.c_str());
    return 1;
  }
  std::printf("== stopped; %s is removed\n", folder.c_str());
  return code;
}
