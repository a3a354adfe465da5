#pragma once
// The `/ws` route: upgrade, the session authentication of the first client
// message (session::read_websocket_session_auth), registration and the
// hand-over to the socket session.
#include <chrono>
#include <memory>

#include "server/device/rate_limit.hpp"
#include "server/http/router.hpp"
#include "server/session/websocket_auth.hpp"

namespace virelant::live {

// The per-connection input limits, read from the environment at the upgrade.
using RateLimitConfig = device::input::rate::RateLimits;
inline RateLimitConfig rate_limit_config_from_env() { return RateLimitConfig::from_env(); }

struct LiveRouteOptions {
  std::chrono::steady_clock::duration auth_deadline = session::kAuthDeadline;
};

// Mounts GET /ws.
void mount_live_routes(http::Router& router, const std::shared_ptr<AppState>& state,
                       LiveRouteOptions options = {});

}  // namespace virelant::live
