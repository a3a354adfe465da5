/*
 * Holds the physical input devices with XInput2 grabs, from a thread with its own X connection.
 * install starts that thread and waits for its handshake; the thread then drains the grabbed
 * events, feeds keys to the Escape watch and grabs newly added devices. Gate and thread meet in
 * SharedState, where live keeps the thread running and blocking says whether the grabs still
 * count. After a failure the thread queues one event and gives the devices back, but the session
 * stays until install or uninstall joins its thread.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "platform/input_block/input_gate.hpp"
#include "platform/x11/x11_display.hpp"
#include "shared/log/log.hpp"

namespace virelant::platform::input_block {
namespace {

using Clock = EscWatch::Clock;

constexpr auto kHandshakeLimit = std::chrono::seconds(5);
// Wait between checks while Escape is held, so a hold fires soon after its end even if no further
// event arrives.
constexpr int kEscapePollMs = 20;

// Our own injected input arrives through the XTEST slaves; they stay free.
bool is_xtest(const XIDeviceInfo& device) {
  return device.name != nullptr && std::strstr(device.name, "XTEST") != nullptr;
}

// Master devices are left out because they also pass on the events of their XTEST slaves. A
// floating slave has no master but can still be grabbed.
bool is_physical_slave(const XIDeviceInfo& device) {
  return (device.use == XISlaveKeyboard || device.use == XISlavePointer || device.use == XIFloatingSlave) &&
         !is_xtest(device);
}

// Shared by the session, its thread and the reports it sends.
struct SharedState {
  std::shared_ptr<NativeEventQueue> events;
  LiveFlag live = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> blocking{true};
  std::mutex esc_mutex;
  EscWatch esc{EscWatch(9)};
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // Session and thread each own a share of this state, so the descriptor stays open as long as
  // either could use it.
  ~SharedState() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Exactly one report per failure: whoever turns blocking off reports.
  void fail_open(NativeBlockEvent event) {
    {
      std::lock_guard lock(esc_mutex);
      esc.clear();
    }
    // The message takes its own share of live, so the flag can still be read after this state is
    // gone.
    if (blocking.exchange(false)) events->push(NativeEventMessage{event, live});
  }

  void wake() {
    const std::uint64_t one = 1;
    // The eventfd counter stays readable until the thread reads it, so a wake sent just before
    // poll is not lost.
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
};

// One session's X side. After construction only the thread in run uses the connection and the set
// of grabs, and each path through run answers the handshake once: through refuse, or after the
// grabs are made.
class GrabThread {
 public:
  GrabThread(std::shared_ptr<SharedState> shared, std::promise<std::expected<void, std::string>> handshake)
      : shared_(std::move(shared)), handshake_(std::move(handshake)) {}

  void run() {
    pthread_setname_np(pthread_self(), "input-block-tap");
    auto opened = x11::X11Display::open();
    if (!opened) return refuse("could not open the X display for input blocking: " + opened.error());
    display_ = std::move(*opened);
    Display* dpy = display_.get();
    int event = 0, error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error))
      return refuse("could not block input: the X server has no XInput extension");
    int major = 2, minor = 0;
    if (XIQueryVersion(dpy, &major, &minor) != Success)
      return refuse("could not block input: the X server lacks XInput 2");
    root_ = DefaultRootWindow(dpy);
    const KeyCode escape = XKeysymToKeycode(dpy, XK_Escape);
    {
      std::lock_guard lock(shared_->esc_mutex);
      // XKeysymToKeycode gives 0 when no key carries Escape; the watch then uses 9, its default in
      // SharedState.
      shared_->esc = EscWatch(escape != 0 ? escape : 9);
    }
    // New devices are grabbed as they appear.
    unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy_bits, XI_HierarchyChanged);
    XIEventMask hierarchy{XIAllDevices, sizeof hierarchy_bits, hierarchy_bits};
    // Selected before the device list is read, so a device added in between still brings an event;
    // grabbed_ keeps it from being grabbed twice.
    XISelectEvents(dpy, root_, &hierarchy, 1);

    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
    std::string failure;
    // Stops at the first refusal: either every physical device listed is held, or refuse gives
    // back those already grabbed.
    for (int i = 0; devices && i < count && failure.empty(); ++i) {
      if (!is_physical_slave(devices[i])) continue;
      if (!grab(devices[i].deviceid)) {
        failure =
            std::string("could not grab input device \"") + (devices[i].name ? devices[i].name : "") + "\"";
      }
    }
    if (devices) XIFreeDeviceInfo(devices);
    if (!failure.empty()) return refuse(failure);
    logging::log_info("[input-block] grabbed_devices=" + std::to_string(grabbed_.size()));
    handshake_.set_value(std::expected<void, std::string>());
    loop();
    release();
  }

 private:
  void refuse(const std::string& error) {
    // Comes before the answer, so the grabs are given back by the time install returns the error.
    release();
    handshake_.set_value(std::unexpected(error));
  }

  bool grab(int device) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XISetMask(bits, XI_Motion);
    XIEventMask mask{device, sizeof bits, bits};
    x11::ErrorTrap trap(display_.get());
    // With owner_events False the events go only to this grab, and the async modes keep them
    // flowing instead of freezing the device.
    const Status status = XIGrabDevice(display_.get(), device, root_, CurrentTime, None, XIGrabModeAsync,
                                       XIGrabModeAsync, False, &mask);
    // X errors arrive after the call that caused them, so the trap must sync before the grab
    // counts as made.
    if (trap.sync_failed() || status != GrabSuccess) return false;
    grabbed_.insert(device);
    return true;
  }

  void release() {
    // The server drops a lost client's grabs by itself, so nothing is sent; the test also covers a
    // display that never opened.
    if (!display_ || display_.connection_lost()) {
      display_ = x11::X11Display();
      return;
    }
    x11::ErrorTrap trap(display_.get());
    for (const int device : grabbed_) XIUngrabDevice(display_.get(), device, CurrentTime);
    (void)trap.sync_failed();
    grabbed_.clear();
    display_ = x11::X11Display();
  }

  void on_hierarchy(const XIHierarchyEvent& change) {
    for (int i = 0; i < change.num_info; ++i) {
      const auto& info = change.info[i];
      if (!(info.flags & (XISlaveAdded | XIDeviceEnabled | XISlaveAttached))) continue;
      if (grabbed_.count(info.deviceid)) continue;
      int count = 0;
      XIDeviceInfo* device = XIQueryDevice(display_.get(), info.deviceid, &count);
      // The entry may be for an XTEST device, or for one that can no longer be queried; neither is
      // grabbed.
      const bool wanted = device && count == 1 && is_physical_slave(device[0]);
      if (device) XIFreeDeviceInfo(device);
      // A device we cannot hold would type freely: fail open loudly.
      if (wanted && !grab(info.deviceid)) shared_->fail_open(NativeBlockEvent::UnexpectedBlockerFailure);
    }
  }

  void on_key(bool down, const XIDeviceEvent& key) {
    const auto now = Clock::now();
    bool fired = false;
    {
      std::lock_guard lock(shared_->esc_mutex);
      const auto code = static_cast<std::uint32_t>(key.detail);
      fired = down ? shared_->esc.note_key_down(code, (key.flags & XIKeyRepeat) != 0, now)
                   : shared_->esc.note_key_up(code, now);
    }
    // Outside the lock, because fail_open takes esc_mutex itself and a std::mutex cannot be locked
    // twice by one thread.
    if (fired) shared_->fail_open(NativeBlockEvent::EmergencyLocalEscape);
  }

  void loop() {
    Display* dpy = display_.get();
    while (shared_->live->load()) {
      // Xlib may hold events it has already read from the socket, for which poll would not wake,
      // so its queue is emptied before each wait.
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        // XGetEventData is tried last, so an event skipped here has no data to free.
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(dpy, cookie))
          continue;
        // Grabbed events are dropped here; only keys feed the escape watch.
        if (shared_->blocking.load()) {
          if (cookie->evtype == XI_KeyPress || cookie->evtype == XI_KeyRelease) {
            on_key(cookie->evtype == XI_KeyPress, *static_cast<XIDeviceEvent*>(cookie->data));
          } else if (cookie->evtype == XI_HierarchyChanged) {
            on_hierarchy(*static_cast<XIHierarchyEvent*>(cookie->data));
          }
        }
        XFreeEventData(dpy, cookie);
      }
      if (display_.connection_lost()) {
        shared_->fail_open(NativeBlockEvent::UnexpectedBlockerFailure);
        return;
      }
      if (!shared_->blocking.load() && !grabbed_.empty()) {
        // Failed open: give the devices back at once, before the coordinator
        // gets round to removing the session.
        release_grabs_only();
      }
      bool held = false;
      bool fired = false;
      {
        std::lock_guard lock(shared_->esc_mutex);
        held = shared_->esc.held();
        fired = held && shared_->esc.poll(Clock::now());
      }
      if (fired) {
        shared_->fail_open(NativeBlockEvent::EmergencyLocalEscape);
        // Goes round again so that the check above frees the grabs before the next wait.
        continue;
      }
      // If eventfd failed, wake_fd is -1, which poll ignores; a stop is then noticed when the
      // timeout ends, after at most about a second.
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, held ? kEscapePollMs : 1000) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t n = 0;
        (void)!::read(shared_->wake_fd, &n, sizeof n);
      }
    }
  }

  // Unlike release, keeps the connection open, because the loop goes on using it until the session
  // is stopped.
  void release_grabs_only() {
    x11::ErrorTrap trap(display_.get());
    for (const int device : grabbed_) XIUngrabDevice(display_.get(), device, CurrentTime);
    (void)trap.sync_failed();
    grabbed_.clear();
  }

  std::shared_ptr<SharedState> shared_;
  std::promise<std::expected<void, std::string>> handshake_;
  x11::X11Display display_;
  Window root_ = 0;
  int xi_opcode_ = 0;
  std::set<int> grabbed_;
};

struct Session {
  std::shared_ptr<SharedState> shared;
  std::thread thread;

  // live goes first, so a failure reported during the stop carries a flag that already reads
  // false; once blocking is off too, none is reported. wake cuts the poll short, and when join
  // returns the thread has been through release.
  void stop() {
    shared->live->store(false);
    shared->blocking.store(false);
    {
      std::lock_guard lock(shared->esc_mutex);
      shared->esc.clear();
    }
    shared->wake();
    if (thread.joinable()) thread.join();
  }
};

// session_mutex_ makes install and uninstall wait for each other, including the start and join of
// the thread. session_ is set only after a successful handshake.
class X11InputGate final : public InputGate {
 public:
  ~X11InputGate() override {
    // Joins the thread before the queue closes, so the thread has sent all its events by then.
    uninstall();
    events_->close();
  }

  std::expected<void, std::string> install() override {
    std::lock_guard lock(session_mutex_);
    if (session_) {
      if (session_->shared->blocking.load()) return {};
      // A session that failed open still has its thread and connection. Joining it first makes
      // sure its grabs are gone, as a device held by another client cannot be grabbed.
      session_->stop();
      session_.reset();
    }
    auto shared = std::make_shared<SharedState>();
    shared->events = events_;
    std::promise<std::expected<void, std::string>> handshake;
    auto answer = handshake.get_future();
    auto session = std::make_unique<Session>();
    session->shared = shared;
    try {
      session->thread = std::thread([shared, promise = std::move(handshake)]() mutable {
        GrabThread(shared, std::move(promise)).run();
      });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("could not spawn input-block tap thread: ") + e.what());
    }
    if (answer.wait_for(kHandshakeLimit) != std::future_status::ready) {
      shared->blocking.store(false);
      // A thread that finishes its setup after this finds live false, so it skips the loop and
      // releases its grabs.
      session->stop();
      return std::unexpected(std::string("input-block tap handshake timed out"));
    }
    auto result = answer.get();
    if (!result) {
      session->stop();
      return result;
    }
    session_ = std::move(session);
    return {};
  }

  void uninstall() override {
    std::lock_guard lock(session_mutex_);
    if (!session_) return;
    session_->stop();
    session_.reset();
  }

  std::shared_ptr<NativeEventQueue> take_event_receiver() override {
    std::lock_guard lock(session_mutex_);
    if (receiver_taken_) return nullptr;
    receiver_taken_ = true;
    return events_;
  }

 private:
  std::mutex session_mutex_;
  std::unique_ptr<Session> session_;
  // One queue serves all sessions, so a receiver taken once also hears the later ones.
  std::shared_ptr<NativeEventQueue> events_ = std::make_shared<NativeEventQueue>();
  bool receiver_taken_ = false;
};

}  // namespace

std::unique_ptr<InputGate> x11_input_gate() { return std::make_unique<X11InputGate>(); }

}  // namespace virelant::platform::input_block
