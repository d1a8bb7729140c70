// The road of print jobs set up for the end-to-end tests, the demo and the road benchmark: a
// fake shop server whose sync names the printers and whose jobs route offers each given job
// once, and a bridge's data directory with the `quarnel` commands run against it as processes.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "e2e/process.h"
#include "fakes/shop/fake_shop.h"

namespace quarnel::e2e {

// The program under test.
std::string QuarnelBin();

struct ShopPrinter {
  std::string id;
  std::string address;  // "127.0.0.1:port"
};

struct ShopJob {
  std::string id;
  std::string printer;
  std::int64_t seq = 0;
  base::Bytes bytes;
  std::string key;  // the idempotency key; "key-" and the id when empty
};

// One report the shop received: an ack's or a nack's job id and JSON body.
struct Report {
  bool ack = false;
  std::string job;
  std::string body;
};

// What a sync answer of the fake shop holds: this bridge, its printers (raw TCP), the poll
// interval, and the members "lan" and "fiscalOffline" as JSON texts (left out when empty); the
// members "bridge" and "siblings" as JSON texts.
struct SyncContent {
  std::vector<ShopPrinter> printers{};
  int poll_seconds = 30;
  std::string lan{};
  std::string fiscal_offline{};
  std::string bridge = R"({"id":"bridge-1","name":"Front desk","storeId":"store-1"})";
  std::string siblings = "[]";
};
std::string SyncAnswer(const SyncContent& content);

inline constexpr char kBridgeID[] = "bridge-1";  // the id the fake shop gives at pairing

// A fake shop server. Thread-safe.
class Shop {
 public:
  Shop();
  // Stops serving before the state its handlers use goes.
  ~Shop();
  Shop(const Shop&) = delete;
  Shop& operator=(const Shop&) = delete;
  fakes::FakeShop& Fake() { return *shop_; }
  std::string Origin() const { return shop_->Origin(); }

  // The printers the sync answer lists, the poll interval it asks for, and its member "lan"
  // (JSON as it is sent; none when empty).
  void SetPrinters(const std::vector<ShopPrinter>& printers, int poll_seconds = 30,
                   const std::string& lan = "");
  // Stops serving, as a server out of reach does; `Start` serves again on the same port with
  // the same sync answer, jobs and pairings (the reports start anew). Call them from one thread
  // while nothing else uses the shop.
  void Stop();
  base::Status Start();
  // Jobs the next leases get, each once, in order.
  void Offer(std::vector<ShopJob> jobs);
  // The acks and nacks so far, in arrival order.
  std::vector<Report> Reports() const;
  // Waits until `n` reports have arrived.
  bool WaitReports(std::size_t n, std::chrono::milliseconds timeout) const;
  // The bridge's pairing key as the shop got it at the first pairing.
  base::Result<base::Bytes> PairingKey();

 private:
  base::Status serve(int port);
  fakes::ShopAnswer jobs(const fakes::ShopRequest& request);

  std::unique_ptr<fakes::FakeShop> shop_;
  std::string sync_;                          // the sync answer set last
  mutable std::mutex mu_;                     // guards offered_; held to tell of a report
  mutable std::condition_variable reported_;  // an ack or a nack arrived
  std::deque<ShopJob> offered_;
};

// A bridge's data directory and machine key in a temporary folder of its own, removed at the end.
class Bridge {
 public:
  // `wrap` goes in front of every command of this bridge: {"ip", "netns", "exec", name} runs it
  // on a host of a test's network. The folder's name begins with `folder_prefix`.
  explicit Bridge(std::vector<std::string> wrap = {},
                  const std::string& folder_prefix = "quarnel-e2e");
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The temporary folder that holds everything of this bridge.
  const std::string& Folder() const { return root_; }
  const std::string& DataDir() const { return data_dir_; }
  const std::string& Control() const { return control_; }
  // The pages' ports this bridge is given (QUARNEL_LAN_HTTP, QUARNEL_LAN_HTTPS), the same for
  // every run, so that bridges of tests running at once never meet on the default ports.
  int PagesPort() const { return pages_port_; }
  int PagesSecurePort() const { return pages_secure_port_; }
  // The trust folder that stands in for this PC's trust store (QUARNEL_TRUST_DIR).
  std::string TrustDir() const { return root_ + "/trust"; }
  // The environment every command of this bridge runs with.
  Env Environment() const;

  // `quarnel pair` with the shop's pairing code.
  Ran Pair(const std::string& origin, const std::string& code = "ABCD-EFGH-JKLM") const;
  // `quarnel run` on the data directory and the control address.
  std::unique_ptr<Process> Run(const Env& extra = {}, Stdin in = Stdin::kNull) const;
  // `quarnel <command> --control <address>`.
  Ran Tell(const std::string& command) const;
  // The member at `path` of the status document (`quarnel status`), the whole document for an
  // empty path; null when there is none.
  boost::json::value StatusAt(std::initializer_list<const char*> path) const;
  // The first column of the first row of `sql` on the bridge's database, with `params` bound
  // as texts, read the way another process would; empty when there is none.
  std::string Scalar(const std::string& sql, const std::vector<std::string>& params = {}) const;

 private:
  std::vector<std::string> commandLine(std::vector<std::string> args) const;

  std::vector<std::string> wrap_;
  std::string root_;
  std::string data_dir_;
  std::string control_;
  int pages_port_ = 0;
  int pages_secure_port_ = 0;
};

}  // namespace quarnel::e2e
