/*
 * Walks the desktop's applications and their windows for a focused element, opening one
 * application or asking one window per step, so that the calling thread can work in between.
 * start() fills run_, step() moves it on, and end() clears it and sets the earliest next start.
 * step() needs a started search, as it dereferences run_ unchecked.
 */
#include "platform/accessibility/focus_search.hpp"

#include <algorithm>

namespace virelant::platform::accessibility {

bool FocusSearch::start() {
  if (!bus_.open_desktop()) return false;
  const auto now = clock_.now();
  const int apps = std::max(0, bus_.application_count());
  run_ = Run{.started = now,
             .deadline = now + kSearchDeadline,
             .events_before = bus_.focus_events(),
             .apps = apps,
             .first = apps > 0 ? next_first_app_ % apps : 0};
  return true;
}

void FocusSearch::step() {
  Run& s = *run_;
  const auto now = clock_.now();
  // Events are taken inside the bus's calls: one may have told already.
  if (settled(s)) return end(now);
  if (now >= s.deadline) {
    // With 5 applications, first 0 and 4 begun, the next search starts at 4; start() wraps it to
    // the new count.
    next_first_app_ = s.first + s.begun;
    return end(now);
  }
  if (s.in_app && (s.window >= s.windows || now >= s.app_deadline)) leave_application();
  if (!s.in_app) {
    if (s.begun == s.apps) return end(now);
    const int windows = bus_.open_application((s.first + s.begun++) % s.apps);
    if (windows <= 0) return;
    s.in_app = true;
    s.windows = std::min(windows, kMaxWindowsPerApp);
    s.window = 0;
    s.app_deadline = now + kAppSearchLimit;
    return;
  }
  switch (bus_.ask_window(s.window++)) {
    case Window::Failed:
      return leave_application();
    case Window::Nothing:
      return;
    case Window::Focused:
      break;
  }
  // An event taken inside ask_window is newer than its answer and must not be overwritten.
  if (!settled(s)) bus_.adopt_focused();
  end(clock_.now());
}

bool FocusSearch::settled(const Run& run) const {
  return bus_.focus_known() || bus_.focus_events() != run.events_before;
}

void FocusSearch::leave_application() {
  run_->in_app = false;
  bus_.close_application();
}

void FocusSearch::end(TimePoint now) {
  const auto took = now - run_->started;
  // A 300 ms search is followed by a 1200 ms pause, a 100 ms one by the full 1000 ms.
  next_search_ = now + std::max<std::chrono::steady_clock::duration>(kSearchInterval, kSearchPause * took);
  run_.reset();
  bus_.close();
}

}  // namespace virelant::platform::accessibility
