// The core: everything the bridge runs for one paired, switched-on stretch of time: the server
// API client, the printer manager with its queues, the printer searcher (the uplink's Finder),
// the fiscal keeper, the uplink, which hands update offers to the update hook it was given
// (none when the bridge does not run under the launcher), the sibling node (none when it cannot
// be made) and the pages' side. They are bound to each other through callbacks, with one main
// task that runs the searcher's task, the node's task, the pages task (which republishes
// printer states to the pages and at the end stops the pages' side) and the uplink's loop, and
// then stops the printers.
//
// A core is built by the supervisor (`startCore`), runs until it is halted, and is never
// started again: each switch-on, pairing or restart builds a new one, and nothing of a halted
// core is reused. Its own cancellation signal is not a child of anything the supervisor was
// given, so it ends only when it is halted.
//
// Thread-safety: `Halt` is for its owner; the `CoreReport` reads may come from any task, each
// under its part's own lock. None of the core's tasks calls back into the supervisor.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/searcher_finder.h"
#include "app/status.h"
#include "app/supervisor.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/wake.h"
#include "discover/searcher.h"
#include "fiscal/keeper.h"
#include "fiscal/store_roles.h"
#include "pages/pages.h"
#include "pages/platform.h"
#include "peers/node.h"
#include "peers/store_role.h"
#include "printers/manager.h"
#include "store/store.h"
#include "uplink/api.h"
#include "uplink/identity.h"
#include "uplink/manager_printers.h"
#include "uplink/roles.h"
#include "uplink/store_roles.h"
#include "uplink/uplink.h"

namespace quarnel::app {

// What the core needs of the supervisor.
struct CoreInputs {
  uplink::Identity identity;
  std::shared_ptr<store::Store> store;
  std::string data_dir;
  int control_port = 0;
  base::Logger log;
  UpdateHook on_update;    // may be empty
  pages::PagesPlatform platform;  // the pages' side's machine-facing steps
};

class Core final : public CoreReport {
 public:
  // Builds the core and starts its main task. Fails only when the pairing's origin gives no API
  // client, and then nothing is built.
  static base::Result<std::unique_ptr<Core>> Start(CoreInputs in);
  // Halts the core when that was not done.
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Cancels the core's signal and waits until every part has ended; `why` is what the pages
  // are told of it.
  void Halt(hub::Closing why = hub::Closing::kUnsaid);

  // CoreReport.
  LinkState Link() const override;
  std::map<std::string, JsonPart> Printers() const override;
  JsonPart LAN() const override;
  std::optional<JsonPart> Peers() const override;

  // The ids of every printer of every sibling the node knows; none without a node.
  std::vector<std::string> SiblingPrinters() const;

  // The printer searcher's last result.
  discover::Result LastSearch() const { return finder_->Latest(); }

 private:
  explicit Core(CoreInputs in);
  // Start's steps, in their order. The printer manager, and the uplink's view of its printers.
  void makePrinters();
  // The printer searcher, and it as the uplink's Finder.
  void makeSearcher();
  // The uplink's hooks that the parts made so far fill; the node, the keeper and the pages'
  // side add theirs.
  uplink::UplinkHooks uplinkHooks();
  // The sibling node with its peer port (none when it cannot be made).
  void makeNode(uplink::UplinkHooks& hooks);
  void makeKeeper(uplink::UplinkHooks& hooks);
  // The pages' side up to its hub; `Finish` makes the rest once the uplink is made.
  void beginPages(uplink::UplinkHooks& hooks);
  void makeUplink(uplink::API api, uplink::UplinkHooks hooks);
  // The main task: the uplink's loop, then the printer manager's stop.
  void main();
  // The pages task: a look at the printers' health per token of the changed queue; when the
  // core's signal ends, the pages' side's stop.
  void tellPages();

  CoreInputs in_;
  base::Context ctx_;               // the core's own signal
  base::Wake changed_;              // a printer's state or the printer list changed: tell the pages
  // The store in the roles of the packages the core wires: the uplink's spool and offline
  // store, the siblings', the fiscal keeper's.
  uplink::StoreRoles store_roles_;
  peers::StoreRoles peers_store_;
  fiscal::StoreRoles fiscal_store_;
  // The uplink's fiscal keeper, made before it. It asks the node only from the uplink's loop and
  // the pages' requests, which have ended before the node goes.
  std::unique_ptr<fiscal::Keeper> keeper_;
  // The uplink is declared before the manager, so the manager goes first: its end switches off
  // the callbacks into the uplink and waits for one in progress.
  std::unique_ptr<uplink::Uplink> link_;
  std::unique_ptr<printers::Manager> manager_;
  std::unique_ptr<uplink::ManagerPrinters> printers_;
  std::unique_ptr<discover::Searcher> finder_;  // searches while main_ runs
  std::unique_ptr<SearcherFinder> finding_;     // the searcher as the uplink's Finder
  // Goes before the manager and the uplink it calls into; its task has ended by then.
  std::unique_ptr<peers::Node> peers_;
  // Goes before the parts it calls into; stopped by the pages task.
  std::unique_ptr<pages::Pages> pages_;
  std::jthread main_;  // joined by Halt
};

}  // namespace quarnel::app
