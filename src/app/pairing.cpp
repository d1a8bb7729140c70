// Pairing from the command line under the data directory's lock, with the store opened and closed
// around it, and reading the shop's address and pairing code out of the installer's file name.
#include "app/pairing.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "app/data_dir_lock.h"
#include "app/program.h"
#include "app/supervisor.h"
#include "publicname/keeper.h"
#include "store/store.h"
#include "uplink/identity.h"
#include "uplink/pairing.h"
#include "uplink/store_roles.h"

namespace quarnel::app {

std::string exportName(base::WallTime at) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char text[40];
  std::strftime(text, sizeof text, "unsent-receipts-%Y%m%dT%H%M%SZ.json", &utc);
  return text;
}

PairResult PairWith(const base::Context& ctx, const std::string& data_dir,
                    const std::string& address, const std::string& code, bool export_unsent,
                    base::WallNowFn now) {
  std::error_code ec;
  const bool fresh = !std::filesystem::exists(data_dir, ec);

  auto opened = open(ctx, data_dir);
  if (!opened.Ok()) return {opened.Err(), 0, ""};
  store::Store& st = **opened;
  // No bridge starts on the store while it is paired anew. One that runs already is left to
  // read a first pairing by itself; but it reads a pairing only once, so over one it holds,
  // a new pairing would go unused (and reset what it counts) until it is started again.
  auto lock = DataDirLock::Take(data_dir);
  if (!lock.Ok()) {
    const DataDirInUse* in_use = base::As<DataDirInUse>(lock.Err());
    auto paired = in_use == nullptr ? base::Result<std::optional<base::Bytes>>(lock.Err())
                                    : st.Settings().Setting(ctx, uplink::kOriginKey);
    if (!paired.Ok() || paired->has_value()) {
      (void)st.Close();
      if (!paired.Ok()) return {paired.Err(), 0, ""};
      return {base::Error("a bridge runs on " + data_dir + " (process " +
                          std::to_string(in_use->pid) +
                          ") with the pairing it holds, and would go on with it: stop that "
                          "bridge, pair, then start it again"),
              0, ""};
    }
  }

  const std::string path =
      export_unsent ? (std::filesystem::path(data_dir) / exportName(now())).string() : "";
  uplink::StoreRoles roles(st);
  uplink::PairOutcome outcome =
      uplink::PairWith(ctx, {st.Settings(), &roles, &roles, publicname::Forget()}, address, code,
                       kVersion, kPlatform, path);
  (void)st.Close();

  if (!outcome.identity.Ok() && fresh) std::filesystem::remove_all(data_dir, ec);
  return {std::move(outcome.identity), outcome.exported, outcome.exported > 0 ? path : ""};
}

std::optional<InstallerPairing> PairingFromInstallerName(std::string_view argument) {
  static const RE2 pattern(
      R"(--([A-Za-z0-9.-]+(?::[0-9]{1,5})?)--([0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4})(?: ?\(\d+\))?(?:\.[A-Za-z0-9]+)?$)");
  const std::size_t cut = argument.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? argument : argument.substr(cut + 1);
  std::string host;
  std::string code;
  if (!RE2::PartialMatch(name, pattern, &host, &code)) return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return InstallerPairing{"https://" + host, code};
}

}  // namespace quarnel::app
