// The tray's poll and action machine: every few seconds it reads the bridge's status over the
// control channel and shows the state in the notification area; a click on an action item
// sends that request and shows the state at once.
//
// The notification area itself is behind `Area` (the desktop's icon and menu, or a fake in
// tests). The area calls `Ready` once its icon and menu exist, and `Click` for each click on an
// action item, from its own thread; neither blocks. From then on one task of the tray's own
// runs every reading and every action, one at a time, and calls `Area::Show` from that task
// only. The area must outlive the tray; destroying the tray cancels a running exchange and
// joins its task, after which it calls the area no more.
#pragma once

#include <array>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "control/client.h"
#include "tray/state.h"
#include "tray/words.h"

namespace quarnel::tray {

enum class Action { kEnable, kDisable, kRestart };

// Everything the area shows, whole.
struct Look {
  base::Bytes icon;      // an icon file's bytes (`Icon`)
  std::string tooltip;   // the icon's tooltip, or its title where it has no tooltip
  std::string title;     // the greyed title item at the top of the menu
  std::string receipts;  // the greyed receipts item below it; empty: hidden
  bool can_enable = false;
  bool can_disable = false;
  bool can_restart = false;
};

// What the area shows before the first reading: the product's name and nothing to click.
Look FirstLook();
// What it shows for `view`.
Look LookOf(const View& view);

class Area {
 public:
  virtual ~Area() = default;
  // Replaces what is shown by `look`. Called from the tray's task, never from the area's own
  // thread; the area applies it on its thread and does not block the caller on that.
  virtual void Show(const Look& look) = 0;
};

struct TrayOptions {
  std::string control;  // the control channel's address
  const Words* words = nullptr;
  base::Duration tick = std::chrono::seconds(3);           // between readings
  base::Duration read_limit = std::chrono::seconds(3);     // of one reading
  base::Duration action_limit = std::chrono::seconds(40);  // of one action's request
};

class Tray {
 public:
  Tray(TrayOptions options, Area& area);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Starts the task: the first reading at once, then the loop. Later calls do nothing.
  void Ready() EXCLUDES(mu_);
  // Asks for `action`. A click while a step runs waits for the loop; a second click on the
  // same item before the loop took the first is the same request.
  void Click(Action action) EXCLUDES(mu_);

 private:
  void run();
  // Reads the status and shows its state, unless this reading alone failed.
  void refresh();
  void act(Action action);

  const TrayOptions options_;
  Area& area_;
  const control::Client client_;
  const base::Context stop_ = base::Context::Background().WithCancel();
  // Failed readings in a row; starts at 1, so that a bridge that cannot be reached at start
  // shows so at once. Touched only by the task.
  int failures_ = 1;

  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool started_ GUARDED_BY(mu_) = false;
  std::array<bool, 3> clicked_ GUARDED_BY(mu_) = {};  // by Action
  std::thread task_;
};

}  // namespace quarnel::tray
