// The tray's notification area on a GTK 3 desktop: a status-notifier indicator where the
// desktop has a host for one, else an XEmbed status icon, with the tray's menu.
//
// Make it, and call everything but `Show`, on GTK's main thread after GTK is initialised; its
// hooks are called there too, `ready` once from the main loop after the icon and menu exist.
// `Show` may be called from any thread while the main loop runs: it hands the look over to the
// main loop, which applies it. Stop every caller of `Show` before the main loop ends.
#pragma once

#include <functional>
#include <memory>

#include "base/logger.h"
#include "tray/tray.h"
#include "tray/words.h"

namespace quarnel::tray {

struct AreaHooks {
  std::function<void()> ready;
  std::function<void(Action)> click;
};

struct GtkAreaOptions {
  const Words* words = nullptr;  // the action items' titles
  AreaHooks hooks;
  base::Logger log;
};

class GtkArea final : public Area {
 public:
  explicit GtkArea(GtkAreaOptions options);
  ~GtkArea() override;
  GtkArea(const GtkArea&) = delete;
  GtkArea& operator=(const GtkArea&) = delete;

  void Show(const Look& look) override;

 private:
  struct Widgets;
  void makeMenu();
  void makeIndicator();
  void makeStatusIcon();
  void apply(const Look& look);

  const GtkAreaOptions options_;
  std::unique_ptr<Widgets> w_;  // touched on the main thread only
};

}  // namespace quarnel::tray
