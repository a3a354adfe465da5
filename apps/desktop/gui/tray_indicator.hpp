#pragma once
// The tray icon (Ayatana AppIndicator) drawing the tray model's four items.
// Built and used on the main thread; the model's changes reach it there.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/shell/tray_model.hpp"

namespace virelant::desktop_shell {

class TrayIndicator {
 public:
  virtual ~TrayIndicator() = default;
};

// `post_main` runs a function on the main thread; `on_item` gets the id of a
// clicked item. Fails with the setup's error text (no icon).
std::expected<std::unique_ptr<TrayIndicator>, std::string> make_tray_indicator(
    TrayModel& model, const std::filesystem::path& icon, std::function<void(std::function<void()>)> post_main,
    std::function<void(std::string_view id)> on_item);

}  // namespace virelant::desktop_shell
