// A stand-in page until the panel's bundle is built here.
#include "apps/desktop/panel/embedded_assets.hpp"

namespace virelant::desktop_shell {

std::span<const EmbeddedAsset> embedded_panel_assets() {
  static constexpr EmbeddedAsset kAssets[] = {
      {"index.html", "text/html; charset=utf-8",
       "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Virelant</title></head>"
       "<body><main id=\"gate\">Virelant</main></body></html>\n"},
  };
  return kAssets;
}

}  // namespace virelant::desktop_shell
