#pragma once
// The web portal's pages, opened in the owner's browser: a page URL on the
// portal origin of this build, handed to xdg-open. Short calls that run on
// the main thread.
#include <expected>
#include <string>
#include <string_view>

#include "apps/desktop/shell/command_dispatcher.hpp"

namespace virelant::desktop_shell::portal {

enum class PortalPage { Computers = 0, Download = 1, WhatsNew = 2 };

// The reference resolved against the origin: "dashboard", "/download", "/whats-new".
std::string_view page_reference(PortalPage page);

// The page's URL on `origin`, or the user-facing error.
std::expected<std::string, std::string> page_url(std::string_view origin, PortalPage page);

// The origin this build was given.
std::string_view configured_portal_origin();

// Starts xdg-open with the page's URL and does not wait for it.
std::expected<void, std::string> open(PortalPage page);

}  // namespace virelant::desktop_shell::portal

namespace virelant::desktop_shell {

void add_portal_commands(CommandDispatcher& dispatcher);

}  // namespace virelant::desktop_shell
