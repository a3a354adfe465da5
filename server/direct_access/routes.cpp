#include "server/direct_access/routes.hpp"

#include "server/core/app_state.hpp"
#include "server/core/request_security.hpp"
#include "server/direct_access/services.hpp"
#include "server/http/extract.hpp"

namespace virelant::direct_access {

void mount_direct_access_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  const auto services = services_of(*state);
  if (!services) return;
  router.post(
      "/p/:probe_id",
      [probe = services->probe](http::Request& req) -> boost::asio::awaitable<http::Response> {
        const auto context = http::extension<request_security::RequestSecurityContext>(req);
        if (!context) co_return std::move(context.error());
        const auto id = http::path_param(req, "probe_id");
        if (!id) co_return std::move(id.error());
        const std::string probe_id(*id);
        auto body = co_await http::raw_body(req);
        if (!body) co_return std::move(body.error());
        co_return probe_handler(*probe, **context, probe_id, *body);
      },
      http::RouteOptions{kProbeBodyLimit});
}

}  // namespace virelant::direct_access
