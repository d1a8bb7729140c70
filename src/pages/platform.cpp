// The machine-facing steps of the pages' side as this program does them: opening a pages' port,
// trusting the root, opening the firewall and starting the own authority, each with the outcome the
// status shows.
#include "pages/platform.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>

#include "crypto/x509.h"
#include "fmt/format.h"
#include "http/port_setting.h"
#include "lan/listeners.h"
#include "pages/peers_wiring.h"

namespace quarnel::pages {

namespace {

// The root's subject common name; empty when it has none.
std::string commonName(const X509* cert) {
  // `X509_NAME_get_text_by_NID` cuts the name to fit the buffer, so at most 255 bytes and the
  // closing NUL land here.
  char buf[256] = {};
  const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf,
                                          static_cast<int>(sizeof(buf)));
  // The call gives -1 for a root without a common name; testing `n > 0` keeps that from being cast
  // to a huge length.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Year-month-day of a moment, in UTC.
std::string day(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0, so the values 130, 0 and 5 print as
  // "2030-01-05".
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

Opened openPort(std::string_view name, int default_port,
                const std::function<base::Result<http::Listener>(int port)>& listen) {
  base::Result<http::PortSetting> setting = http::Port(name, default_port);
  if (!setting.Ok()) return {.reason = setting.Err().Text()};
  // The one outcome that clears `wanted`. A setting that fails to parse and a port that fails to
  // open both leave it true, so callers can tell a port that was declined from one that failed.
  if (!setting->on)
    return {.reason = fmt::format("switched off with {}=off", name), .wanted = false};
  base::Result<http::Listener> listener = listen(setting->port);
  if (!listener.Ok()) {
    return {.reason = fmt::format("port {} could not be opened: {}", setting->port,
                                  listener.Err().Text())};
  }
  return {.listener = std::move(listener).Value()};
}

std::string trustPlace(const lanca::TrustDirOptions& options) {
  // Compares with the folder of default-built options, not with whether the variable is set:
  // naming the default folder explicitly still reads as this PC's store.
  if (options.folder == lanca::TrustDirOptions{}.folder) return "this PC's trust store";
  return "the folder " + options.folder + " that " + lanca::kTrustDirVar + " names";
}

TrustOutcome trustState(lanca::TrustStore& store, const base::Bytes& root,
                        const std::string& place) {
  const base::Status added = lanca::Trust(store, root);
  if (added.Ok()) return {.trusted = true, .text = "in " + place};
  // Asked only after adding failed. If the root is found, the failure is dropped and `error` stays
  // at its default; if not, or if the lookup fails too, the outcome carries the first failure, not
  // the lookup's.
  base::Result<bool> there = lanca::Trusted(store, root);
  if (there.Ok() && *there) return {.trusted = true, .text = "in " + place};
  return {.text = "not in " + place + ": " + added.Text(), .error = added};
}

FirewallOutcome firewallState(firewall::Firewall& wall, const base::Context& ctx,
                              const firewall::Ports& tcp, const firewall::Ports& udp) {
  // `Sentence` is read only once `Ensure` has succeeded, so the status never describes a rule that
  // was not made.
  const base::Status made = wall.Ensure(ctx, tcp, udp);
  if (!made.Ok()) return {.text = "the rule could not be made: " + made.Text(), .error = made};
  return {.text = wall.Sentence(tcp, udp)};
}

base::Result<OwnAuthority> startAuthority(const base::Context& ctx, store::Settings& settings,
                                          const std::string& bridge_name,
                                          std::function<std::vector<std::string>()> addresses,
                                          const base::Logger& log) {
  // The wall clock: the certificates' validity is dated.
  QUARNEL_ASSIGN_OR_RETURN(lanca::Loaded loaded,
                           lanca::Load(ctx, settings, bridge_name, base::WallClock::now()));
  if (!loaded.sentence.empty()) {
    const X509* root = loaded.authority->Root();
    log.Info("the bridge's own certificate authority is not the one of the last start",
             {{"what", loaded.sentence},
              {"root", commonName(root)},
              {"until", day(crypto::NotAfter(root))}});
  }
  lanca::KeeperOptions options;
  // Copied, not moved: the keeper and the returned `OwnAuthority` share this one authority, and
  // `loaded.authority` is read again below.
  options.authority = loaded.authority;
  options.log = log;
  lanca::KeeperHooks hooks;
  // Hands over the function itself; the addresses are not collected here.
  hooks.addresses = std::move(addresses);
  // If the keeper cannot be made, its error is returned and the caller gets no authority either,
  // so an `OwnAuthority` always comes with both parts.
  QUARNEL_ASSIGN_OR_RETURN(std::unique_ptr<lanca::Keeper> keeper,
                           lanca::Keeper::New(std::move(options), std::move(hooks)));
  return OwnAuthority{.authority = loaded.authority, .keeper = std::move(keeper)};
}

PagesPlatform DefaultPagesPlatform(base::Logger log) {
  PagesPlatform p;
  // Nothing is opened while the table is built; the port setting is read when the function is
  // called.
  p.listen_plain = [] { return openPort(http::kPlainPortVar, http::kPlainPort, lan::Listen); };
  p.listen_secure = [] { return openPort(http::kSecurePortVar, http::kSecurePort, lan::Listen); };
  // `log` is captured by value because this function outlives the call that builds it. One set of
  // options feeds both the store and its description, so the text names the folder really used.
  p.trust_root = [log](const base::Bytes& root) {
    const lanca::TrustDirOptions options = lanca::TrustDirFromEnvironment(log);
    lanca::TrustDir store(options);
    return trustState(store, root, trustPlace(options));
  };
  p.open_firewall = [](const base::Context& ctx, const firewall::Ports& tcp,
                       const firewall::Ports& udp) -> FirewallOutcome {
    // `getenv` returns null for an unset variable, which must not be turned into a string, hence
    // the empty text passed on below.
    const char* choice = std::getenv(firewall::kChoiceVar);
    base::Result<std::unique_ptr<firewall::Firewall>> wall =
        firewall::Choose(choice == nullptr ? "" : choice);
    if (!wall.Ok()) {
      return {.text = "the rule could not be made: " + wall.Err().Text(), .error = wall.Err()};
    }
    // The firewall object lives only for this call; the outcome keeps its own text and error.
    return firewallState(**wall, ctx, tcp, udp);
  };
  p.new_authority = startAuthority;
  p.listen_loopback6 = lan::ListenLoopback6;
  p.open_public_names = OpenKeeperNames;
  p.listen_peers = listenPeers;
  return p;
}

}  // namespace quarnel::pages
