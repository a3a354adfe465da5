#pragma once
// The Direct Access routes of the agent's route table.
#include <memory>

#include "server/http/router.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::direct_access {

inline constexpr std::uint64_t kProbeBodyLimit = 512;

// POST /p/:probe_id (512-byte body limit), the entrance and pending
// connection routes and the Trusted Validator's routes. Nothing is mounted
// while the state holds no Direct Access services.
void mount_direct_access_routes(http::Router& router, const std::shared_ptr<AppState>& state);

}  // namespace virelant::direct_access
