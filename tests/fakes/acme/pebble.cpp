/*
 * Runs an ACME server and a TXT responder as child processes and steers them through files, ports
 * and pids. Start makes the certificate, writes the configuration and an empty TXT table, and only
 * then spawns the responder and after it pebble, polling each until it is up or dead. The table
 * file in dir_ carries what SetTxt and ClearTxt change to the responder, and mu_ guards the map it
 * is written from. Either child's output goes to a log in the same folder, which a failed start
 * quotes in its error.
 */
#include "fakes/acme/pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/run_program.h"
#include "fmt/format.h"
#include "http/client.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace quarnel::fakes {

namespace {

constexpr const char* kPebble = "/usr/bin/pebble";
constexpr const char* kPython = "/usr/bin/python3";

// Starts `argv` with `env` added, its output into `log`; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
  // The parent gets the pid, or -1 when fork fails. A program that cannot be executed still yields
  // a pid: its child exits with 127, which alive() then notices.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  // putenv keeps the pointer instead of copying, and the strings stay in place in the child until
  // execv replaces it.
  for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

void end(pid_t& pid) {
  // kill() with 0 or -1 would signal a whole set of processes, so a child that was never started
  // is skipped.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

bool alive(pid_t pid) {
  int status = 0;
  // waitpid gives 0 only while the child runs. The call that finds it exited also reaps it, and
  // later ones get -1, so the answer stays false.
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<Pebble>> Pebble::Start(const std::string& dir, PebbleOptions options) {
  if (::access(kPebble, X_OK) != 0) return base::Error("pebble is not installed");
  std::unique_ptr<Pebble> p(new Pebble());
  p->dir_ = dir;
  // In order: the ACME port, the management port, pebble's httpPort and tlsPort, and the
  // responder's DNS port.
  const std::vector<int> ports = testing::FreePorts(5);
  p->port_ = ports[0];
  p->management_port_ = ports[1];
  const int dns_port = ports[4];
  const std::string cert = dir + "/pebble-front.pem";
  const std::string key = dir + "/pebble-front.key";
  QUARNEL_ASSIGN_OR_RETURN(
      const base::Ran made,
      base::RunProgram(base::Context::Background(), "openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                        "/CN=pebble front", "-addext", "subjectAltName=IP:127.0.0.1"}));
  QUARNEL_RETURN_IF_ERROR(made.Check());
  p->front_pem_ = testing::ReadFile(cert);

  boost::json::object front{
      {"listenAddress", fmt::format("127.0.0.1:{}", p->port_)},
      {"managementListenAddress", fmt::format("127.0.0.1:{}", p->management_port_)},
      {"certificate", cert},
      {"privateKey", key},
      {"httpPort", ports[2]},
      {"tlsPort", ports[3]},
      {"ocspResponderURL", ""},
      {"externalAccountBindingRequired", false}};
  if (options.validity_seconds > 0) {
    front["certificateValidityPeriod"] = options.validity_seconds;
  }
  const std::string config = dir + "/pebble-config.json";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // pebble is started on it.
  std::ofstream(config) << boost::json::serialize(boost::json::object{{"pebble", front}});

  {
    base::MutexLock lock(p->mu_);
    p->writeTable();
  }
  const std::string ready = dir + "/txt-ready";
  p->responder_ = spawn(
      {kPython, QUARNEL_TXT_RESPONDER, std::to_string(dns_port), dir + "/txt-table.json", ready},
      {}, dir + "/txt-responder.log");
  // A responder that dies also ends the polling, so a crash is reported without waiting out the 20
  // s; the second alive() tells that from success. An early return destroys p, whose destructor
  // ends what was started.
  if (!testing::Eventually([&] { return std::filesystem::exists(ready) || !alive(p->responder_); },
                           std::chrono::seconds(20)) ||
      !alive(p->responder_)) {
    return base::Error("the TXT responder did not start: " +
                       testing::ReadFile(dir + "/txt-responder.log"));
  }
  p->pebble_ =
      spawn({kPebble, "-config", config, "-dnsserver", fmt::format("127.0.0.1:{}", dns_port)},
            {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
             fmt::format("PEBBLE_WFE_NONCEREJECT={}", options.nonce_reject)},
            dir + "/pebble.log");
  // No ready file here: an accepted connection on both ports stands for readiness.
  if (!testing::Eventually(
          [&] { return !alive(p->pebble_) || (accepts(p->port_) && accepts(p->management_port_)); },
          std::chrono::seconds(20)) ||
      !alive(p->pebble_)) {
    return base::Error("pebble did not start: " + testing::ReadFile(dir + "/pebble.log"));
  }
  return p;
}

Pebble::~Pebble() {
  end(pebble_);
  end(responder_);
}

std::string Pebble::Directory() const { return fmt::format("https://127.0.0.1:{}/dir", port_); }

base::Result<std::string> Pebble::RootPem() const {
  http::ClientOptions options;
  // The front certificate is self-signed, so it serves as its own CA.
  options.tls.ca_pem = front_pem_;
  http::Client client(std::move(options));
  QUARNEL_ASSIGN_OR_RETURN(
      const http::ClientResponse got,
      client.Do(base::Context::Background(),
                {.url = fmt::format("https://127.0.0.1:{}/roots/0", management_port_)}));
  if (got.status != 200) return base::Error(fmt::format("pebble answered {}", got.status));
  return got.body;
}

void Pebble::SetTxt(const std::string& domain, const std::string& value) {
  base::MutexLock lock(mu_);
  // A further value joins the earlier ones, so one name can have several. For a.test the key is
  // "_acme-challenge.a.test.", with the final dot of a full DNS name.
  txt_["_acme-challenge." + domain + "."].push_back(value);
  writeTable();
}

void Pebble::ClearTxt(const std::string& domain) {
  base::MutexLock lock(mu_);
  txt_.erase("_acme-challenge." + domain + ".");
  writeTable();
}

bool Pebble::Running() const { return alive(pebble_) && alive(responder_); }

void Pebble::writeTable() {
  boost::json::object table;
  for (const auto& [name, values] : txt_) {
    boost::json::array list;
    for (const std::string& v : values) list.emplace_back(v);
    table[name] = std::move(list);
  }
  const std::string text = boost::json::serialize(table);
  (void)base::WriteFileAtomic(dir_ + "/txt-table.json", text, 0600);
}

}  // namespace quarnel::fakes
