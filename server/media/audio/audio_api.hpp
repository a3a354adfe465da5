#pragma once
// The audio routes: GET /api/audio/status, POST /api/audio/start and
// /api/audio/stop (Admin only), and the /ws/audio upgrade.
#include <memory>

#include "server/http/router.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::audio {

void mount_audio_routes(http::Router& router, const std::shared_ptr<AppState>& state);
void mount_audio_socket_route(http::Router& router, const std::shared_ptr<AppState>& state);

}  // namespace virelant::audio
