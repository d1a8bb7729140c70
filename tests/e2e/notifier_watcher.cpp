/*
 * Connects to the bus at a given address and answers watcher calls there from a thread of its own,
 * while the test's threads ask for the outcome. The constructor starts that thread and returns
 * only after `serve` has registered the object and had its request for the name answered. From
 * then on `onCall` stores the first registration under `mu_` and wakes `WaitForItem`, whose result
 * a test can hand to `ItemText` to query the item over the same connection.
 */
#include "e2e/notifier_watcher.h"

#include <cstdio>
#include <cstdlib>

namespace quarnel::e2e {
namespace {

constexpr char kName[] = "org.kde.StatusNotifierWatcher";
constexpr char kInterface[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Aborts rather than returns, because the callers go on to use the result they just checked.
[[noreturn]] void die(const char* what, GError* err) {
  std::fprintf(stderr, "notifier watcher: %s: %s\n", what, err != nullptr ? err->message : "");
  std::abort();
}

}  // namespace

NotifierWatcher::NotifierWatcher(const std::string& address) {
  GError* err = nullptr;
  // The message-bus flag has GDBus say Hello to the daemon, without which the connection gets no
  // unique name and could not request another. The connection is private to this object, so the
  // destructor may close it.
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (bus_ == nullptr) die("connect", err);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The object's calls are dispatched in the context that is the thread's default when it is
  // registered: the task's.
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  task_ = std::thread([&] {
    g_main_context_push_thread_default(context_);
    serve();
    {
      std::lock_guard lock(started_mu);
      started = true;
    }
    started_cv.notify_all();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(started_mu);
  started_cv.wait(lock, [&] { return started; });
}

NotifierWatcher::~NotifierWatcher() {
  // The thread must end before anything below is released: its callbacks use this object, and its
  // loop runs on `context_`.
  g_main_loop_quit(loop_);
  task_.join();
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Registers the object before asking for the name, so a client that sees the name appear finds the
// object behind it.
void NotifierWatcher::serve() {
  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &err);
  if (node == nullptr) die("interface", err);
  // The empty third slot is the property setter: the interface declares its properties read-only.
  static const GDBusInterfaceVTable kVTable = {
      &NotifierWatcher::onCall, &NotifierWatcher::onGet, nullptr, {}};
  if (g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                        &kVTable, this, nullptr, &err) == 0) {
    die("register", err);
  }
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(node);
  // This can block before the loop runs, since GDBus receives replies on its own worker thread.
  GVariant* owned = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (owned == nullptr) die("own the name", err);
  g_variant_unref(owned);
}

void NotifierWatcher::onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                             gpointer self) {
  auto* watcher = static_cast<NotifierWatcher*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // `&s` borrows the string from `params`; building the `Item` copies it. From caller ":1.7",
    // "/a/Item" gives {":1.7", "/a/Item"}, while "a.Item" gives {"a.Item", "/StatusNotifierItem"}.
    g_variant_get(params, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or a bus name.
    Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    {
      base::MutexLock lock(watcher->mu_);
      // The first item stays; later registrations are answered but not kept.
      if (!watcher->item_) watcher->item_ = std::move(item);
    }
    watcher->cv_.notify_all();
  }
  // A null value is an empty reply, which fits both methods, as neither has an out argument. Host
  // registrations get it too, so their callers do not wait for a timeout.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* NotifierWatcher::onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self) {
  auto* watcher = static_cast<NotifierWatcher*>(self);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder names;
  // Naming the type here lets the builder end as a valid empty array when no item has registered.
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  {
    base::MutexLock lock(watcher->mu_);
    if (watcher->item_) {
      // Bus name and path are joined without a separator, as the path starts with a slash:
      // ":1.7/StatusNotifierItem".
      g_variant_builder_add(&names, "s", (watcher->item_->bus_name + watcher->item_->path).c_str());
    }
  }
  return g_variant_builder_end(&names);
}

std::optional<NotifierWatcher::Item> NotifierWatcher::WaitForItem(
    std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  // The predicate is tested before sleeping, so an item that registered earlier is returned at
  // once; after a timeout the result is empty.
  cv_.wait_for(lock, timeout, [this]() REQUIRES(mu_) { return item_.has_value(); });
  return item_;
}

std::string NotifierWatcher::ItemText(const Item& item, const char* property) const {
  // Blocks the calling thread for up to 5 seconds. The error is not asked for, so a failure shows
  // only as a null reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The text is copied here, before the variant that owns it is released; a value of another type
  // gives an empty string.
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

}  // namespace quarnel::e2e
