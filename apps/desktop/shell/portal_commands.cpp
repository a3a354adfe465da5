/*
 * Turns a portal page into a URL on the configured origin and starts the browser on it. The origin
 * is validated first, the page's reference is resolved against it, and the result is compared with
 * the origin before it leaves page_url. Each command binds one page to this path and answers null
 * or the error text.
 */
#include "apps/desktop/shell/portal_commands.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "apps/desktop/account/account_client.hpp"
#include "platform/system_programs/detached_start.hpp"

#ifndef VIRELANT_PORTAL_ORIGIN
#define VIRELANT_PORTAL_ORIGIN ""
#endif

namespace virelant::desktop_shell::portal {

std::string_view page_reference(PortalPage page) {
  switch (page) {
    case PortalPage::Computers:
      return "dashboard";
    case PortalPage::Download:
      return "/download";
    case PortalPage::WhatsNew:
      break;
  }
  // WhatsNew shares this return with values outside the enum. With no default case, a compiler can
  // warn when a new page is not handled.
  return "/whats-new";
}

std::expected<std::string, std::string> page_url(std::string_view origin, PortalPage page) {
  const auto base = desktop_login::validate_api_origin(origin, false);
  if (!base) return std::unexpected("Portal origin is not configured");
  // The parsed reference only views its text, which is sound because page_reference returns string
  // literals.
  const auto ref = boost::urls::parse_relative_ref(page_reference(page));
  boost::urls::url resolved;
  if (!ref || !boost::urls::resolve(*base, *ref, resolved))
    return std::unexpected("Invalid Portal destination");
  // No page may lead away from the portal.
  if (resolved.scheme() != base->scheme() || resolved.encoded_host() != base->encoded_host() ||
      resolved.port() != base->port()) {
    // A reference such as "//other.example/x" would keep the scheme but change the host, and would
    // end here.
    return std::unexpected("Invalid Portal destination");
  }
  return std::string(resolved.buffer());
}

std::string_view configured_portal_origin() { return VIRELANT_PORTAL_ORIGIN; }

std::expected<void, std::string> open(PortalPage page) {
  auto url = page_url(configured_portal_origin(), page);
  if (!url) return std::unexpected(std::move(url.error()));
  // A process of its own, adopted by init: nothing is left to reap here.
  if (!platform::system_programs::start_detached("xdg-open", {*url})) {
    // Reports only that the program could not be started. What xdg-open does afterwards is not
    // seen here.
    return std::unexpected("Could not open Portal");
  }
  return {};
}

}  // namespace virelant::desktop_shell::portal

namespace virelant::desktop_shell {

void add_portal_commands(CommandDispatcher& dispatcher) {
  const std::pair<const char*, desktop_shell::portal::PortalPage> commands[] = {
      {"open_portal_computers", desktop_shell::portal::PortalPage::Computers},
      {"open_portal_download", desktop_shell::portal::PortalPage::Download},
      {"open_portal_whats_new", desktop_shell::portal::PortalPage::WhatsNew},
  };
  for (const auto& [name, page] : commands) {
    Command command{.name = name, .thread = Thread::Main};
    // `page` is captured by value because the table is a local that ends with this function, while
    // the command lives on.
    command.main_body = [page](const nlohmann::json&) -> CommandResult {
      if (auto opened = desktop_shell::portal::open(page); !opened)
        return std::unexpected(Value(opened.error()));
      return Value(nullptr);
    };
    dispatcher.add(std::move(command));
  }
}

}  // namespace virelant::desktop_shell
