#pragma once
// POST /system/reboot (an Admin restarts the Target) and
// POST /api/reboot/reconnect/redeem (automatic reconnect, switched off).
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/http/headers.hpp"
#include "server/http/response.hpp"

namespace virelant {
struct AppState;
namespace http {
class Router;
}
namespace request_security {
struct RequestSecurityContext;
}
}  // namespace virelant

namespace virelant::device::reboot {

struct SystemRebootRequest {
  bool reconnect = false;
  // An object with at most `reconnect`, or an array of at most one boolean;
  // an empty body means false.
  static std::expected<SystemRebootRequest, std::string> parse(std::string_view body);
};

struct ReconnectRedeemRequest {
  std::string operation_id;
  std::string target_id;
  std::string ticket;
  // The object with exactly these keys, or an array of the three texts.
  static std::expected<ReconnectRedeemRequest, std::string> from_json(const nlohmann::json& j);
};

inline constexpr std::uint64_t kRedeemBodyLimit = 4096;

// {"code","error"} with the status.
http::Response reboot_error_response(std::uint16_t status, std::string_view code, std::string_view message);
// 403 "F08_DEFERRED", "no-store".
http::Response f08_deferred_response();

boost::asio::awaitable<http::Response> system_reboot_handler(std::shared_ptr<AppState> state,
                                                             const http::Headers& headers, std::string body);

http::Response reconnect_redeem_handler(const AppState& state,
                                        const request_security::RequestSecurityContext& security,
                                        const http::Headers& headers, const ReconnectRedeemRequest& request);

void mount_reboot_routes(http::Router& router, const std::shared_ptr<AppState>& state);

}  // namespace virelant::device::reboot
