#pragma once
// The page's side of the command bridge, without the web view: what the
// window serves under virelant://app/, which navigations leave the window,
// the script that gives the page window.virelant.invoke(name, args), and how
// one call from the page becomes a dispatch and its JSON reply.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/panel/embedded_assets.hpp"
#include "apps/desktop/shell/command_dispatcher.hpp"

namespace virelant::desktop_shell {

using desktop_panel::EmbeddedAsset;

inline constexpr std::string_view kPanelScheme = "virelant";
inline constexpr std::string_view kPanelOrigin = "virelant://app/";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kAppVersionCommand = "plugin:app|version";
inline constexpr std::string_view kAppVersion = "0.1.0";
// The script message handler the page posts to.
inline constexpr std::string_view kMessageHandler = "virelant";

// The asset for a virelant:// URI: only the host "app"; the folder and a
// missing path give index.html; a query or fragment is ignored.
std::optional<EmbeddedAsset> panel_asset(std::string_view uri, std::span<const EmbeddedAsset> assets);

// An http or https address: a clicked link to it opens in the user's browser.
bool is_web_link(std::string_view uri);
// The panel's own pages, the only ones the window shows.
bool is_panel_page(std::string_view uri);

// Defines window.virelant.invoke at document start.
std::string_view invoke_script();

// One call from the page: the JSON text {"name":…,"args":…}. `reply` gets
// exactly one JSON text, {"ok":value} or {"err":value}, possibly later and on
// another thread. Names of the test commands never reach the dispatcher.
void handle_page_call(CommandDispatcher& dispatcher, std::string_view message,
                      std::function<void(std::string reply)> reply);

}  // namespace virelant::desktop_shell
