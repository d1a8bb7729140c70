// The pages' side of one running core: everything that faces the shop's pages on the local
// network. The settings for the pages kept from the last sync, the local hub, the pages' API
// with its callbacks into the printer manager and the uplink, the plain listener with its twin
// on [::1] and the encrypted one (without a twin: its certificates name IPv4 addresses only),
// the own certificate authority and its keeper, the public-name keeper, the console
// pass-through with its kept files, the front page, and one task that puts the root
// certificate into this PC's trust store and opens the firewall (for the siblings' port too,
// while the sibling node listens).
//
// It is never essential to printing: a step that fails switches off only what depends on it,
// logs one line and leaves a reason in the status; starting never fails. Every part runs
// under the side's `Shield`.
//
// The core builds it in two steps, because the uplink keeps the hooks it is made with:
// `Begin` reads the settings back and starts the hub, `BindUplink` fills the uplink's hooks
// (only when the hub started), and `Finish`, once the uplink exists, makes the API,
// the listeners and the tasks. Then `Look` may run on the core's pages task, `Status` on the
// control channel's, and the hooks on the uplink's loop; `Stop` ends it all from the owner's
// task. The store's roles, the manager, the fiscal keeper, the uplink and the sibling node must
// outlive the side.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "console/console.h"
#include "fiscal/keeper.h"
#include "hub/hub.h"
#include "lan/api.h"
#include "lan/front_page.h"
#include "lan/listeners.h"
#include "lan/offline.h"
#include "lan/server_settings.h"
#include "pages/platform.h"
#include "pages/printer_watch.h"
#include "pages/shield.h"
#include "peers/node.h"
#include "printers/manager.h"
#include "store/settings.h"
#include "uplink/identity.h"
#include "uplink/lan.h"
#include "uplink/uplink.h"

namespace quarnel::pages {

// What the pages' side is built from.
struct PagesInputs {
  uplink::Identity identity;
  store::Settings* settings = nullptr;    // the store's: the pages' and the certificates'
  std::shared_ptr<lan::Offline> offline;  // the store as the pages' offline calls use it
  std::string data_dir;
  int control_port = 0;
  printers::Manager* manager = nullptr;
  peers::Node* node = nullptr;  // none: no siblings
  fiscal::Keeper* receipts = nullptr;
  base::Logger log;
  PagesPlatform platform;
  // How the local hub starts; empty: `hub::Hub::Start` (tests give one that fails).
  std::function<base::Result<std::unique_ptr<hub::Hub>>(hub::Hub::Options)> start_hub{};
};

// The "lan" part of the status document, as one read of it found it.
struct LANStatus {
  std::string listening;
  std::string not_listening;
  std::string listening_https;
  std::string not_listening_https;
  bool root_trusted = false;
  std::string root_trust;
  std::string firewall;
  std::string console;
  bool ready = false;
  int pages = 0;
  std::optional<base::JsonPart> public_name;
};

// Writes the part, keys in the document's order, empty texts left out.
void WriteLANStatus(base::JsonWriter& w, const LANStatus& s);

// The first of the server's origins that the console takes as its upstream address, trimmed;
// "" when none does.
std::string firstOrigin(const std::vector<std::string>& origins);

class Pages {
 public:
  // Reads back the settings for the pages and starts the hub.
  static std::unique_ptr<Pages> Begin(PagesInputs in);
  ~Pages();  // stops when that was not done
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // The uplink's hooks into this side, the keeper of the server's settings for the pages among
  // them; nothing when the hub did not start.
  void BindUplink(uplink::UplinkHooks& hooks);
  // The rest, once the uplink exists.
  void Finish(uplink::Uplink& link);

  // Tells the pages of every printer whose state changed; nothing without the hub.
  // `health` (the manager's table) is asked only then, inside the shield.
  void Look(const std::function<std::map<std::string, printers::Health>()>& health);
  // The "lan" part.
  LANStatus Status() const EXCLUDES(mu_);
  // From now on the pages' status call answers that the bridge is stopping. The core calls it
  // when its stop begins, before the printers stop, so that no page reads the printers' end as
  // every printer removed; `Stop` does it too. `why`, when said, is what the hub tells the
  // pages at `Stop`; the first call that says it decides.
  void Stopping(hub::Closing why = hub::Closing::kUnsaid);
  // Stops the side: hub, servers, the pages' signal, the counted tasks, the console.
  void Stop();

 private:
  explicit Pages(PagesInputs in);

  // The uplink's callbacks.
  void onLAN(const uplink::LAN& lan);
  bool watching();
  void onChanged(const std::vector<std::string>& kinds);
  void copied(const std::vector<std::string>& keys);
  uplink::ListenerPorts lanPorts() const;
  base::Bytes root() const EXCLUDES(mu_);
  // The pages' API's callbacks.
  lan::State state() const;
  void wake(const std::string& printer_id) const;
  // The siblings' TCP and UDP port while the node listens on one.
  firewall::Ports siblingPort() const;

  void startHub();
  // The public-name keeper over the uplink's challenge calls; none when it cannot open.
  void openPublicNames(uplink::Uplink& link);
  // The console, the front page and the servers of the listeners that were opened.
  void listen(std::optional<http::Listener> plain, std::optional<http::Listener> secure,
              const std::shared_ptr<lanca::Keeper>& keeper);
  http::TlsConfig secureTLS(const std::shared_ptr<lanca::Keeper>& keeper) const;
  // The plain port's twin on [::1]; none when that cannot be opened (logged at INFO).
  void alsoOnLoopback6(int port, const http::Handler& handler);
  // Starts a task counted in running.
  void task(std::function<void()> body);
  void tellThisPC(base::Bytes root, firewall::Ports tcp, firewall::Ports udp);

  const PagesInputs in_;
  Shield guard_;
  const base::Context ctx_;  // the pages' signal, not derived from the core's

  // Set while starting, before any reader runs; read without a lock afterwards.
  // The server's settings for the pages: read back at the start (empty when they could not
  // be), then each sync's, on the uplink's loop.
  std::unique_ptr<lan::ServerSettings> server_settings_;
  std::shared_ptr<hub::Hub> hub_;
  std::unique_ptr<StatusWatch> watch_;
  std::atomic<uplink::Uplink*> link_{nullptr};
  std::unique_ptr<lan::API> api_;
  std::shared_ptr<lan::Gate> gate_;
  std::shared_ptr<console::Console> console_;
  std::shared_ptr<lan::Front> front_;
  lan::Server plain_;
  lan::Server secure_;
  int secure_port_ = 0;              // the encrypted listener's port, known before it serves
  std::vector<lan::Server> beside_;  // on [::1], in the order they were opened
  std::string not_listening_;
  std::string not_secure_;
  std::shared_ptr<PublicNames> names_;   // the public-name keeper, when it opened
  std::shared_ptr<PublicNames> public_;  // the same, only while the encrypted server runs
  std::vector<std::jthread> running_;    // the keeper and tellThisPC
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<hub::Closing> closing_{hub::Closing::kUnsaid};  // why, once a stop said it

  mutable base::Mutex mu_;  // guards the fields below; never held while calling another part
  std::string origin_ GUARDED_BY(mu_);
  bool root_trusted_ GUARDED_BY(mu_) = false;
  std::string root_trust_ GUARDED_BY(mu_);
  std::string firewall_ GUARDED_BY(mu_);
  base::Bytes root_ GUARDED_BY(mu_);
};

}  // namespace quarnel::pages
