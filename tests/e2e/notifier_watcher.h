// A stand-in for the desktop's status-notifier watcher on a session bus of the test's own: it
// owns org.kde.StatusNotifierWatcher, says that a host is there, and keeps the items that
// register. Its bus is served by a task of its own; all members are thread-safe.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace quarnel::e2e {

class NotifierWatcher {
 public:
  // Where an item answers: its bus name and object path.
  struct Item {
    std::string bus_name;
    std::string path;
  };

  // Serves on the bus at `address`; aborts the test program when it cannot.
  explicit NotifierWatcher(const std::string& address);
  ~NotifierWatcher();
  NotifierWatcher(const NotifierWatcher&) = delete;
  NotifierWatcher& operator=(const NotifierWatcher&) = delete;

  // The first item registered, once there is one within `timeout`.
  std::optional<Item> WaitForItem(std::chrono::milliseconds timeout);
  // A text property of the item's org.kde.StatusNotifierItem interface; empty when it cannot be
  // read.
  std::string ItemText(const Item& item, const char* property) const;

 private:
  void serve();
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer self);
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer self);

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Item> item_ GUARDED_BY(mu_);
  std::thread task_;
};

}  // namespace quarnel::e2e
