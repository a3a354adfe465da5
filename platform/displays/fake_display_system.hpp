/*
 * Implements the DisplaySystem interface from values set by hand, without a display server; until
 * a setter runs, the list query succeeds with no ids and the main id is 0.
 */
#pragma once
// A deterministic display list for tests.
#include <mutex>

#include "platform/displays/display_system.hpp"

namespace virelant::platform::displays {

class FakeDisplaySystem final : public DisplaySystem {
 public:
  struct Entry {
    std::uint32_t id = 0;
    DisplayBounds bounds;
    // Separate from bounds, so an entry can have more pixels than points, such as 2880 pixels
    // across a width of 1440.
    std::uint32_t pixels_wide = 0;
    std::uint32_t pixels_high = 0;
    bool builtin = false;
  };

  void set_displays(std::vector<Entry> displays);
  void set_main_display(std::uint32_t id);
  // A non-zero status makes the list query fail.
  void set_list_status(std::int32_t status);

  std::expected<std::vector<std::uint32_t>, std::int32_t> active_display_list(
      std::uint32_t max_displays) override;
  std::uint32_t main_display_id() override;
  DisplayBounds display_bounds(std::uint32_t id) override;
  std::uint32_t pixels_wide(std::uint32_t id) override;
  std::uint32_t pixels_high(std::uint32_t id) override;
  bool is_builtin(std::uint32_t id) override;

 private:
  const Entry* find(std::uint32_t id) const;
  mutable std::mutex mutex_;
  // Ids are listed in this order, so max_displays cuts from the end.
  std::vector<Entry> displays_;
  std::uint32_t main_ = 0;
  std::int32_t status_ = 0;
};

}  // namespace virelant::platform::displays
