#include "platform/connectivity/connectivity_monitor.hpp"

#include <gio/gio.h>

#include <future>
#include <thread>

namespace virelant::platform::connectivity {

// GLib delivers the monitor's and the bus's signals to the main context that
// was the thread's default when they were set up: this thread's own.
struct ConnectivityMonitor::NativeLoop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GType monitor_type = G_TYPE_INVALID;
  std::thread thread;

  explicit NativeLoop(ConnectivityMonitor& owner) : context(g_main_context_new()) {
    // The process-wide monitor belongs to the context of the thread that
    // makes it first: the caller's (the main thread), never this loop's,
    // which ends with stop().
    monitor_type = G_OBJECT_TYPE(g_network_monitor_get_default());
    loop = g_main_loop_new(context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([this, &owner, &ready] { run(owner, ready); });
    started.wait();
  }
  ~NativeLoop() {
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer owner) {
    static_cast<ConnectivityMonitor*>(owner)->publish(available ? kOnline : kOffline);
  }
  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer owner) {
    gboolean going_to_sleep = TRUE;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (!going_to_sleep) static_cast<ConnectivityMonitor*>(owner)->publish(kRecheck);
  }

  void run(ConnectivityMonitor& owner, std::promise<void>& ready) {
    g_main_context_push_thread_default(context);
    // A monitor of our own, of the same kind, so that its signals come to
    // this context.
    GNetworkMonitor* monitor = nullptr;
    gulong changed = 0;
    GError* error = nullptr;
    GObject* made = static_cast<GObject*>(g_initable_new(monitor_type, nullptr, &error, nullptr));
    if (made != nullptr) {
      monitor = G_NETWORK_MONITOR(made);
      changed = g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), &owner);
      owner.publish(g_network_monitor_get_network_available(monitor) ? kOnline : kOffline);
    } else {
      g_clear_error(&error);
    }
    GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    guint subscription = 0;
    if (system != nullptr) {
      subscription = g_dbus_connection_signal_subscribe(
          system, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
          "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, &owner,
          nullptr);
    } else {
      g_clear_error(&error);  // no system bus: no wake events
    }
    ready.set_value();

    g_main_loop_run(loop);

    if (system != nullptr) {
      g_dbus_connection_signal_unsubscribe(system, subscription);
      g_object_unref(system);
    }
    if (monitor != nullptr) {
      g_signal_handler_disconnect(monitor, changed);
      g_object_unref(monitor);
    }
    // Sources that were dispatched late find nothing to call.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

ConnectivityMonitor::ConnectivityMonitor(Native native)
    : sender_(async::watch_channel<Observation>(kUnknown).first) {
  if (native == Native::Start) native_ = std::make_unique<NativeLoop>(*this);
}

ConnectivityMonitor::~ConnectivityMonitor() { stop(); }

void ConnectivityMonitor::publish(unsigned observation) {
  const Observation value = observation >= 4 ? kUnknown : static_cast<Observation>(observation);
  sender_.send_if_modified([&](Observation& current) {
    if (value != kRecheck) current = value;
    version_.fetch_add(1);
    return true;  // every publication wakes, changed or not
  });
}

ConnectivityMonitor::Snapshot ConnectivityMonitor::snapshot() const {
  return {sender_.borrow(), version_.load()};
}

void ConnectivityMonitor::stop() {
  std::unique_ptr<NativeLoop> native;
  {
    std::lock_guard lock(native_mutex_);
    native = std::move(native_);
  }
  native.reset();  // joins the thread: no callback after this
}

}  // namespace virelant::platform::connectivity
