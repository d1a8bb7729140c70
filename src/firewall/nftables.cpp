// The bridge's nftables table: the script that replaces it whole, running `nft` to apply or remove
// it, and the status sentence.
#include "firewall/nftables.h"

#include <unistd.h>

#include <cstdlib>

#include "base/trim_space.h"

namespace quarnel::firewall {
namespace {

constexpr char kPrivate[] = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 }";

// Makes the table when it is missing, so that the deletion after it never fails for a table
// that is not there.
const std::string kRemoval = std::string("table ") + kTable + " {}\ndelete table " + kTable + "\n";

std::string quotedTable() { return std::string("\"") + kTable + "\""; }

// The first line of what nft said: its error; the lines after it show where.
std::string firstLine(const std::string& output) {
  const std::string_view trimmed = base::TrimSpace(output);
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

base::Error refused(const base::Ran& ran, const std::string& what) {
  std::string text = what + ": " + ran.Check().Text();
  const std::string said = firstLine(ran.output);
  if (!said.empty()) text += ": " + said;
  return base::Error(text);
}

// Whether `program` names a file this process could run, as posix_spawnp would find it.
bool runnable(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string Nftables::Script(const Ports& tcp, const Ports& udp) {
  std::string rules;
  for (const auto& [proto, ports] : {std::pair{"tcp", PortList(tcp)}, {"udp", PortList(udp)}}) {
    if (ports.empty()) continue;
    const std::string match =
        std::string("\t\t") + proto + " dport { " + JoinPorts(ports, ", ") + " }";
    rules += match + " ip saddr " + kPrivate + " accept\n";
    rules += match + " drop\n";
  }
  if (rules.empty()) return kRemoval;
  return kRemoval + "table " + kTable +
         " {\n"
         "\tcomment \"Made by Quarnel at every start, for the shop's pages and its other "
         "bridges. Changes to it are overwritten.\"\n"
         "\tchain input {\n"
         "\t\ttype filter hook input priority filter; policy accept;\n"
         // Answers to the bridge's own connections may come back to one of these ports when
         // the system picked it as the connection's local port.
         "\t\tct state established,related accept\n"
         "\t\tiif \"lo\" accept\n" +
         rules + "\t}\n}\n";
}

base::Result<base::Ran> Nftables::nft(const base::Context& ctx, const std::string& script) const {
  if (options_.command.empty()) return base::Error("no program is named to run nft");
  std::vector<std::string> args(options_.command.begin() + 1, options_.command.end());
  args.push_back(script);
  return base::RunProgram(ctx, options_.command.front(), args, {.limit = options_.limit});
}

base::Status Nftables::Ensure(const base::Context& ctx, const Ports& tcp, const Ports& udp) {
  auto ran = nft(ctx, Script(tcp, udp));
  if (!ran.Ok()) {
    return base::Wrap(ran.Err(), "the nftables table " + quotedTable() + " could not be made");
  }
  if (!ran->Check().Ok()) {
    return refused(
        *ran, "nftables did not take the table " + quotedTable() + " (root rights are needed)");
  }
  return base::OkStatus();
}

base::Status Nftables::Remove(const base::Context& ctx) {
  const std::string what = "the nftables table " + quotedTable() + " could not be removed";
  auto ran = nft(ctx, kRemoval);
  if (!ran.Ok()) return base::Wrap(ran.Err(), what);
  // The removal cannot fail for a missing table, so a failed run is a real failure (rights).
  if (!ran->Check().Ok()) return refused(*ran, what);
  return base::OkStatus();
}

std::string Nftables::Sentence(const Ports& tcp, const Ports& udp) const {
  const std::string ports = PortsText(tcp, udp);
  if (ports.empty()) return "no port to open";
  return ports +
         " let in only from this PC and the private networks 10.0.0.0/8, 172.16.0.0/12 and "
         "192.168.0.0/16 (nftables table " +
         kTable + ")";
}

std::unique_ptr<Firewall> ForRemoval(NftablesOptions options) {
  if (options.command.empty() || !runnable(options.command.front())) {
    return std::make_unique<NotManaged>();
  }
  return std::make_unique<Nftables>(std::move(options));
}

}  // namespace quarnel::firewall
