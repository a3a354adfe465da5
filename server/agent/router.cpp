#include "server/agent/router.hpp"

#include "server/core/app_state.hpp"
#include "server/core/pairing_api.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/device/input_block_api.hpp"
#include "server/device/privacy_screen_api.hpp"
#include "server/device/reboot_routes.hpp"
#include "server/direct_access/routes.hpp"
#include "server/files/downloads/downloads_api.hpp"
#include "server/files/files_api.hpp"
#include "server/files/quick_upload.hpp"
#include "server/http/static_files.hpp"
#include "server/live/displays_api.hpp"
#include "server/live/ws_handler.hpp"
#include "server/media/audio/audio_api.hpp"

namespace virelant::agent {
namespace {

using request_security::RequestIngress;
using request_security::SecurityConfig;

constexpr std::uint64_t kBodyLimitMargin = 52'428'800;

// The page handler, shared by /viewer and /validator.
http::Handler page(std::shared_ptr<const AppState> state) {
  return
      [state](http::Request&) -> boost::asio::awaitable<http::Response> { co_return viewer_handler(*state); };
}

void mount_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  // Registration order is the route table's; routes whose handlers are
  // not built yet are mounted by the areas that build them.
  mount_pairing_routes(router, state);
  device::privacy_screen::mount_privacy_screen_routes(router, state);
  device::input_block::mount_input_block_routes(router, state);
  live::displays::mount_display_routes(router, state);
  live::mount_live_routes(router, state);
  device::reboot::mount_reboot_routes(router, state);
  direct_access::mount_direct_access_routes(router, state);
  // Files API.
  files::mount_files_routes(router, state);
  files::quick_upload::mount_quick_upload_routes(router, state);
  // Download folder.
  downloads::mount_download_routes(router, state);
  audio::mount_audio_routes(router, state);
  audio::mount_audio_socket_route(router, state);
  router.get("/viewer", page(state));
  router.get("/validator", page(state));
}

}  // namespace

std::uint64_t upload_body_limit(std::uint64_t max_file_bytes, std::uint32_t max_files) {
  return max_file_bytes * (static_cast<std::uint64_t>(max_files) + 2) + kBodyLimitMargin;
}

http::Response viewer_handler(const AppState& state) { return web_client_page(state); }

boost::asio::awaitable<http::Response> set_static_cache_headers(http::Request& request, http::Next next) {
  const std::string path(request.path());
  const bool is_get = request.method() == http::Method::Get;
  http::Response response = co_await next(request);
  if (path == "/api/session/status" || path == "/api/pair") {
    response.headers.set("cache-control", "no-store");
  } else if (is_get && path.starts_with("/api/download/")) {
    // A downloaded file keeps its own "no-store": its name may look like a
    // static asset's, but its bytes change with the download folder.
  } else if (is_get) {
    const bool html = path == "/" || (path.size() >= 5 && path.compare(path.size() - 5, 5, ".html") == 0);
    if (html) {
      response.headers.set("cache-control", "no-cache, no-store, must-revalidate");
    } else if (path.substr(path.rfind('/') + 1).find('.') != std::string::npos) {
      response.headers.set("cache-control", "public, max-age=31536000, immutable");
    }
  }
  co_return response;
}

std::shared_ptr<const http::Router> build_router_for_ingress(std::shared_ptr<AppState> state,
                                                             SecurityConfig security,
                                                             std::filesystem::path web_dir,
                                                             std::uint64_t upload_limit,
                                                             RequestIngress ingress) {
  auto router = std::make_shared<http::Router>();
  mount_routes(*router, state);
  router->fallback(http::static_files(std::move(web_dir)));

  auto shared_security = std::make_shared<const SecurityConfig>(std::move(security));
  // Both listeners' routers count against the same limiter.
  if (!state->pre_auth_limiter) state->pre_auth_limiter = std::make_shared<rate_limit::PreAuthLimiter>();
  // 1. Request extensions.
  router->layer([ingress, shared_security, limiter = state->pre_auth_limiter](
                    http::Request& req, http::Next next) -> boost::asio::awaitable<http::Response> {
    req.extensions().insert(ingress);
    req.extensions().insert(shared_security);
    req.extensions().insert(limiter);
    co_return co_await next(req);
  });
  // 2. Request security.
  router->layer([state](http::Request& req, http::Next next) -> boost::asio::awaitable<http::Response> {
    co_return co_await request_security::enforce(state, req, next);
  });
  // 3. The pre-authentication rate limit.
  router->layer(pre_auth_rate_limit);
  // 4. Cache headers.
  router->layer(set_static_cache_headers);
  // 5. The body limits; a route's own limit, or the upload limit for an
  // upload route, replaces the default at dispatch.
  router->layer(
      [upload_limit](http::Request& req, http::Next next) -> boost::asio::awaitable<http::Response> {
        req.set_body_limit(kDefaultBodyLimit);
        req.set_upload_body_limit(upload_limit);
        co_return co_await next(req);
      });
  return router;
}

}  // namespace virelant::agent
