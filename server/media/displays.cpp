#include "server/media/displays.hpp"

#include <cassert>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "shared/async/blocking_pool.hpp"
#include "shared/log/log.hpp"

namespace virelant::media {

namespace {

std::string optional_id(std::optional<std::uint32_t> id) {
  return id ? std::to_string(*id) : std::string("none");
}

std::uint32_t rounded_size(double v) {
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  return r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(r);
}

std::int32_t truncated_origin(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  return static_cast<std::int32_t>(std::clamp(t,
                                              static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

std::string set_active_error_text(const SetActiveError& error) {
  if (const auto* unknown = std::get_if<UnknownDisplay>(&error))
    return fmt::format("UnknownDisplay({})", unknown->id);
  return "Unavailable(" + std::get<Unavailable>(error).message + ")";
}

DisplayCoordinator::DisplayCoordinator(std::shared_ptr<platform::displays::DisplaySystem> system)
    : system_(std::move(system)) {}

std::expected<void, std::string> DisplayCoordinator::refresh() {
  // Every display-system query happens before the lock is taken.
  auto ids = system_->active_display_list(kMaxDisplays);
  if (!ids) return std::unexpected(fmt::format("CGGetActiveDisplayList failed with status {}", ids.error()));
  const std::uint32_t main_id = system_->main_display_id();
  std::vector<DisplayInfo> list;
  for (std::size_t i = 0; i < ids->size() && i < kMaxDisplays; ++i) {
    const std::uint32_t id = (*ids)[i];
    if (id == 0) continue;
    const auto bounds = system_->display_bounds(id);
    DisplayInfo info;
    info.id = id;
    info.width = system_->pixels_wide(id);
    info.height = system_->pixels_high(id);
    info.bounds_width = rounded_size(bounds.width);
    info.bounds_height = rounded_size(bounds.height);
    info.origin_x = truncated_origin(bounds.x);
    info.origin_y = truncated_origin(bounds.y);
    info.is_primary = id == main_id;
    info.is_builtin = system_->is_builtin(id);
    list.push_back(std::move(info));
  }
  std::stable_sort(list.begin(), list.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
    if (a.is_builtin != b.is_builtin) return a.is_builtin;
    return a.id < b.id;
  });
  for (std::size_t i = 0; i < list.size(); ++i) list[i].name = "Monitor " + std::to_string(i + 1);

  const bool empty = list.empty();
  {
    std::lock_guard lock(mutex_);
    refreshed_.store(true);
    const std::optional<std::uint32_t> previous = active_;
    std::optional<std::uint32_t> chosen;
    if (!empty) {
      const auto listed = [&](std::uint32_t id) {
        return std::any_of(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == id; });
      };
      if (previous && listed(*previous)) {
        chosen = previous;
      } else {
        const auto primary =
            std::find_if(list.begin(), list.end(), [](const DisplayInfo& d) { return d.is_primary; });
        chosen = primary != list.end() ? primary->id : list.front().id;
      }
    }
    if (chosen != previous) {
      logging::log_info("[displays] active display reconciled after topology refresh",
                        {{"previous", optional_id(previous)},
                         {"active", optional_id(chosen)},
                         {"display_count", std::to_string(list.size())}});
    }
    displays_ = std::move(list);
    active_ = chosen;
  }
  if (empty) {
    logging::log_warn("[displays] no usable displays reported by the OS");
    return std::unexpected(std::string("no usable displays are currently available"));
  }
  return {};
}

std::expected<DisplayStateSnapshot, SetActiveError> DisplayCoordinator::set_active(std::uint32_t display_id) {
  if (auto refreshed = refresh(); !refreshed) return std::unexpected(Unavailable{refreshed.error()});
  std::lock_guard lock(mutex_);
  const bool listed = std::any_of(displays_.begin(), displays_.end(),
                                  [&](const DisplayInfo& d) { return d.id == display_id; });
  if (!listed) return std::unexpected(UnknownDisplay{display_id});
  active_ = display_id;
  return DisplayStateSnapshot{displays_, active_};
}

std::optional<DisplayStateSnapshot> DisplayCoordinator::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!refreshed_.load()) return std::nullopt;
  return DisplayStateSnapshot{displays_, active_};
}

std::optional<std::pair<std::int32_t, std::int32_t>> DisplayCoordinator::active_display_origin() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  for (const auto& d : displays_) {
    if (d.id == *active_) return std::pair{d.origin_x, d.origin_y};
  }
  return std::nullopt;
}

std::expected<std::optional<DisplayStateSnapshot>, std::string> list_step(DisplayCoordinator& coordinator) {
  if (auto refreshed = coordinator.refresh(); !refreshed) return std::unexpected(refreshed.error());
  return coordinator.snapshot();
}

std::expected<SelectResult, SetActiveError> select_step(DisplayCoordinator& coordinator,
                                                        std::uint32_t display_id) {
  const auto before = coordinator.snapshot();
  const std::optional<std::uint32_t> previous = before ? before->active_display_id : std::nullopt;
  auto snapshot = coordinator.set_active(display_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  return SelectResult{previous, std::move(*snapshot)};
}

std::expected<DisplayStateSnapshot, SetActiveError> activate_step(DisplayCoordinator& coordinator,
                                                                  std::uint32_t display_id) {
  return coordinator.set_active(display_id);
}

std::optional<DisplayStateSnapshot> state_step(const DisplayCoordinator& coordinator) {
  return coordinator.snapshot();
}

std::expected<std::uint32_t, std::string> capture_reply_step(
    async::OneshotReceiver<media::DisplayReply>& reply, std::chrono::milliseconds limit) {
  // The supervisor may take seconds to switch: never on a run-time thread.
  assert(async::may_block_here() && "the capture reply is waited for on a blocking thread");
  async::RecvStatus status = async::RecvStatus::TimedOut;
  auto answer = reply.recv_blocking(limit, &status);
  if (answer) return *answer;
  if (status == async::RecvStatus::TimedOut) return std::unexpected(std::string(kCaptureReplyTimedOut));
  return std::unexpected(std::string(kCaptureReplyClosed));
}

std::shared_ptr<DisplayCoordinator> discover_displays(
    std::shared_ptr<platform::displays::DisplaySystem> system) {
  auto coordinator = std::make_shared<DisplayCoordinator>(std::move(system));
  if (auto refreshed = coordinator->refresh(); !refreshed) {
    logging::log_warn("[displays] initial discovery failed: " + refreshed.error());
  }
  const auto snapshot = coordinator->snapshot();
  const std::size_t count = snapshot ? snapshot->displays.size() : 0;
  // No optional copied out of the snapshot: g++ 12 at -O2 takes an empty
  // one's copy for a read of an uninitialised value (-Wmaybe-uninitialized).
  const std::string active = snapshot ? optional_id(snapshot->active_display_id) : optional_id(std::nullopt);
  logging::log_info(fmt::format("[displays] discovered_count={} active_display_id={}", count, active));
  return coordinator;
}

}  // namespace virelant::media
