/*
 * Answers display queries from a monitor list held in memory, which active_display_list alone
 * re-reads from the X server. That call opens or reopens the connection, replaces the list and
 * returns the ids. The other methods work from the stored list, so they know no monitors until it
 * has succeeded once. One mutex guards both the connection and the list.
 */
#include "platform/displays/display_system.hpp"

#include "platform/displays/x11_monitors.hpp"

#include <mutex>
#include <optional>

#include "platform/x11/x11_display.hpp"

namespace virelant::platform::displays {

namespace {

class X11DisplaySystem final : public DisplaySystem {
 public:
  std::expected<std::vector<std::uint32_t>, std::int32_t> active_display_list(
      std::uint32_t max_displays) override {
    std::lock_guard lock(mutex_);
    // A lost connection is swapped for an empty handle, so the check below opens a new one within
    // the same call.
    if (display_ && display_.connection_lost()) display_ = x11::X11Display();
    if (!display_) {
      auto opened = x11::X11Display::open();
      if (!opened) return std::unexpected(kDisplayListFailure);
      display_ = std::move(*opened);
    }
    monitors_ = query_x11_monitors(display_.get());
    // The connection can drop during the query, so its result is discarded rather than returned as
    // a genuine list.
    if (display_.connection_lost()) {
      monitors_.clear();
      return std::unexpected(kDisplayListFailure);
    }
    std::vector<std::uint32_t> ids;
    for (const auto& m : monitors_) {
      // The cap limits the returned ids, not the stored list: with three monitors and a cap of 2,
      // the third still answers the queries below.
      if (ids.size() >= max_displays) break;
      ids.push_back(m.id);
    }
    return ids;
  }

  std::uint32_t main_display_id() override {
    std::lock_guard lock(mutex_);
    return main_monitor_id(monitors_);
  }

  DisplayBounds display_bounds(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    const auto m = find(id);
    if (!m) return {};
    return {static_cast<double>(m->x), static_cast<double>(m->y), static_cast<double>(m->width),
            static_cast<double>(m->height)};
  }
  std::uint32_t pixels_wide(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    const auto m = find(id);
    return m ? m->width : 0;
  }
  std::uint32_t pixels_high(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    const auto m = find(id);
    return m ? m->height : 0;
  }
  bool is_builtin(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    const auto m = find(id);
    return m && m->builtin;
  }

 private:
  // The per-display queries answer from the list read by the last
  // active_display_list, so one refresh sees one consistent topology.
  std::optional<X11Monitor> find(std::uint32_t id) const {
    // The caller already holds mutex_, which is not recursive, so it must not be locked again
    // here.
    for (const auto& m : monitors_) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  x11::X11Display display_;
  std::vector<X11Monitor> monitors_;
};

}  // namespace

std::shared_ptr<DisplaySystem> x11_display_system() { return std::make_shared<X11DisplaySystem>(); }

}  // namespace virelant::platform::displays
