#pragma once
// The control panel's files, bundled at build time and compiled into the
// program: the window serves them under its own scheme. Paths are relative
// to the panel's root ("index.html", "app.js"), with no leading slash.
#include <span>
#include <string_view>

namespace virelant::desktop_panel {

struct EmbeddedAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view bytes;
};

std::span<const EmbeddedAsset> embedded_panel_assets();

}  // namespace virelant::desktop_panel
