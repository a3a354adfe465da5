#pragma once
// Request security: the second layer of every listener's stack. From the
// listener, the peer, the forwarding headers, host and origin, the Direct
// Access state and, where needed, the session token it decides whether a
// request may go on. A refused request is answered here (403 "Forbidden", or
// the uniform Direct Access 404); an admitted one carries a
// RequestSecurityContext for the layers and handlers behind.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/core/direct_access_gate.hpp"
#include "server/http/router.hpp"

namespace virelant {

struct AppState;

namespace request_security {

// The listener a request came through.
enum class RequestIngress { MainListener, ProxyIngress };

// Built once at start, read-only afterwards, shared by every request.
struct SecurityConfig {
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_hosts;  // host and port, no scheme
  std::vector<boost::asio::ip::address> trusted_proxy_ips;
};

// The client as request security believes it.
struct NetworkContext {
  boost::asio::ip::address client_address;
  bool https = false;      // the client reached the proxy over https
  bool forwarded = false;  // address and protocol came from forwarding headers

  bool operator==(const NetworkContext&) const = default;
};

enum class RequestAuthority { AgentHost, ActiveEndpoint, StagedProbe, InactiveEnrollmentEndpoint };

struct RequestSecurityContext {
  RequestIngress ingress = RequestIngress::MainListener;
  EntranceAuthorization entrance;
  boost::asio::ip::address peer_address;
  boost::asio::ip::address client_address;
  bool https = false;
  bool forwarded = false;
  RequestAuthority authority = RequestAuthority::AgentHost;
};

// What enforce reads besides the request, gathered so that it can be
// exercised without an AppState.
struct SecurityState {
  const DirectAccessGate* gate = nullptr;  // null reads as "not active"
  std::function<bool(std::string_view token)> validate_session;
  // Origin "null" (sent by sandboxed frames) is let through only where a
  // session token must still be proven, i.e. not in Local mode.
  bool null_origin_allowed = false;
};

// 403 with the plain text "Forbidden".
http::Response forbidden();

// The header's trimmed value when it appears exactly once, is tab or visible
// ASCII only, and is not blank.
std::optional<std::string> one_header(const http::Headers& headers, std::string_view name);

// An exact IPv4 (dotted decimal, no leading zeros) or IPv6 literal: no
// brackets, port or zone.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text);

std::optional<NetworkContext> network_context(const SecurityConfig& config, bool via_proxy_ingress,
                                              const boost::asio::ip::address& peer,
                                              const http::Headers& headers);

// The authority addressed, or none for a refusal.
std::optional<RequestAuthority> authority(const SecurityConfig& config, const DirectAccessGate& gate,
                                          http::Method method, std::string_view method_text,
                                          std::string_view path, std::optional<std::string_view> host,
                                          std::optional<std::string_view> origin, bool null_origin_allowed);

bool pre_session_surface(http::Method method, std::string_view path);
bool websocket_session_auth_surface(http::Method method, std::string_view path);
bool validator_control_surface(http::Method method, std::string_view path);
bool validator_enrollment_browser_surface(http::Method method, std::string_view path);
bool validator_enrollment_bootstrap_path(http::Method method, std::string_view path);
bool entrance_path(http::Method method, std::string_view path);
bool probe_path(http::Method method, std::string_view path, const DirectAccessGate& gate);

// The value of the `virelant_validator_enrollment` cookie.
std::optional<std::string> enrollment_cookie_id(const http::Headers& headers);

// The token of the first `authorization` header ("Bearer " + token), or "".
std::string bearer_token(const http::Headers& headers);

// Steps 1-14 of the decision: the context to attach, or the refusal.
std::expected<RequestSecurityContext, http::Response> evaluate(const SecurityConfig& config,
                                                               RequestIngress ingress,
                                                               const SecurityState& state,
                                                               const http::Request& request);

// The middleware. Reads the listener's RequestIngress and the shared
// SecurityConfig from the request's extensions (500 when missing), decides,
// and on admission attaches the RequestSecurityContext and calls `next`.
boost::asio::awaitable<http::Response> enforce(std::shared_ptr<const AppState> state, http::Request& request,
                                               http::Next next);

// The SecurityState of an AppState.
SecurityState security_state(const AppState& state);

}  // namespace request_security

// The `virelant_entrance` cookie of the first `cookie` header.
std::optional<std::string> entrance_cookie_id(const http::Headers& headers);

// The uniform Direct Access failure: 404, empty body, "no-store",
// "no-cache", "no-referrer".
http::Response entrance_generic_failure();

}  // namespace virelant
