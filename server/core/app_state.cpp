/*
 * Gives each access mode its display label and answers page requests from the copy held in the
 * shared state, without reading a file per request.
 */
#include "server/core/app_state.hpp"

namespace virelant {

std::string_view access_mode_label(AccessMode mode) {
  switch (mode) {
    case AccessMode::Local:
      return "This computer only";
    case AccessMode::Tailscale:
      return "My devices via Tailscale";
    case AccessMode::SameNetwork:
      return "Same Network";
  }
  // Reached only by a value outside the enum.
  return "This computer only";
}

http::Response web_client_page(const AppState& state) {
  http::Response r;
  r.status = 200;
  r.headers.add("content-type", "text/html; charset=utf-8");
  r.headers.add("cache-control", "no-cache, no-store, must-revalidate");
  r.headers.add("referrer-policy", "no-referrer");
  r.body = state.cached_page;
  return r;
}

}  // namespace virelant
