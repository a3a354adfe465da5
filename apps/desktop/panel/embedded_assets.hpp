#pragma once
// The control panel's built files, compiled into the desktop program.
#include <span>
#include <string_view>

namespace virelant::desktop_shell {

struct EmbeddedAsset {
  std::string_view path;  // relative to the panel's folder, e.g. "index.html"
  std::string_view content_type;
  std::string_view bytes;
};

std::span<const EmbeddedAsset> embedded_panel_assets();

}  // namespace virelant::desktop_shell
