#pragma once
// GET /api/privacy-screen, POST /api/privacy-screen/enable and /disable, and
// the SIGUSR2 toggle with which the Target's owner switches Privacy Screen
// locally. Any authenticated session reads it; the Admin or the Controller
// switches it, and only a Viewer with a live /ws connection may enable it.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/http/headers.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::device::privacy_screen {

enum class PrivacyScreenCommand { Enable, Disable };

boost::asio::awaitable<http::Response> privacy_screen_status_handler(std::shared_ptr<AppState> state,
                                                                     const http::Headers& headers);
boost::asio::awaitable<http::Response> privacy_screen_command_handler(std::shared_ptr<AppState> state,
                                                                      const http::Headers& headers,
                                                                      PrivacyScreenCommand command);

// The three routes (1,024-byte body limit on the POSTs).
void mount_privacy_screen_routes(http::Router& router, const std::shared_ptr<AppState>& state);

// The SIGUSR2 task, for the agent's life: each signal taken toggles
// Privacy Screen; those taken while a toggle runs count as one after it.
boost::asio::awaitable<void> privacy_screen_signal_task(std::shared_ptr<AppState> state);

}  // namespace virelant::device::privacy_screen
