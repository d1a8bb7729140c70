// The notification area on GTK 3: a status-notifier indicator when the session bus has a host for
// one, else an XEmbed status icon, with the tray's menu and the icon's picture changed on the main
// loop.
#include "tray/gtk/gtk_area.h"

// The XEmbed status icon is deprecated in GTK 3 but is what a desktop without an indicator host
// still shows.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

namespace quarnel::tray {
namespace {

std::uint32_t le32(const base::Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The picture of an icon file made by `Icon` (one 32-bit image, bottom row first, blue, green,
// red, alpha) as a pixbuf (top row first, red, green, blue, alpha).
GdkPixbuf* pixbufOf(const base::Bytes& icon) {
  const int side = kIconSide;
  const std::size_t row = 4 * static_cast<std::size_t>(side);
  const std::size_t image = le32(icon, 18);
  const std::size_t pixels = image + le32(icon, image);
  auto* rgba = static_cast<guchar*>(g_malloc(row * side));
  for (int y = 0; y < side; ++y) {
    const guchar* from = icon.data() + pixels + row * static_cast<std::size_t>(side - 1 - y);
    guchar* to = rgba + row * static_cast<std::size_t>(y);
    for (int x = 0; x < side; ++x, from += 4, to += 4) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
      to[3] = from[3];
    }
  }
  return gdk_pixbuf_new_from_data(
      rgba, GDK_COLORSPACE_RGB, TRUE, 8, side, side, static_cast<int>(row),
      [](guchar* data, gpointer) { g_free(data); }, nullptr);
}

// The session bus, when the session has a status-notifier host on it; null when not. Only a
// session bus that is already there is asked: connecting to none would launch one, and the tray
// starts nothing.
GDBusConnection* indicatorHost() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
  if ((address == nullptr || *address == '\0') &&
      !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
    return nullptr;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  bool host = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (host) return bus;
  g_object_unref(bus);
  return nullptr;
}

}  // namespace

struct GtkArea::Widgets {
  struct Item {
    GtkArea* area;
    Action action;
    GtkWidget* widget;
  };
  GtkWidget* menu = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* receipts = nullptr;
  std::array<Item, 3> items{};  // by Action
  GtkStatusIcon* status_icon = nullptr;
  AppIndicator* indicator = nullptr;
  // The session bus asked, held until the indicator is gone. The indicator takes the process's
  // one session bus connection twice, for its watch of the host and for itself; with the
  // connection let go after the question, those takes could meet it as it went, and on a loaded
  // machine the watch then reported the host gone before the indicator had any connection, and
  // the indicator never registered. Held, both find it connected.
  GDBusConnection* session_bus = nullptr;
  // The indicator takes its icon from a file in this folder; it is named anew at each change,
  // since a host may keep the picture of a name it has seen.
  std::string icon_dir;
  int icon_turn = 0;
  base::Bytes icon;  // what is shown
};

GtkArea::GtkArea(GtkAreaOptions options)
    : options_(std::move(options)), w_(std::make_unique<Widgets>()) {
  makeMenu();
  w_->session_bus = indicatorHost();
  if (w_->session_bus != nullptr) {
    options_.log.Debug("the tray shows a status-notifier indicator");
    makeIndicator();
  } else {
    options_.log.Debug("the tray shows an XEmbed status icon");
    makeStatusIcon();
  }
  apply(FirstLook());
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* area = static_cast<GtkArea*>(data);
        if (area->options_.hooks.ready) area->options_.hooks.ready();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkArea::makeMenu() {
  const Words& words = *options_.words;
  w_->menu = gtk_menu_new();
  g_object_ref_sink(w_->menu);
  w_->title = gtk_menu_item_new_with_label("");
  w_->receipts = gtk_menu_item_new_with_label("");
  gtk_widget_set_sensitive(w_->title, FALSE);
  gtk_widget_set_sensitive(w_->receipts, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(w_->menu), w_->title);
  gtk_menu_shell_append(GTK_MENU_SHELL(w_->menu), w_->receipts);
  gtk_menu_shell_append(GTK_MENU_SHELL(w_->menu), gtk_separator_menu_item_new());
  const std::array<const std::string*, 3> titles = {&words.enable, &words.disable, &words.restart};
  for (std::size_t i = 0; i < w_->items.size(); ++i) {
    Widgets::Item& item = w_->items[i];
    item = {this, static_cast<Action>(i), gtk_menu_item_new_with_label(titles[i]->c_str())};
    g_signal_connect(item.widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* it = static_cast<Widgets::Item*>(data);
                       if (it->area->options_.hooks.click) {
                         it->area->options_.hooks.click(it->action);
                       }
                     }),
                     &item);
    gtk_menu_shell_append(GTK_MENU_SHELL(w_->menu), item.widget);
  }
  gtk_widget_show_all(w_->menu);
}

void GtkArea::makeIndicator() {
  // One folder per running tray, so that two sessions of one user keep their pictures apart.
  w_->icon_dir =
      std::string(g_get_user_runtime_dir()) + "/quarnel-tray-" + std::to_string(::getpid());
  g_mkdir_with_parents(w_->icon_dir.c_str(), 0700);
  w_->indicator = app_indicator_new("quarnel-tray", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(w_->indicator, w_->icon_dir.c_str());
  app_indicator_set_status(w_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(w_->indicator, GTK_MENU(w_->menu));
}

void GtkArea::makeStatusIcon() {
  w_->status_icon = gtk_status_icon_new();
  // Either button opens the menu: the icon has nothing else to do.
  g_signal_connect(w_->status_icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer menu) {
                     gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu,
                                    icon, button, time);
                   }),
                   w_->menu);
  g_signal_connect(w_->status_icon, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer menu) {
                     gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu,
                                    icon, 0, gtk_get_current_event_time());
                   }),
                   w_->menu);
}

GtkArea::~GtkArea() {
  if (w_->status_icon != nullptr) g_object_unref(w_->status_icon);
  if (w_->indicator != nullptr) g_object_unref(w_->indicator);
  if (w_->session_bus != nullptr) g_object_unref(w_->session_bus);
  gtk_widget_destroy(w_->menu);
  g_object_unref(w_->menu);
  if (!w_->icon_dir.empty()) {
    for (const char* name : {"/dot-0.png", "/dot-1.png"}) g_unlink((w_->icon_dir + name).c_str());
    g_rmdir(w_->icon_dir.c_str());
  }
}

void GtkArea::Show(const Look& look) {
  struct Handed {
    GtkArea* area;
    Look look;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* handed = static_cast<Handed*>(data);
        handed->area->apply(handed->look);
        return G_SOURCE_REMOVE;
      },
      new Handed{this, look}, +[](gpointer data) { delete static_cast<Handed*>(data); });
}

void GtkArea::apply(const Look& look) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(w_->title), look.title.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(w_->receipts), look.receipts.c_str());
  gtk_widget_set_visible(w_->receipts, !look.receipts.empty());
  const std::array<bool, 3> can = {look.can_enable, look.can_disable, look.can_restart};
  for (std::size_t i = 0; i < can.size(); ++i)
    gtk_widget_set_sensitive(w_->items[i].widget, can[i]);

  const bool new_icon = look.icon != w_->icon;
  if (new_icon) w_->icon = look.icon;
  if (w_->status_icon != nullptr) {
    if (new_icon) {
      GdkPixbuf* pixbuf = pixbufOf(look.icon);
      gtk_status_icon_set_from_pixbuf(w_->status_icon, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_status_icon_set_tooltip_text(w_->status_icon, look.tooltip.c_str());
    return;
  }
  if (new_icon) {
    w_->icon_turn = 1 - w_->icon_turn;
    const std::string name = "dot-" + std::to_string(w_->icon_turn);
    const std::string path = w_->icon_dir + "/" + name + ".png";
    GdkPixbuf* pixbuf = pixbufOf(look.icon);
    GError* err = nullptr;
    if (gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr)) {
      app_indicator_set_icon_full(w_->indicator, name.c_str(), look.tooltip.c_str());
    } else {
      options_.log.Warn("the tray's icon cannot be written",
                        {{"path", path}, {"error", err->message}});
      g_error_free(err);
    }
    g_object_unref(pixbuf);
  }
  app_indicator_set_title(w_->indicator, look.tooltip.c_str());
}

}  // namespace quarnel::tray
