/*
 * Checks page_url from a table of origins and pages, covering both the URLs it builds and the
 * origins it refuses.
 */
#include "apps/desktop/shell/portal_commands.hpp"

#include <gtest/gtest.h>

namespace virelant::desktop_shell::portal {
namespace {

TEST(PortalPageUrl, ResolvesEachPageUnderABareHttpsOriginOnly) {
  constexpr std::string_view kOrigin = "https://portal.example.com:8443/";
  struct Case {
    std::string_view origin;
    PortalPage page;
    std::expected<std::string, std::string> expected;
  };
  // This is the origin check's text. A refusal at the later destination check reads differently
  // and would fail the case.
  const auto refused = std::unexpected(std::string("Portal origin is not configured"));
  // The port must survive resolving, and a missing final slash must make no difference. An origin
  // with a path, a query, a fragment, user information or plain http is refused, even on loopback.
  const Case cases[] = {
      {kOrigin, PortalPage::Computers, "https://portal.example.com:8443/dashboard"},
      {kOrigin, PortalPage::Download, "https://portal.example.com:8443/download"},
      {kOrigin, PortalPage::WhatsNew, "https://portal.example.com:8443/whats-new"},
      {"https://portal.example.com", PortalPage::Computers, "https://portal.example.com/dashboard"},
      {"https://portal.example.com/app/", PortalPage::Computers, refused},
      {"https://portal.example.com/app", PortalPage::Download, refused},
      {"http://portal.example.com/", PortalPage::Download, refused},
      {"http://127.0.0.1:19827/", PortalPage::WhatsNew, refused},
      {"https://portal.example.com/?from=desktop", PortalPage::WhatsNew, refused},
      {"https://portal.example.com/#top", PortalPage::WhatsNew, refused},
      {"https://owner:pw@portal.example.com/", PortalPage::Computers, refused},
      {"", PortalPage::Computers, refused},
  };
  for (const auto& c : cases) {
    // Comparing the whole expected also fails when a value stands where an error was due.
    EXPECT_EQ(page_url(c.origin, c.page), c.expected) << c.origin << " " << page_reference(c.page);
  }
}

}  // namespace
}  // namespace virelant::desktop_shell::portal
