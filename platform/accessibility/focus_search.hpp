#pragma once
// The search for the element that had the focus before anything listened for
// focus events: it asks each application of the desktop, window by window,
// for a focused element of an active window. Any application may answer
// anything, so nothing of it is unbounded: it looks at so many windows of an
// application and for so long, leaves an application at its first failure
// (gone, or not answering), and gives up at its deadline; the next search
// starts with the application after the one it gave up on, and waits after
// the last one at least four times as long as that took. A focus event that
// arrives meanwhile is newer and ends the search.
//
// It has no AT-SPI in it: what it asks of the bus, and of the focus that the
// events tell, goes through FocusSearch::Bus. It runs on the thread that
// owns that bus, one step at a time, between that thread's other work.
#include <chrono>
#include <cstdint>
#include <optional>

#include "shared/base/time.hpp"

namespace virelant::platform::accessibility {

class FocusSearch {
 public:
  // Windows looked at in one application, and how long one application and
  // the whole search may take.
  static constexpr int kMaxWindowsPerApp = 32;
  static constexpr std::chrono::milliseconds kAppSearchLimit{250};
  static constexpr std::chrono::milliseconds kSearchDeadline{1000};
  // After a search ends, the next one waits this long, and at least this many
  // times as long as it took: searching takes at most a fifth of the thread.
  static constexpr std::chrono::milliseconds kSearchInterval{1000};
  static constexpr int kSearchPause = 4;

  // What one window of an application answered.
  enum class Window {
    Failed,   // the application did not answer: it is left alone
    Nothing,  // no such window, not active, or nothing focused in it
    Focused,  // a focused element, held by the bus until adopt_focused
  };

  // What the search asks. Calls that reach an application may take time, and
  // focus events may be taken inside them.
  class Bus {
   public:
    virtual ~Bus() = default;
    // Takes hold of the desktop; false when there is none.
    virtual bool open_desktop() = 0;
    // Its applications (negative when it did not answer).
    virtual int application_count() = 0;
    // Takes hold of application `index` of the desktop: its window count, or
    // 0 (holding nothing) when it has none or did not answer.
    virtual int open_application(int index) = 0;
    virtual Window ask_window(int index) = 0;
    // The element that ask_window found last becomes the focus.
    virtual void adopt_focused() = 0;
    // Lets go of the application, or of everything held.
    virtual void close_application() = 0;
    virtual void close() = 0;
    // Whether an element is known to have the focus, and how many focus
    // events have arrived.
    virtual bool focus_known() const = 0;
    virtual std::uint64_t focus_events() const = 0;
  };

  FocusSearch(Bus& bus, const base::Clock& clock) : bus_(bus), clock_(clock) {}
  FocusSearch(const FocusSearch&) = delete;
  FocusSearch& operator=(const FocusSearch&) = delete;

  bool active() const { return run_.has_value(); }
  // Whether a new search may start: none runs and the pause has passed.
  bool due() const { return !run_ && clock_.now() >= next_search_; }
  // Starts a search; false when there is no desktop to search.
  bool start();
  // One step: the next application's window count, or one window.
  void step();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Run {
    TimePoint started;
    TimePoint deadline;
    std::uint64_t events_before = 0;
    int apps = 0;
    int first = 0;        // where it began
    int begun = 0;        // applications taken up so far
    bool in_app = false;  // an application is being walked
    int windows = 0;
    int window = 0;
    TimePoint app_deadline;
  };

  // An element is known, or an event told of one, since the search started.
  bool settled(const Run& run) const;
  void leave_application();
  void end(TimePoint now);

  Bus& bus_;
  const base::Clock& clock_;
  std::optional<Run> run_;
  TimePoint next_search_{};
  int next_first_app_ = 0;
};

}  // namespace virelant::platform::accessibility
