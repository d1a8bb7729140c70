// quarnel: the bridge program. The first argument names the command; its flags follow.
//
//   0   the command did its work (`run` stopped in an orderly way, a flag list asked for)
//   1   the command's work failed
//   2   the command line was not usable
//   75  `run` stopped so that a staged update can start
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/data_dir_lock.h"
#include "app/launch.h"
#include "app/pairing.h"
#include "app/program.h"
#include "app/run.h"
#include "app/supervisor.h"
#include "base/context.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/memory.h"
#include "base/quote.h"
#include "base/sys_error.h"
#include "base/wake_fd.h"
#include "control/client.h"
#include "firewall/nftables.h"
#include "fiscal/athens.h"
#include "flags.h"
#include "http/port_setting.h"
#include "lanca/trust.h"
#include "pages/platform.h"
#include "probe_command.h"
#include "uplink/pairing.h"
#include "winsvc/service.h"
#include "winsvc/systemd.h"

namespace quarnel::cli {
namespace {

using Args = std::vector<std::string>;

// Bounds the whole of a pairing, and for the commands to a running bridge the command and the
// reading of the answer together. `run`, `launch` and `probe` do not use it.
constexpr auto kCommandDeadline = std::chrono::seconds(30);

// Writes to standard error and returns the exit code for an unusable command line, so that a
// caller can end with `return help()`. It serves a missing command, an unknown one and an unknown
// word after `service`.
int help() {
  const std::string p = app::kProgramName;
  std::cerr
      << app::kProduct << " " << app::kVersion << "\n\n"
      << "  " << p << " pair --url https://<the shop's address> --code XXXX-XXXX-XXXX\n"
      << "  " << p << " run                                   (the bridge itself)\n"
      << "  " << p << " status | enable | disable | restart   "
      << "(talk to the running bridge on this PC)\n"
      << "  " << p << " launch                                "
      << "(keeps a bridge running and updated; for systemd)\n"
      << "  " << p << " found                                 "
      << "(the printers the running bridge can see)\n"
      << "  " << p << " probe [--network]                     "
      << "(the printers the account running this can see)\n"
      << "  " << p << " probe --send <transport>:<address>    "
      << "(a test ticket straight to a printer, no server)\n"
      << "  " << p << " probe --status <transport>:<address>  (ask a printer how it is)\n"
      << "  " << p << " service install | remove              "
      << "(the system service; needs root)\n"
      << "  " << p << " version\n\n"
      << "pair and run take --data-dir (default " << app::DefaultDataDir() << "). pair\n"
      << "refuses while receipts printed offline are still unsent to the system;\n"
      << "--export-unsent-receipts writes them to a file in the data directory and pairs\n"
      << "all the same. run, launch, found, status, enable, disable and restart take --control\n"
      << "(default " << app::kDefaultControl << ").\n\n"
      << "A printer for probe is tcp: and an IPv4 address, serial: and a COM port (with\n"
      << "--baud, --parity, --flow; the COM ports are links in /etc/quarnel/serial) or\n"
      << "queue:<the print queue's name>. --wait says how long a queue's job is followed,\n"
      << "--out writes the answer to a file. probe lists this PC's own queues and ports;\n"
      << "with --network it also tries port 9100 on the PC's neighbours, a running\n"
      << "bridge's printers included.\n\n"
      << "A running bridge listens for the shop's pages on port " << http::kPlainPort
      << " (plain) and " << http::kSecurePort << "\n"
      << "(HTTPS, with a certificate authority of its own); " << http::kPlainPortVar << " and\n"
      << http::kSecurePortVar << " in its environment each name another port or close it\n"
      << "with \"off\", and status shows what it did. At every start it puts its root\n"
      << "certificate into this PC's trust store where it may (as root; " << lanca::kTrustDirVar
      << "\n"
      << "names another folder) and, with " << firewall::kChoiceVar
      << "=nftables, opens the firewall for\n"
      << "the two ports.\n\n"
      << "service install registers and starts the system service (systemd), which runs\n"
      << "the launcher with its log in bridge.log in the data directory, as the system\n"
      << "account " << p << " (made when missing), with QUARNEL_LAN_HTTP, QUARNEL_LAN_HTTPS\n"
      << "and QUARNEL_FIREWALL of its own environment, when set; service remove stops and\n"
      << "removes it again, then takes the bridge's root certificates out of this PC's\n"
      << "trust store and deletes the bridge's nftables table where nftables is installed.\n"
      << "The account must be able to execute the program: install it first, as make install\n"
      << "does into /usr/local/bin, and run service install with that one.\n\n"
      << "On Linux the package's service runs as the user " << p << ", and pair must too:\n"
      << "  runuser -u " << p << " -- " << p
      << " pair --url https://<the shop's address> --code XXXX-XXXX-XXXX\n";
  return 2;
}

// Parses the flags; -1 to go on, else the exit code.
int parse(FlagSet& flags, const Args& args) {
  // Parse has already written the complaint or the flag list, so callers only return the code when
  // it is 0 or more.
  switch (flags.Parse(args)) {
    case FlagSet::Parsed::kOk:
      return -1;
    case FlagSet::Parsed::kHelp:
      return 0;
    case FlagSet::Parsed::kBad:
      break;
  }
  return 2;
}

// Opens each of the descriptors 0, 1 and 2 that the starting process left closed on /dev/null,
// before anything else opens one: else the next descriptor opened (the signal descriptor, a
// socket, the store) would take its number and be read or written as standard input or
// output. False when /dev/null cannot be opened.
bool openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // F_GETFD fails with EBADF just for a number that is not open; an open one is left as it is.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since those below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    // Also true when the open failed, since -1 is none of the three numbers. With only 1 closed,
    // the loop skips 0, the open returns 1, and 2 is skipped in turn.
    if (opened != fd) return false;
  }
  return true;
}

// A cancellation signal that the interrupt and terminate signals cancel. Those two signals are
// blocked in every thread started after it is made, and read from a signal descriptor by a task
// of its own, which ends when this is destroyed.
class StopOnSignal {
 public:
  // Fails when the signal or wake-up descriptor cannot be made; then the signals are as before
  // and no task was started.
  static base::Result<std::unique_ptr<StopOnSignal>> Start() {
    // Made before the signals are blocked, so that a failure here has nothing to undo.
    QUARNEL_ASSIGN_OR_RETURN(base::WakeFd stop, base::WakeFd::Open());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    // Blocked before the task is started, because a new thread inherits the mask of the one that
    // makes it. A signal left unblocked would take its default action and end the process instead
    // of waiting for the descriptor. For the same reason a command calls Start before it starts
    // work that may have threads of its own.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signals < 0) {
      // Kept at once, before the call that restores the mask can change errno.
      const int err = errno;
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return base::SysError("signalfd", err);
    }
    // The constructor is private, so make_unique cannot reach it. It starts the task, which is why
    // nothing can fail after this point.
    return std::unique_ptr<StopOnSignal>(new StopOnSignal(signals, std::move(stop)));
  }
  ~StopOnSignal() {
    // Wakes the task out of its poll and waits for its end; only then may the descriptor be
    // closed, since the task polls and reads it until it returns. Without the wake-up the join
    // would wait for as long as no signal came.
    stop_.Signal();
    task_.join();
    ::close(signals_);
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  const base::Context& Context() const { return ctx_; }

 private:
  StopOnSignal(int signals, base::WakeFd stop)
      : signals_(signals), stop_(std::move(stop)), task_([this] { run(); }) {}

  // The task's body: it sleeps without a time limit until a signal arrives or the destructor wakes
  // it. It does not end at the first signal, so a second interrupt is read here too and does not
  // kill a command that is still winding down.
  void run() {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Looked at before the signals, so that the destructor's wake-up ends the task even when a
      // signal is waiting as well.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        // The read takes the signal off the descriptor; left there, it would make every following
        // poll return at once. Which of the two signals it was makes no difference, so the result
        // is not used.
        signalfd_siginfo info{};
        (void)!::read(signals_, &info, sizeof info);
        ctx_.Cancel();
      }
    }
  }

  // Owned by this object and closed in its destructor, after the task has ended.
  const int signals_;
  const base::WakeFd stop_;
  const base::Context ctx_ = base::Context::Background().WithCancel();
  std::jthread task_;  // last: it starts once everything it uses is made
};

// Pairs this PC with the shop through app::PairWith, under one deadline. The result has two parts
// that are reported independently: the receipts exported to a file, if there were some, and the
// identity or the error.
int pairCommand(const Args& args) {
  FlagSet flags("pair", std::cerr);
  std::string& data_dir =
      flags.String("data-dir", app::DefaultDataDir(), "where the bridge keeps its store");
  std::string& url =
      flags.String("url", "", "the shop's address, as the console shows it beside the code");
  std::string& code = flags.String("code", "", "the pairing code from the console");
  bool& export_unsent = flags.Bool(
      "export-unsent-receipts", false,
      "pair even though receipts printed offline have not reached the system: they are written "
      "to a file in the data directory first, and kept");
  if (int exit_code = parse(flags, args); exit_code >= 0) return exit_code;
  // An empty value given on purpose, as in "--code=", is refused like a missing flag, because both
  // leave the string empty.
  if (url.empty() || code.empty()) {
    std::cerr << "pair needs --url and --code\n";
    return 2;
  }

  const base::Context ctx = base::Context::Background().WithTimeout(kCommandDeadline);
  app::PairResult paired = app::PairWith(ctx, data_dir, url, code, export_unsent);
  // Reported before the identity is looked at, so that the file is named even when the pairing
  // itself then failed.
  if (paired.exported > 0) {
    base::Logger().Error(
        "CRITICAL: receipts printed offline that never reached the system were written to a "
        "file; someone must file them with Rudiru Zaru or the console's support",
        {{"count", paired.exported}, {"file", paired.export_path}});
  }
  if (!paired.identity.Ok()) {
    const base::Error& err = paired.identity.Err();
    // Only this kind of error gets the hint about the flag that pairs all the same; other failures
    // are not helped by it.
    if (base::As<uplink::UnsentReceiptsError>(err) != nullptr) {
      std::cerr << "pairing refused: " << err.Text()
                << " (Only if this PC can never reach the internet again: "
                   "--export-unsent-receipts writes them to a file and pairs.)\n";
    } else {
      std::cerr << "pairing failed: " << err.Text() << "\n";
    }
    return 1;
  }
  std::cout << "paired as " << base::Quote(paired.identity->name) << " with "
            << paired.identity->origin << "\n";
  return 0;
}

// Prepares in a fixed order what the bridge needs for the process's life (time zone, stop signals,
// data directory and its lock, control channel, pages' platform) and then runs it, again after
// each requested restart. A step that fails is logged and ends the command with 1 before the
// bridge itself is started.
int runCommand(const Args& args) {
  FlagSet flags("run", std::cerr);
  std::string& data_dir =
      flags.String("data-dir", app::DefaultDataDir(), "where the bridge keeps its store");
  std::string& control = flags.String("control", app::kDefaultControl,
                                      "loopback address for the tray; empty for none");
  if (int exit_code = parse(flags, args); exit_code >= 0) return exit_code;

  // Comes first, while this command has not yet started a thread.
  base::LimitMallocArenas();
  const base::Logger log;
  // Receipts are dated in Athens; a bridge that could not date one does not start.
  if (base::Status zone = fiscal::LoadAthens(); !zone.Ok()) {
    log.Error(
        "the bridge cannot date offline receipts, so it does not start; install the "
        "time-zone data (tzdata)",
        {{"error", zone.Err()}});
    return 1;
  }
  // Comes before the lock, the channel and the bridge, so that threads they start inherit the
  // blocked signals.
  auto stop = StopOnSignal::Start();
  if (!stop.Ok()) {
    log.Error("the bridge cannot stop on a signal, so it does not start", {{"error", stop.Err()}});
    return 1;
  }
  // One bridge per data directory: the lock is held across restarts, for the process's life.
  base::Status prepared = app::PrepareDataDir(data_dir);
  // The lock is tried only in a prepared directory. A failed preparation is put into the same
  // result, so that the one check below reports either error.
  auto lock = prepared.Ok() ? app::DataDirLock::Take(data_dir, app::UnderLauncher())
                            : base::Result<app::DataDirLock>(prepared.Err());
  if (!lock.Ok()) {
    log.Error("the bridge stopped", {{"error", lock.Err()}});
    return 1;
  }
  // Made outside the loop, like the lock and the stop signal: each run of the bridge is handed the
  // same channel, and a restart does not make a new one.
  app::ControlChannel channel(control, log);
  // The pages' side reaches the machine through these, set once for the program's life.
  const pages::PagesPlatform pages = pages::DefaultPagesPlatform(log);
  base::Status result;
  // A requested restart is an error value that leads round the loop within the same process.
  // Success and other errors leave it, a staged update included, because a new program file needs
  // a new process. The context is not renewed: once a signal has cancelled it, it stays cancelled
  // for a later round too.
  do {
    result = app::Run((*stop)->Context(), data_dir, channel, log, pages);
  } while (!result.Ok() && base::Is(result.Err(), app::ErrRestartRequested));
  if (result.Ok()) return 0;
  // No error is logged for this one: it is an expected end, and the exit code carries the message.
  if (base::Is(result.Err(), app::ErrUpdateStaged)) return 75;
  log.Error("the bridge stopped", {{"error", result.Err()}});
  return 1;
}

// Runs the launcher until it ends or a signal cancels its context. This command takes no lock on
// the data directory itself, unlike `run`, and it has two outcomes: 0 when app::Launch returns
// without an error, else 1 after a log line.
int launchCommand(const Args& args) {
  FlagSet flags("launch", std::cerr);
  std::string& data_dir =
      flags.String("data-dir", app::DefaultDataDir(), "where the bridge keeps its store");
  std::string& control =
      flags.String("control", app::kDefaultControl, "loopback address for the tray");
  if (int exit_code = parse(flags, args); exit_code >= 0) return exit_code;

  const base::Logger log;
  auto stop = StopOnSignal::Start();
  if (!stop.Ok()) {
    log.Error("the launcher cannot stop on a signal, so it does not start",
              {{"error", stop.Err()}});
    return 1;
  }
  if (base::Status s = app::Launch((*stop)->Context(), data_dir, control, nullptr, log); !s.Ok()) {
    log.Error("the launcher stopped", {{"error", s.Err()}});
    return 1;
  }
  return 0;
}

// The path of the running executable as Linux links it under /proc, which depends neither on how
// the program was called nor on the working directory. `service install` registers the service
// with it.
base::Result<std::string> ownProgram() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::SysError("readlink /proc/self/exe", ec.value());
  return self.string();
}

// `service install`, `service remove` (or `uninstall`) and `service run`.
int serviceCommand(const Args& args) {
  const std::string word = args.empty() ? "" : args[0];
  // Checked before the flags are made. An empty argument list gives the word "" and ends here too,
  // so args.begin() + 1 below stays within the list.
  if (word != "install" && word != "remove" && word != "uninstall" && word != "run") {
    return help();
  }
  FlagSet flags("service " + word, std::cerr);
  std::string& data_dir =
      flags.String("data-dir", app::DefaultDataDir(), "where the bridge keeps its store");
  std::string& control = flags.String("control", app::kDefaultControl,
                                      "loopback address for the tray; empty for none");
  if (int exit_code = parse(flags, Args(args.begin() + 1, args.end())); exit_code >= 0) {
    return exit_code;
  }
  // Hands app::Launch itself to winsvc::Execute, so the service does the launcher's work and this
  // process ends with the code Execute returns.
  if (word == "run") {
    auto stop = StopOnSignal::Start();
    if (!stop.Ok()) {
      std::cerr << "service run: " << stop.Err().Text() << "\n";
      return 1;
    }
    return winsvc::Execute((*stop)->Context(), data_dir, control, app::Launch);
  }
  winsvc::Systemd systemd;
  // Starts as a success with an empty text; each branch below replaces it, so that one place at
  // the end reports the error or prints the text.
  base::Result<std::string> done = std::string();
  if (word == "install") {
    auto self = ownProgram();
    auto pages = winsvc::PagesFromEnvironment();
    // When both lookups failed, the program's path is the error reported. Install is called only
    // with both at hand.
    if (!self.Ok()) {
      done = self.Err();
    } else if (!pages.Ok()) {
      done = pages.Err();
    } else {
      done = winsvc::Install(systemd, {*self, data_dir, control, app::kProgramName, *pages});
    }
  } else {
    // Reached for "remove" and "uninstall" alike. The trust store and the firewall are owned here
    // and lent to Remove as plain pointers, so they have to live until it returns.
    lanca::TrustDir trust_store(lanca::TrustDirFromEnvironment(base::Logger(base::StderrSink())));
    const std::unique_ptr<firewall::Firewall> firewall = firewall::ForRemoval();
    done = winsvc::Remove(systemd, {&trust_store, firewall.get()});
  }
  if (!done.Ok()) {
    std::cerr << "service " << word << ": " << done.Err().Text() << "\n";
    return 1;
  }
  std::cout << *done << "\n";
  return 0;
}

// A decoder that keeps an answer that is one JSON object.
control::Decoder keepObject(std::string& out) {
  // Parses the body only to check it and keeps the text as it was sent. `out` is held by reference
  // and must outlive the decoder; it is written only when the body is an object, and copied
  // because `body` is just a view.
  return [&out](std::string_view body) -> base::Status {
    QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, base::ParseJson(body));
    if (!v.is_object()) return base::Error("the answer is not a JSON object");
    out = std::string(body);
    return base::OkStatus();
  };
}

// Expects valid JSON, which keepObject has checked before the text gets here.
void printIndented(const std::string& json) {
  base::JsonWriter w({.escape_html = true, .indent = true});
  w.Raw(json);
  std::cout << w.Text() << "\n";
}

// `status`, `enable`, `disable` and `restart`, and `found`: what the bridge answers is printed,
// its status document after the command (none after a restart), or the found answer.
int tell(const std::string& name, const Args& args) {
  FlagSet flags(name, std::cerr);
  std::string& address =
      flags.String("control", app::kDefaultControl, "the running bridge's loopback address");
  if (int exit_code = parse(flags, args); exit_code >= 0) return exit_code;

  const control::Client client = control::NewClient(address);
  const base::Context ctx = base::Context::Background().WithTimeout(kCommandDeadline);
  // Holds success until a command is sent. For "status" and "found" none of the three lines below
  // applies, so the check passes and the function goes straight on to reading.
  base::Status sent;
  if (name == "enable") sent = client.Enable(ctx);
  if (name == "disable") sent = client.Disable(ctx);
  if (name == "restart") sent = client.Restart(ctx);
  if (!sent.Ok()) {
    std::cerr << "the bridge on this PC did not take the command: " << sent.Text() << "\n";
    return 1;
  }
  if (name == "restart") {
    std::cout << "restart requested\n";
    return 0;
  }
  std::string doc;
  // "enable" and "disable" read the status document as "status" does, within what is left of the
  // same deadline. When this read fails for those two, the exit code is 1 although the bridge has
  // already taken the command.
  const base::Status read =
      name == "found" ? client.Found(ctx, keepObject(doc)) : client.Status(ctx, keepObject(doc));
  if (!read.Ok()) {
    std::cerr << "the bridge on this PC is not running or not reachable: " << read.Text() << "\n";
    return 1;
  }
  printIndented(doc);
  return 0;
}

// Fits ProbeCommand, which differs in name only by its capital, into the table of commands: it
// adds a context that an interrupt cancels, so that a probe can be stopped while it waits.
int probeCommand(const Args& args) {
  auto stop = StopOnSignal::Start();
  if (!stop.Ok()) {
    std::cerr << "probe: " << stop.Err().Text() << "\n";
    return 2;
  }
  return ProbeCommand(args, (*stop)->Context());
}

// Takes the argument list only to have the signature the table asks for; whatever follows the word
// is ignored.
int versionCommand(const Args&) {
  std::cout << app::kProduct << " " << app::kVersion << " " << app::kPlatform << "\n";
  return 0;
}

// Reads a pairing out of an installer's name and prints the address and the code on a line each.
// With no argument, or a name that holds no pairing, it prints nothing and still returns 0, so a
// caller must go by the output. The flag list written by help does not mention this command.
int pairingFromInstaller(const Args& args) {
  if (args.empty()) return 0;
  if (auto found = app::PairingFromInstallerName(args[0])) {
    std::cout << found->address << "\n" << found->code << "\n";
  }
  return 0;
}

}  // namespace
}  // namespace quarnel::cli

// Sets up what holds for the whole process, then looks the first argument up in a table and
// returns what its function returns as the exit code.
int main(int argc, char** argv) {
  using namespace quarnel::cli;
  // Has to be the first step, before something opens a descriptor. It fails without a message,
  // since standard error may be the very descriptor that is closed.
  if (!openStandardDescriptors()) return 1;
  // A peer that goes away is an error of the write to it, not the end of the program.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return help();
  const std::string command = argv[1];
  // The program's name and the command are left out. With the command alone argc is 2 and the list
  // is empty.
  const Args args(argv + 2, argv + argc);

  // Names are matched exactly. Five of them share `tell` and pass their own name on, because it
  // decides there what is sent and which answer is read.
  const std::map<std::string, std::function<int(const Args&)>> commands = {
      {"pair", pairCommand},
      {"run", runCommand},
      {"launch", launchCommand},
      {"service", serviceCommand},
      {"status", [](const Args& a) { return tell("status", a); }},
      {"enable", [](const Args& a) { return tell("enable", a); }},
      {"disable", [](const Args& a) { return tell("disable", a); }},
      {"restart", [](const Args& a) { return tell("restart", a); }},
      {"found", [](const Args& a) { return tell("found", a); }},
      {"probe", probeCommand},
      {"version", versionCommand},
      {"pairing-from-installer", pairingFromInstaller},
  };
  auto it = commands.find(command);
  // "help" and "--help" are not in the table and end here as well, with the full text and code 2,
  // while "-h" after a command such as `pair` shows that command's flags and gives 0.
  if (it == commands.end()) return help();
  return it->second(args);
}
