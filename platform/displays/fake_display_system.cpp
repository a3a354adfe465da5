/*
 * Plays back what the setters stored. Displays, main id and list status are independent of each
 * other, and no setter checks one against another. Each public method holds the mutex for its
 * whole body, so a test may change values while another thread queries.
 */
#include "platform/displays/fake_display_system.hpp"

#include <algorithm>

namespace virelant::platform::displays {

void FakeDisplaySystem::set_displays(std::vector<Entry> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}
void FakeDisplaySystem::set_main_display(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  main_ = id;
}
void FakeDisplaySystem::set_list_status(std::int32_t status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

std::expected<std::vector<std::uint32_t>, std::int32_t> FakeDisplaySystem::active_display_list(
    std::uint32_t max_displays) {
  std::lock_guard lock(mutex_);
  // Only the list query looks at the status; the main id and the per-display queries keep
  // answering from stored values during a simulated failure.
  if (status_ != 0) return std::unexpected(status_);
  std::vector<std::uint32_t> ids;
  for (const auto& d : displays_) {
    if (ids.size() >= max_displays) break;
    ids.push_back(d.id);
  }
  return ids;
}

std::uint32_t FakeDisplaySystem::main_display_id() {
  std::lock_guard lock(mutex_);
  return main_;
}

// Needs mutex_ held by the caller for as long as the result is used: it points into displays_,
// which set_displays replaces. With duplicate ids the first entry wins.
const FakeDisplaySystem::Entry* FakeDisplaySystem::find(std::uint32_t id) const {
  const auto it =
      std::find_if(displays_.begin(), displays_.end(), [&](const Entry& e) { return e.id == id; });
  return it == displays_.end() ? nullptr : &*it;
}

DisplayBounds FakeDisplaySystem::display_bounds(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  const Entry* e = find(id);
  return e ? e->bounds : DisplayBounds{};
}
std::uint32_t FakeDisplaySystem::pixels_wide(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  const Entry* e = find(id);
  return e ? e->pixels_wide : 0;
}
std::uint32_t FakeDisplaySystem::pixels_high(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  const Entry* e = find(id);
  return e ? e->pixels_high : 0;
}
bool FakeDisplaySystem::is_builtin(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  const Entry* e = find(id);
  return e && e->builtin;
}

}  // namespace virelant::platform::displays
