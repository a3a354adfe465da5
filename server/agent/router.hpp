#pragma once
// The agent's router for one listener: the routes, the static files of the
// web client behind them, and the middleware stack around both (outermost
// first): request extensions, request security, the pre-authentication rate
// limit, cache headers, the body limits; then a route's own limit and its
// handler, or the static files.
//
// Body limits: a route without a limit of its own reads at most
// kDefaultBodyLimit, so that no request, authenticated or not, can make the
// agent buffer more than that; only upload routes (RouteOptions::upload)
// take the large upload limit computed from the upload settings.
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/core/request_security.hpp"
#include "server/http/router.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::agent {

inline constexpr std::uint64_t kDefaultBodyLimit = 64 * 1024;

// The upload routes' limit: largest upload file × (most files + 2) + 50 MiB.
std::uint64_t upload_body_limit(std::uint64_t max_file_bytes, std::uint32_t max_files);

// Builds the router of one listener. Never fails.
std::shared_ptr<const http::Router> build_router_for_ingress(std::shared_ptr<AppState> state,
                                                             request_security::SecurityConfig security,
                                                             std::filesystem::path web_dir,
                                                             std::uint64_t upload_body_limit,
                                                             request_security::RequestIngress ingress);

// GET /viewer and /validator: the cached page with exactly its three headers.
http::Response viewer_handler(const AppState& state);

// The cache policy applied to every answer of the inner layers.
boost::asio::awaitable<http::Response> set_static_cache_headers(http::Request& request, http::Next next);

}  // namespace virelant::agent
