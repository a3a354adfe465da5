/*
 * Answers questions about the focused text element of the Linux desktop, its role, caret,
 * selection, lines and screen bounds, by asking AT-SPI over D-Bus. A caller first makes the
 * trusted check, which reads the session's switch and, if that is on, starts one worker thread;
 * until then the reads answer ApiDisabled. Each read is packed as a task, run on that thread's
 * GLib main loop and waited for with a limit. The same loop takes focus events and, when idle,
 * advances a search for an element that was focused earlier. Callers hold plain numeric ids, which
 * the thread maps to the AT-SPI objects it keeps referenced.
 */
#include "platform/accessibility/atspi_accessibility.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/accessibility/focus_search.hpp"
#include "platform/accessibility/reported_numbers.hpp"

namespace virelant::platform::accessibility {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The element that stands for the whole desktop ("system-wide").
constexpr std::uint64_t kDesktopId = 1;
// Elements handed out and still answerable; the oldest are forgotten first.
// A query uses a handful, one after the other.
constexpr std::size_t kMaxElements = 256;
// Display lines stepped over to number a line.
constexpr int kMaxLineSteps = 100;
// Until a messaging timeout is set: the caller's 0.2 seconds.
constexpr int kDefaultTimeoutMs = 200;
// How long a read waits for the AT-SPI thread, which may be busy with
// another caller's reads, each bounded by the timeout.
constexpr auto kThreadWaitLimit = 2s;

// Each call of the focus search waits at most this long, whatever the
// messaging timeout.
constexpr int kSearchCallTimeoutMs = 200;
// A read that finds no focused element advances the search this long
// itself, so an element focused before the first read is its answer.
constexpr auto kReadSearchSlice = 100ms;

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
// Takes over a reference the caller already owns and adds none, so a borrowed pointer must go
// through g_object_ref first, as focus_event() does. A null result may be wrapped directly,
// because unique_ptr doesn't call its deleter for null.
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// The error slot of one libatspi or GIO call, freed afterwards.
class Caught {
 public:
  Caught() = default;
  Caught(const Caught&) = delete;
  Caught& operator=(const Caught&) = delete;
  ~Caught() {
    if (error_) g_error_free(error_);
  }
  // GLib expects the slot to be empty when a call begins, so a second call in the same scope needs
  // a Caught of its own, as in open_application().
  GError** slot() { return &error_; }
  bool failed() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

std::unexpected<AxError> fail(AxError error = AxError::Failure) { return std::unexpected(error); }

// An object that gives no state set counts as not having the state, so a failed query and a clear
// state look alike here.
bool has_state(AtspiAccessible* object, AtspiStateType state) {
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  return states && atspi_state_set_contains(states.get(), state);
}

// The session's accessibility switch, read over the session bus.
class SessionSwitch {
 public:
  explicit SessionSwitch(std::optional<std::string> address) : address_(std::move(address)) {}
  ~SessionSwitch() {
    if (bus_) g_object_unref(bus_);
  }
  SessionSwitch(const SessionSwitch&) = delete;
  SessionSwitch& operator=(const SessionSwitch&) = delete;

  // Answers true only for a boolean reply that says true; no address, no connection, no reply
  // within 200 ms or a value of another type all count as off. The lock is held across the bus
  // calls, so concurrent checks wait for each other and share one connection.
  bool enabled() {
    if (!address_) return false;
    std::lock_guard lock(mutex_);
    // The connection is kept between checks. One that has closed, for instance because the bus
    // went away, is dropped here so that the next step opens a new one instead of failing from
    // then on.
    if (bus_ && g_dbus_connection_is_closed(bus_)) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (!bus_) {
      Caught error;
      bus_ = g_dbus_connection_new_for_address_sync(
          address_->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, error.slot());
      if (!bus_) return false;
    }
    // No auto-start: asking must not start the launcher.
    Caught error;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kDefaultTimeoutMs, nullptr, error.slot());
    if (!reply) return false;
    GVariant* value = nullptr;
    // The "v" format hands out a new reference to the inner value, so both it and the reply have
    // to be released.
    g_variant_get(reply, "(v)", &value);
    const bool on =
        value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return on;
  }

 private:
  const std::optional<std::string> address_;
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;  // under mutex_
};

// The thread that makes every AT-SPI call of the process and follows the
// focus. It lives as long as the process, as libatspi's own state does.
class AtspiThread final : private FocusSearch::Bus {
 public:
  static AtspiThread& instance() {
    // Deliberately left undestroyed: a static object would be torn down at exit, and its jthread
    // would then join a loop that nothing quits.
    static AtspiThread* thread = new AtspiThread();
    return *thread;
  }
  // Null until instance() was first called: reads never start the thread.
  static AtspiThread* started() { return started_.load(); }

  // Runs `task` on the thread and answers its result; CannotComplete when
  // the thread did not get to it in time.
  template <class T>
  std::expected<T, AxError> run(std::function<std::expected<T, AxError>(AtspiThread&)> task) {
    if (!running_) return fail();
    struct Call {
      AtspiThread* thread = nullptr;
      std::function<std::expected<T, AxError>(AtspiThread&)> task;
      std::mutex mutex;
      std::condition_variable done_cv;
      std::optional<std::expected<T, AxError>> result;
    };
    // The call is shared because the waiter may give up first. The queued callback holds its own
    // shared_ptr, so a late task still has somewhere to put its result. For the same reason a task
    // must capture by value: references into the caller's frame could be dangling by the time it
    // runs.
    auto call = std::make_shared<Call>();
    call->thread = this;
    call->task = std::move(task);
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& c = *static_cast<std::shared_ptr<Call>*>(data);
          // Starts as Failure, so a task that throws leaves that answer. The exception must not
          // leave the callback, which is called from GLib's C code.
          std::expected<T, AxError> result = fail();
          try {
            result = c->task(*c->thread);
          } catch (...) {
          }
          {
            std::lock_guard lock(c->mutex);
            c->result = std::move(result);
          }
          c->done_cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Call>(call),
        [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    std::unique_lock lock(call->mutex);
    // The predicate covers a result stored before the wait began, whose notification nobody heard.
    // On a timeout the task is not cancelled; it still takes its turn on the thread, and its
    // answer is dropped.
    if (!call->done_cv.wait_for(lock, kThreadWaitLimit, [&] { return call->result.has_value(); }))
      return fail(AxError::CannotComplete);
    return std::move(*call->result);
  }

  // Whether it reached the accessibility bus; settled before instance()
  // returns.
  bool connected() const { return connected_; }

  // On the thread from here on.

  void set_timeout(int milliseconds) {
    timeout_ms_ = milliseconds;
    // The value holds for all AT-SPI calls of the thread, not for one element. It is also kept in
    // timeout_ms_, from which search_step() restores it.
    atspi_set_timeout(milliseconds, -1);
  }

  // Answers a borrowed pointer that a later focus event may release, so use it within the same
  // task or turn it into an id with id_of(). The time limit is checked between steps, so one slow
  // step can overrun the 100 ms. Null means no focus is known yet; a search still active goes on
  // from the idle source.
  AtspiAccessible* focused() {
    if (!focused_) {
      if (search_.due()) start_search();
      const auto until = Clock::now() + kReadSearchSlice;
      while (search_.active() && Clock::now() < until) search_step();
    }
    return focused_.get();
  }

  // Gives the same object the same id for as long as it is remembered. Ids only grow, so the first
  // map entry is the oldest: with ids 2 to 257 held, the next object gets 258 and id 2 is
  // forgotten. Being looked up again does not make an element younger. Both maps must change
  // together, and the reference held here keeps an object's address from being reused while it is
  // a key in ids_.
  std::uint64_t id_of(AtspiAccessible* object) {
    if (auto it = ids_.find(object); it != ids_.end()) return it->second;
    if (elements_.size() >= kMaxElements) {
      auto oldest = elements_.begin();
      ids_.erase(oldest->second);
      g_object_unref(oldest->second);
      elements_.erase(oldest);
    }
    const std::uint64_t id = next_id_++;
    g_object_ref(object);
    elements_.emplace(id, object);
    ids_.emplace(object, id);
    return id;
  }

  // Null for the desktop's id, which is never stored, as well as for forgotten and unknown ids.
  // The pointer is borrowed from elements_.
  AtspiAccessible* find(std::uint64_t id) const {
    auto it = elements_.find(id);
    return it == elements_.end() ? nullptr : it->second;
  }

 private:
  // The loop needs the context, so context_ is declared before loop_. The thread starts in the
  // body, when all members with initialisers exist. Waiting for `ready` makes connected_ settled
  // and visible to the caller, and started_ is published last, so no reader finds a half-built
  // object.
  AtspiThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> ready;
    auto up = ready.get_future();
    try {
      thread_ = std::jthread([this, &ready] { main(ready); });
      up.wait();
    } catch (const std::system_error&) {
      running_ = false;  // every read fails
    }
    started_.store(this);
  }

  void main(std::promise<void>& ready) {
    pthread_setname_np(pthread_self(), "virelant-atspi");
    // libatspi and GIO deliver asynchronous work to a main context. Making this one the thread's
    // default before atspi_init(), and naming it to libatspi afterwards, keeps that work on this
    // loop.
    g_main_context_push_thread_default(context_);
    // A process without an accessibility bus must never make another
    // libatspi call: the library aborts when it has none.
    connected_ = atspi_init() == 0;
    if (connected_) {
      atspi_set_main_context(context_);
      set_timeout(kDefaultTimeoutMs);
      listener_ = atspi_event_listener_new(&AtspiThread::on_focus_event, this, nullptr);
      for (const char* type : {"object:state-changed:focused", "focus:"}) {
        Caught error;
        atspi_event_listener_register(listener_, type, error.slot());
      }
      // The listener is registered before the search begins, so a focus change during the search
      // arrives as an event instead of falling into a gap between the two.
      start_search();
    }
    // Set before `ready` is fulfilled, so a run() right after instance() returns is not refused.
    // The loop runs even without an accessibility bus: tasks then get a prompt failure rather than
    // a timeout.
    running_ = true;
    ready.set_value();
    g_main_loop_run(loop_);
  }

  static void on_focus_event(AtspiEvent* event, void* self) {
    static_cast<AtspiThread*>(self)->focus_event(event);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  void focus_event(const AtspiEvent* event) {
    ++focus_events_;
    if (!event->source || !event->type) return;
    // A "focus:" event always means a gain, while a state change carries 1 for gained and 0 for
    // lost in detail1.
    const bool gained = std::strncmp(event->type, "focus:", 6) == 0 || event->detail1 != 0;
    if (gained) {
      focused_.reset(ATSPI_ACCESSIBLE(g_object_ref(event->source)));
    } else if (focused_.get() == event->source) {
      focused_.reset();
    }
  }

  // Focus events tell only of changes: the element focused before the
  // thread listened is searched for, between the thread's other work.
  void start_search() {
    if (!search_.start()) return;
    GSource* idle = g_idle_source_new();
    // Idle priority ranks below the default priority run() uses, so waiting reads go ahead of the
    // next step. The callback checks active() before stepping because focused() may have finished
    // the search in the meantime.
    g_source_set_priority(idle, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(
        idle,
        [](gpointer self) -> gboolean {
          auto& thread = *static_cast<AtspiThread*>(self);
          if (thread.search_.active()) thread.search_step();
          return thread.search_.active() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
  }

  void search_step() {
    // The lower of the two limits applies: with a messaging timeout of 1000 ms a step's calls get
    // 200 ms, with 50 ms they get 50. The caller's value must be back before the next read runs.
    atspi_set_timeout(std::min(timeout_ms_, kSearchCallTimeoutMs), -1);
    search_.step();
    atspi_set_timeout(timeout_ms_, -1);
  }

  // What the search asks of the bus.

  bool open_desktop() override {
    desktop_.reset(atspi_get_desktop(0));
    return desktop_ != nullptr;
  }

  int application_count() override { return atspi_accessible_get_child_count(desktop_.get(), nullptr); }

  // Answers the number of windows, or 0 when the application is gone, fails to answer or has none.
  // app_ is replaced only on success, and ask_window() then reads its windows from there.
  int open_application(int index) override {
    Caught error;
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop_.get(), index, error.slot()));
    if (!app) return 0;
    Caught count_error;
    const int windows = atspi_accessible_get_child_count(app.get(), count_error.slot());
    if (count_error.failed() || windows <= 0) return 0;
    app_ = std::move(app);
    return windows;
  }

  // Failed means the window could not be fetched; a missing, inactive or unfocused window is
  // Nothing. A match waits in found_ until adopt_focused() moves it into focused_ or close() drops
  // it.
  FocusSearch::Window ask_window(int index) override {
    Caught error;
    Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app_.get(), index, error.slot()));
    if (error.failed()) return FocusSearch::Window::Failed;
    if (!window) return FocusSearch::Window::Nothing;
    // Whether it is active is not followed: ask the application again.
    atspi_accessible_clear_cache(window.get());
    if (!has_state(window.get(), ATSPI_STATE_ACTIVE)) return FocusSearch::Window::Nothing;
    found_ = focused_descendant(window.get());
    return found_ ? FocusSearch::Window::Focused : FocusSearch::Window::Nothing;
  }

  void adopt_focused() override { focused_ = std::move(found_); }
  void close_application() override { app_.reset(); }

  void close() override {
    found_.reset();
    app_.reset();
    desktop_.reset();
  }

  bool focus_known() const override { return focused_ != nullptr; }
  std::uint64_t focus_events() const override { return focus_events_; }

  // Lets the application search its own tree in one call instead of walking it from here. The rule
  // asks for the focused state alone, and at most one match is requested. Without a collection
  // interface or an answer the result is null.
  static Ref<AtspiAccessible> focused_descendant(AtspiAccessible* window) {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
    if (!collection) return nullptr;
    Ref<AtspiStateSet> wanted(atspi_state_set_new(nullptr));
    atspi_state_set_add(wanted.get(), ATSPI_STATE_FOCUSED);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(
        wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
        ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(),
                                                   ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, nullptr);
    if (!matches) return nullptr;
    Ref<AtspiAccessible> first;
    // Each array entry carries a reference that g_array_free() does not release. The first is
    // handed to the result and further ones are dropped, should an application send more than
    // asked.
    for (guint i = 0; i < matches->len; ++i) {
      auto* match = g_array_index(matches, AtspiAccessible*, i);
      if (!first)
        first.reset(match);
      else
        g_object_unref(match);
    }
    g_array_free(matches, TRUE);
    return first;
  }

  static inline std::atomic<AtspiThread*> started_{nullptr};

  GMainContext* context_;
  GMainLoop* loop_;
  std::jthread thread_;
  std::atomic<bool> running_{false};
  // The thread's own state.
  bool connected_ = false;
  AtspiEventListener* listener_ = nullptr;
  Ref<AtspiAccessible> focused_;
  std::uint64_t focus_events_ = 0;
  int timeout_ms_ = kDefaultTimeoutMs;
  // Must stay ahead of search_, which is constructed with it.
  base::SystemClock clock_;
  FocusSearch search_{*this, clock_};
  Ref<AtspiAccessible> desktop_, app_, found_;          // held by the search
  std::map<std::uint64_t, AtspiAccessible*> elements_;  // each holds a reference
  std::map<AtspiAccessible*, std::uint64_t> ids_;
  std::uint64_t next_id_ = kDesktopId + 1;
};

// The text interface of `element`, or the failure to answer.
std::expected<Ref<AtspiText>, AxError> text_of(AtspiThread& thread, Element element) {
  AtspiAccessible* object = thread.find(element.id);
  if (!object) return fail(AxError::IllegalArgument);
  Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
  if (!text) return fail(AxError::AttributeUnsupported);
  return text;
}

std::expected<std::int64_t, AxError> caret_offset(AtspiText* text) {
  Caught error;
  const gint caret = atspi_text_get_caret_offset(text, error.slot());
  if (error.failed()) return fail();
  // A negative offset without an error means the element has no caret to report, which is kept
  // apart from a failed call.
  if (caret < 0) return fail(AxError::NoValue);
  return caret;
}

// The display line at `offset`.
std::expected<TextRange, AxError> line_at(AtspiText* text, std::int64_t offset) {
  Caught error;
  AtspiTextRange* range = atspi_text_get_string_at_offset(text, static_cast<gint>(offset),
                                                          ATSPI_TEXT_GRANULARITY_LINE, error.slot());
  if (!range) return fail();
  const auto line = reported_range(range->start_offset, range->end_offset);
  g_boxed_free(ATSPI_TYPE_TEXT_RANGE, range);
  if (error.failed() || !line) return fail();
  return *line;
}

enum class Kind { Other, TextField, TextArea, Secure, ComboBox };

std::expected<Kind, AxError> kind_of(AtspiThread& thread, Element element) {
  AtspiAccessible* object = thread.find(element.id);
  if (!object) return fail(AxError::IllegalArgument);
  Caught error;
  const AtspiRole role = atspi_accessible_get_role(object, error.slot());
  if (error.failed()) return fail();
  // The role decides first for passwords and combo boxes, whatever their states. Any other element
  // needs both a text interface and the editable state, so read-only text is Other.
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return Kind::Secure;
  if (role == ATSPI_ROLE_COMBO_BOX) return Kind::ComboBox;
  Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  if (!text || !states || !atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE)) return Kind::Other;
  // GTK gives one-line entries and text views the same role: the states tell.
  return atspi_state_set_contains(states.get(), ATSPI_STATE_SINGLE_LINE) ? Kind::TextField : Kind::TextArea;
}

bool fits_int(std::int64_t value) { return value >= 0 && value <= INT_MAX; }

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(std::optional<std::string> address) : switch_(std::move(address)) {}

  // The first call that finds the switch on blocks until the thread has settled its connection.
  // The switch is read again at each call.
  bool is_process_trusted() override {
    if (!switch_.enabled()) return false;
    // The first trusted check starts following the focus; without an
    // accessibility bus to follow it on, the switch counts as off.
    return AtspiThread::instance().connected();
  }

  std::expected<Element, AxError> system_wide_element() override {
    return run<Element>([](AtspiThread& t) -> std::expected<Element, AxError> {
      if (!t.connected()) return fail();
      return Element{kDesktopId};
    });
  }

  std::expected<void, AxError> set_messaging_timeout(Element element, double seconds) override {
    // The upper bound keeps the milliseconds within an int. A tiny value such as 0.0004 s rounds
    // to 0 and is raised to 1 ms. The element only has to be known; the timeout then applies to
    // all.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > INT_MAX / 1000.0)
      return fail(AxError::IllegalArgument);
    const int milliseconds = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
    auto done = run<bool>([element, milliseconds](AtspiThread& t) -> std::expected<bool, AxError> {
      if (element.id != kDesktopId && !t.find(element.id)) return fail(AxError::IllegalArgument);
      t.set_timeout(milliseconds);
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  std::expected<Element, AxError> focused_element(Element system_wide) override {
    return run<Element>([system_wide](AtspiThread& t) -> std::expected<Element, AxError> {
      if (system_wide.id != kDesktopId) return fail(AxError::AttributeUnsupported);
      if (!t.connected()) return fail();
      AtspiAccessible* focused = t.focused();
      if (!focused) return fail(AxError::NoValue);
      return Element{t.id_of(focused)};
    });
  }

  // Unlike the text reads, an id that find() does not know, the desktop's included, answers
  // NoValue, the same as an element at the top of its tree.
  std::expected<Element, AxError> parent(Element element) override {
    return run<Element>([element](AtspiThread& t) -> std::expected<Element, AxError> {
      AtspiAccessible* object = t.find(element.id);
      if (!object) return fail(AxError::NoValue);
      Caught error;
      Ref<AtspiAccessible> parent(atspi_accessible_get_parent(object, error.slot()));
      if (error.failed()) return fail();
      if (!parent) return fail(AxError::NoValue);
      return Element{t.id_of(parent.get())};
    });
  }

  std::expected<std::string, AxError> role(Element element) override {
    return run<std::string>([element](AtspiThread& t) -> std::expected<std::string, AxError> {
      auto kind = kind_of(t, element);
      if (!kind) return std::unexpected(kind.error());
      switch (*kind) {
        case Kind::TextField:
        // Password fields share the text field role; subrole() is what tells them apart.
        case Kind::Secure:
          return "AXTextField";
        case Kind::TextArea:
          return "AXTextArea";
        case Kind::ComboBox:
          return "AXComboBox";
        case Kind::Other:
          break;
      }
      return "AXUnknown";
    });
  }

  std::expected<std::string, AxError> subrole(Element element) override {
    return run<std::string>([element](AtspiThread& t) -> std::expected<std::string, AxError> {
      auto kind = kind_of(t, element);
      if (!kind) return std::unexpected(kind.error());
      if (*kind == Kind::Secure) return "AXSecureTextField";
      return fail(AxError::NoValue);
    });
  }

  std::expected<TextRange, AxError> selected_text_range(Element element) override {
    return run<TextRange>([element](AtspiThread& t) -> std::expected<TextRange, AxError> {
      auto text = text_of(t, element);
      if (!text) return std::unexpected(text.error());
      auto caret = caret_offset(text->get());
      if (!caret) return std::unexpected(caret.error());
      Caught error;
      // A selection is reported only when the caret sits at one of its ends. With location 5 and
      // length 4, a caret at 9 gives that range, but a caret at 20 gives the empty range at 20.
      // Failed selection calls also fall back to the caret.
      if (atspi_text_get_n_selections(text->get(), error.slot()) > 0) {
        if (AtspiRange* selection = atspi_text_get_selection(text->get(), 0, nullptr)) {
          const auto range = reported_range(selection->start_offset, selection->end_offset);
          g_boxed_free(ATSPI_TYPE_RANGE, selection);
          if (range && range->length > 0 &&
              (*caret == range->location || *caret == range->location + range->length))
            return *range;
        }
      }
      return TextRange{*caret, 0};
    });
  }

  std::expected<std::int64_t, AxError> insertion_point_line_number(Element element) override {
    return run<std::int64_t>([element](AtspiThread& t) -> std::expected<std::int64_t, AxError> {
      auto text = text_of(t, element);
      if (!text) return std::unexpected(text.error());
      auto caret = caret_offset(text->get());
      if (!caret) return std::unexpected(caret.error());
      auto line = line_at(text->get(), *caret);
      if (!line) return std::unexpected(line.error());
      // Step back a line at a time to the first.
      std::int64_t number = 0;
      for (std::int64_t start = line->location; start > 0;) {
        if (number == kMaxLineSteps) return fail(AxError::NoValue);
        auto previous = line_at(text->get(), start - 1);
        if (!previous) return std::unexpected(previous.error());
        if (previous->location >= start) return fail();
        start = previous->location;
        ++number;
      }
      return number;
    });
  }

  std::expected<std::int64_t, AxError> number_of_characters(Element element) override {
    return run<std::int64_t>([element](AtspiThread& t) -> std::expected<std::int64_t, AxError> {
      auto text = text_of(t, element);
      if (!text) return std::unexpected(text.error());
      Caught error;
      const gint count = atspi_text_get_character_count(text->get(), error.slot());
      if (error.failed() || count < 0) return fail();
      return count;
    });
  }

  std::expected<Rect, AxError> bounds_for_range(Element element, TextRange range) override {
    // Both parts are checked before they are added, so the 64-bit sum cannot overflow.
    if (!fits_int(range.location) || !fits_int(range.length) || !fits_int(range.location + range.length))
      return fail(AxError::IllegalArgument);
    return run<Rect>([element, range](AtspiThread& t) -> std::expected<Rect, AxError> {
      auto text = text_of(t, element);
      if (!text) return std::unexpected(text.error());
      const auto start = static_cast<gint>(range.location);
      Caught error;
      // An empty range has no extents of its own (toolkits refuse it):
      // it is the insertion point at its offset.
      AtspiRect* box =
          range.length == 0
              ? atspi_text_get_character_extents(text->get(), start, ATSPI_COORD_TYPE_SCREEN, error.slot())
              : atspi_text_get_range_extents(text->get(), start, static_cast<gint>(start + range.length),
                                             ATSPI_COORD_TYPE_SCREEN, error.slot());
      if (!box) return fail();
      auto rect = reported_rect(box->x, box->y, box->width, box->height);
      g_boxed_free(ATSPI_TYPE_RECT, box);
      if (error.failed() || !rect) return fail();
      // The extents came from the character at the offset; a width of 0 leaves just the edge where
      // its box begins.
      if (range.length == 0) rect->width = 0;
      return *rect;
    });
  }

  std::expected<TextRange, AxError> range_for_line(Element element, std::int64_t line) override {
    if (line < 0 || line > kMaxLineSteps) return fail(AxError::IllegalArgument);
    return run<TextRange>([element, line](AtspiThread& t) -> std::expected<TextRange, AxError> {
      auto text = text_of(t, element);
      if (!text) return std::unexpected(text.error());
      std::int64_t offset = 0;
      for (std::int64_t number = 0;; ++number) {
        auto range = line_at(text->get(), offset);
        if (!range) return std::unexpected(range.error());
        // Past the end, toolkits answer the last line again.
        if (number > 0 && range->location < offset) return fail(AxError::IllegalArgument);
        if (number == line) return *range;
        const std::int64_t end = range->location + range->length;
        // A line that does not advance would repeat forever. The check follows the return above,
        // so an empty line can still be the answer when it is the one asked for.
        if (end <= offset) return fail(AxError::IllegalArgument);
        offset = end;
      }
    });
  }

 private:
  // Reads before the first trusted check answer as an untrusted process.
  template <class T>
  static std::expected<T, AxError> run(std::function<std::expected<T, AxError>(AtspiThread&)> task) {
    AtspiThread* thread = AtspiThread::started();
    if (!thread) return fail(AxError::ApiDisabled);
    return thread->run<T>(std::move(task));
  }

  SessionSwitch switch_;
};

}  // namespace

// An explicit address wins, and an empty variable counts as unset. Otherwise a runtime directory
// of /run/user/1000 gives unix:path=/run/user/1000/bus, provided a socket exists there. The path
// is escaped because D-Bus addresses reserve some characters. With no address the trusted check
// answers false.
std::optional<std::string> session_bus_address_from_environment() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

// Opens no connection and starts no thread; both wait for the first trusted check.
std::shared_ptr<Accessibility> atspi_accessibility(std::optional<std::string> session_bus_address) {
  return std::make_shared<AtspiAccessibility>(std::move(session_bus_address));
}

}  // namespace virelant::platform::accessibility
