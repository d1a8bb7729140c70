// quarnel-tray: the bridge's state as a coloured dot in the desktop's notification area, with
// a menu that names it and switches the bridge on, off or restarts it. It knows the bridge only
// through the control channel, keeps nothing on disk and starts nothing.
//
//   0   ended by an interrupt or terminate signal, or a flag list asked for
//   1   the desktop's display cannot be opened
//   2   the command line was not usable
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/program.h"
#include "base/logger.h"
#include "flags.h"
#include "tray/gtk/gtk_area.h"
#include "tray/tray.h"
#include "tray/words.h"

namespace {

using namespace quarnel;

const char* env(const char* name) { return std::getenv(name); }

// Stops the tray's task while the main loop still runs, so that nothing is handed to the loop
// after it ended, then ends the loop.
gboolean stop(gpointer data) {
  static_cast<std::unique_ptr<tray::Tray>*>(data)->reset();
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  cli::FlagSet flags("quarnel-tray", std::cerr);
  const std::string& control =
      flags.String("control", app::kDefaultControl, "the bridge's loopback address");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case cli::FlagSet::Parsed::kOk:
      break;
    case cli::FlagSet::Parsed::kHelp:
      return 0;
    case cli::FlagSet::Parsed::kBad:
      return 2;
  }
  base::Logger log;
  // GTK takes none of the command line: the flags above are all there is.
  if (!gtk_init_check(nullptr, nullptr)) {
    log.Error("the tray cannot open the desktop's display");
    return 1;
  }
  const tray::Words& words = tray::For(tray::language(env));

  std::unique_ptr<tray::Tray> machine;
  tray::GtkArea area(tray::GtkAreaOptions{.words = &words,
                                          .hooks = {.ready =
                                                        [&machine] {
                                                          if (machine) machine->Ready();
                                                        },
                                                    .click =
                                                        [&machine](tray::Action a) {
                                                          if (machine) machine->Click(a);
                                                        }},
                                          .log = log});
  machine =
      std::make_unique<tray::Tray>(tray::TrayOptions{.control = control, .words = &words}, area);
  g_unix_signal_add(SIGINT, stop, &machine);
  g_unix_signal_add(SIGTERM, stop, &machine);
  gtk_main();
  machine.reset();  // before the area it shows in
  return 0;
}
