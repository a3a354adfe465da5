/*
 * Decides, before a request reaches its handler, whether it may go on and what later code may know
 * about its origin. enforce is the middleware entry: it takes the ingress and configuration from
 * the request extensions, runs evaluate, and either answers with the refusal or stores the
 * resulting context and calls the next handler. evaluate works in a fixed order, since each step
 * uses earlier results: client network, host, authority, scheme, entrance, open surfaces, session.
 * Malformed network data or an unknown authority gives 403, while refusals tied to endpoints,
 * entrances and sessions give a uniform 404.
 */
#include "server/core/request_security.hpp"

#include <algorithm>

#include "server/core/app_state.hpp"
#include "server/http/extract.hpp"

namespace virelant {
namespace {

std::string_view trim_cookie_piece(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Searches only the Cookie header that headers.get returns and yields the first pair with that
// name. The name match is case-sensitive, and "name=" yields an empty string rather than nullopt.
// A header with characters outside tab and visible ASCII counts as having no cookies.
std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name) {
  const auto first = headers.get("cookie");
  if (!first || !http::is_visible_ascii_or_tab(*first)) return std::nullopt;
  std::string_view rest = *first;
  while (true) {
    const auto semi = rest.find(';');
    const auto piece = trim_cookie_piece(rest.substr(0, semi));
    // The strict size comparison makes piece[name.size()] a valid index. Requiring '=' there stops
    // a longer cookie name that merely begins with this one from matching.
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
      return std::string(piece.substr(name.size() + 1));
    }
    // Must come before the advance: npos + 1 wraps to 0, so the last piece would be scanned
    // forever.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

}  // namespace

namespace request_security {
namespace {

using http::Method;
namespace ip = boost::asio::ip;

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A non-empty text without "/".
bool is_segment(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

// `prefix` followed by at least one more character.
bool prefix_and_more(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && starts_with(path, prefix);
}

// `prefix` + one segment + `suffix`.
bool prefix_segment_suffix(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // The length test stops prefix and suffix from sharing a slash.
  // "/api/validator/pending/decision" has 31 characters and passes both text tests, but the
  // 23-character prefix plus "/decision" need 32. Without the test the subtraction below would
  // wrap and "decision" would pass as the segment.
  if (!starts_with(path, prefix) || !ends_with(path, suffix) || path.size() < prefix.size() + suffix.size()) {
    return false;
  }
  return is_segment(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

bool get_or_head(Method m) { return m == Method::Get || m == Method::Head; }

// Accepts exactly four decimal parts of 0 to 255, with no signs, spaces or leading zeros, so one
// address has one spelling.
std::optional<ip::address_v4> parse_ipv4_strict(std::string_view text) {
  ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto piece = text.substr(0, dot);
    // Checking part here, before the store below, keeps the write inside the four-byte array. The
    // three-digit limit keeps value at 999 or less, so it cannot overflow before the range check.
    // A trailing dot fails as an empty piece.
    if (piece.empty() || piece.size() > 3 || part >= 4) return std::nullopt;
    // Refuses "01" but keeps a lone "0".
    if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Catches too few parts: "1.2.3" leaves part at 3.
  if (part != 4) return std::nullopt;
  return ip::address_v4(bytes);
}

// The first header of `name`, unchanged, when it is tab or visible ASCII only.
std::optional<std::string_view> first_visible(const http::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  // Unlike one_header, this neither trims the value nor refuses a repeated header.
  if (!value || !http::is_visible_ascii_or_tab(*value)) return std::nullopt;
  return value;
}

bool contains_ci(const std::vector<std::string>& list, std::string_view value) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return http::iequals(item, value); });
}

const DirectAccessGate& inactive_gate() {
  static const InactiveDirectAccessGate gate;
  return gate;
}

}  // namespace

http::Response forbidden() { return http::Response::text(403, "Forbidden"); }

// Succeeds only when the header occurs exactly once and still has text after trimming. Absent,
// repeated, blank and non-visible values all give nullopt, so callers cannot tell these cases
// apart.
std::optional<std::string> one_header(const http::Headers& headers, std::string_view name) {
  const auto values = headers.get_all(name);
  if (values.size() != 1 || !http::is_visible_ascii_or_tab(values.front())) return std::nullopt;
  const auto trimmed = trim_ws(values.front());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A colon selects the IPv6 branch; anything else must be strict IPv4. Accepts a bare address only,
// so a comma-separated forwarding list fails as a whole.
std::optional<ip::address> parse_ip_literal(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (auto v4 = parse_ipv4_strict(text)) return ip::address(*v4);
    return std::nullopt;
  }
  const bool allowed_chars = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
  if (!allowed_chars) return std::nullopt;  // brackets, zones, ports, spaces
  // An embedded IPv4 part must follow the last colon and obey the same strict rules. "1.2::3"
  // fails because its tail is "3", which is a single part.
  if (text.find('.') != std::string_view::npos) {
    const auto tail = text.substr(text.rfind(':') + 1);
    if (!parse_ipv4_strict(tail)) return std::nullopt;
  }
  boost::system::error_code ec;
  const auto v6 = ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip::address(v6);
}

// Returns the peer itself for direct connections and the forwarded client for proxied ones.
// nullopt means a proxied request had unusable forwarding headers, which evaluate turns into a 403
// instead of falling back to the peer address.
std::optional<NetworkContext> network_context(const SecurityConfig& config, bool via_proxy_ingress,
                                              const ip::address& peer, const http::Headers& headers) {
  // address equality already never matches across families.
  const bool trusted = std::find(config.trusted_proxy_ips.begin(), config.trusted_proxy_ips.end(), peer) !=
                       config.trusted_proxy_ips.end();
  // Forwarding headers of a direct peer are never read, so it cannot choose its own client address
  // or scheme. Arriving through the proxy ingress is enough by itself; otherwise the peer must be
  // a listed proxy.
  if (!via_proxy_ingress && !trusted) return NetworkContext{peer, false, false};
  const auto forwarded_for = one_header(headers, "x-forwarded-for");
  const auto forwarded_proto = one_header(headers, "x-forwarded-proto");
  if (!forwarded_for || !forwarded_proto) return std::nullopt;
  const auto client = parse_ip_literal(*forwarded_for);
  if (!client) return std::nullopt;
  std::string proto = *forwarded_proto;
  std::transform(proto.begin(), proto.end(), proto.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (proto != "https" && proto != "http") return std::nullopt;
  return NetworkContext{*client, proto == "https", true};
}

// Classifies the request by its Host, then checks its Origin; nullopt means either one was
// refused. The order of the host tests matters, because a host that fits several cases takes the
// first: allowed host, active endpoint, inactive enrollment endpoint, staged probe.
std::optional<RequestAuthority> authority(const SecurityConfig& config, const DirectAccessGate& gate,
                                          Method method, std::string_view method_text, std::string_view path,
                                          std::optional<std::string_view> host,
                                          std::optional<std::string_view> origin, bool null_origin_allowed) {
  const bool staged = gate.staged_probe_authorizes(method_text, path, host);
  const bool enrollment_surface =
      validator_enrollment_bootstrap_path(method, path) || validator_enrollment_browser_surface(method, path);

  // This value stands when there is no Host. evaluate lets that happen only for requests that were
  // not forwarded.
  RequestAuthority result = RequestAuthority::AgentHost;
  if (host) {
    if (contains_ci(config.allowed_hosts, *host)) {
      result = RequestAuthority::AgentHost;
    } else if (gate.active_authority_matches_host(*host)) {
      // The inactive enrollment host counts only on enrollment paths; on any other path it falls
      // through to the staged test.
      result = RequestAuthority::ActiveEndpoint;
    } else if (enrollment_surface && gate.inactive_enrollment_authority_matches_host(*host)) {
      result = RequestAuthority::InactiveEnrollmentEndpoint;
    } else if (staged) {
      result = RequestAuthority::StagedProbe;
    } else {
      return std::nullopt;
    }
  }

  // A staged probe skips the origin check even when its host was classified by an earlier case.
  if (!origin || staged) return result;
  // The literal "null" is settled by the flag alone, so putting it in allowed_origins has no
  // effect.
  if (*origin == "null") {
    if (null_origin_allowed) return result;
    return std::nullopt;
  }
  if (contains_ci(config.allowed_origins, *origin) || gate.active_authority_matches_origin(*origin) ||
      (enrollment_surface && gate.inactive_enrollment_authority_matches_origin(*origin))) {
    return result;
  }
  return std::nullopt;
}

// Lists what may be reached without a session token. HEAD counts only in the general page rule at
// the end, so HEAD on "/api/status" is not exempt although GET is. The excluded prefixes there
// match plain text, so "/uploads" is excluded along with "/upload".
bool pre_session_surface(Method method, std::string_view path) {
  if (method == Method::Get) {
    if (path == "/api/status" || path == "/api/pair-status" ||
        starts_with(path, "/api/direct-access/pending/")) {
      return true;
    }
  }
  if (method == Method::Post) {
    if (path == "/api/pair") return true;
    if (starts_with(path, "/api/direct-access/pending/") && ends_with(path, "/redeem")) return true;
  }
  if (get_or_head(method)) {
    return !(starts_with(path, "/api") || starts_with(path, "/ws") || starts_with(path, "/upload") ||
             starts_with(path, "/system"));
  }
  return false;
}

bool websocket_session_auth_surface(Method method, std::string_view path) {
  return method == Method::Get && (path == "/ws" || path == "/ws/audio");
}

// evaluate treats these paths as open only when the request addressed the active endpoint.
bool validator_control_surface(Method method, std::string_view path) {
  if (get_or_head(method) &&
      (path == "/validator" || prefix_and_more(path, "/assets/") || prefix_and_more(path, "/brand/"))) {
    return true;
  }
  if (method == Method::Get &&
      (path == "/api/validator/pending" || path == "/api/validator/lifecycle/pending")) {
    return true;
  }
  if (method == Method::Post) {
    return path == "/api/validator/presence/challenge" || path == "/api/validator/presence/confirm" ||
           path == "/api/validator/lifecycle/approve" ||
           path == "/api/validator/lifecycle/confirm-approval" ||
           prefix_segment_suffix(path, "/api/validator/pending/", "/decision") ||
           prefix_segment_suffix(path, "/api/validator/pending/", "/decision/challenge");
  }
  return false;
}

// These paths become open only with an enrollment cookie that the gate accepts, unlike the
// bootstrap path, which needs none.
bool validator_enrollment_browser_surface(Method method, std::string_view path) {
  if (method == Method::Get && (path == "/api/validator/enrollment" || path == "/validator/enroll"))
    return true;
  if (get_or_head(method) && prefix_and_more(path, "/assets/")) return true;
  return method == Method::Post && path == "/api/validator/enrollment/candidate";
}

// The empty suffix means exactly one segment must follow: "/validator/enroll/abc" matches, while
// "/validator/enroll/" and "/validator/enroll/a/b" do not.
bool validator_enrollment_bootstrap_path(Method method, std::string_view path) {
  return method == Method::Get && prefix_segment_suffix(path, "/validator/enroll/", "");
}

bool entrance_path(Method method, std::string_view path) {
  return method == Method::Get && prefix_segment_suffix(path, "/c/", "");
}

// The part after "/p/" must equal the gate's current probe id in full; when the gate has no id, no
// path matches.
bool probe_path(Method method, std::string_view path, const DirectAccessGate& gate) {
  if (method != Method::Post || !starts_with(path, "/p/")) return false;
  const auto id = gate.probe_id();
  return id && path.substr(3) == *id;
}

std::optional<std::string> enrollment_cookie_id(const http::Headers& headers) {
  return cookie_value(headers, "virelant_validator_enrollment");
}

// The qualified name is needed, since an unqualified call would find this function and recurse.
std::string bearer_token(const http::Headers& headers) { return virelant::bearer_token(headers); }

// Returns the context to attach to the request, or the response to send instead. It does not
// modify the request.
std::expected<RequestSecurityContext, http::Response> evaluate(const SecurityConfig& config,
                                                               RequestIngress ingress,
                                                               const SecurityState& state,
                                                               const http::Request& request) {
  const auto& gate = state.gate ? *state.gate : inactive_gate();
  const auto& headers = request.headers();
  // 1-2
  const std::string_view path = request.path();
  const Method method = request.method();
  const auto& peer = request.peer_address();
  // 3
  const auto network = network_context(config, ingress == RequestIngress::ProxyIngress, peer, headers);
  if (!network) return std::unexpected(forbidden());
  // 4
  std::optional<std::string> host;
  // A forwarded request must carry exactly one usable Host, while a direct one may lack it.
  if (network->forwarded) {
    host = one_header(headers, "host");
    if (!host) return std::unexpected(forbidden());
  } else if (const auto h = first_visible(headers, "host")) {
    host = std::string(*h);
  }
  // 5
  const auto origin = first_visible(headers, "origin");
  // 6
  const auto addressed = authority(config, gate, method, request.method_text(), path,
                                   host ? std::optional<std::string_view>(*host) : std::nullopt, origin,
                                   state.null_origin_allowed);
  if (!addressed) return std::unexpected(forbidden());
  // 7
  std::optional<std::optional<EndpointScheme>> scheme;
  if (*addressed == RequestAuthority::ActiveEndpoint) {
    scheme = gate.active_endpoint_scheme();
  } else if (*addressed == RequestAuthority::InactiveEnrollmentEndpoint) {
    scheme = gate.inactive_enrollment_endpoint_scheme();
  } else if (*addressed == RequestAuthority::StagedProbe && network->forwarded) {
    scheme = gate.staged_probe_endpoint_scheme();
  }
  if (scheme) {
    if (!*scheme) return std::unexpected(entrance_generic_failure());
    const bool needs_https = **scheme == EndpointScheme::Https;
    // Works both ways: an HTTP endpoint reached over HTTPS is refused just like the reverse. For
    // forwarded requests, https comes from x-forwarded-proto.
    if (needs_https != network->https) return std::unexpected(entrance_generic_failure());
  }
  // 8
  EntranceAuthorization entrance;
  // Without the cookie, entrance keeps its default value; the gate alone decides what an entrance
  // cookie grants.
  if (const auto cookie = entrance_cookie_id(headers)) entrance = gate.authorize_entrance(*cookie);
  // 9
  RequestSecurityContext context{ingress,        entrance,           peer,      network->client_address,
                                 network->https, network->forwarded, *addressed};
  // 10
  bool enrollment_browser = false;
  if (validator_enrollment_browser_surface(method, path)) {
    if (const auto cookie = enrollment_cookie_id(headers))
      enrollment_browser = gate.enrollment_browser_authorized(*cookie);
  }
  // 11
  const bool open_surface =
      (*addressed == RequestAuthority::ActiveEndpoint && validator_control_surface(method, path)) ||
      entrance_path(method, path) || probe_path(method, path, gate) ||
      validator_enrollment_bootstrap_path(method, path) || enrollment_browser;
  // 12
  if (*addressed == RequestAuthority::ActiveEndpoint) {
    // The root is refused on the active endpoint even with an authorized entrance, so this test
    // must precede the next one.
    if (path == "/") return std::unexpected(entrance_generic_failure());
    if (!entrance.authorized && !open_surface) return std::unexpected(entrance_generic_failure());
  }
  // An entrance does not help here. What remains is an enrollment browser path whose cookie is
  // absent or not accepted.
  if (*addressed == RequestAuthority::InactiveEnrollmentEndpoint && !open_surface) {
    return std::unexpected(entrance_generic_failure());
  }
  // 13
  if (path == "/viewer" && gate.direct_access_enabled() && !entrance.authorized) {
    return std::unexpected(entrance_generic_failure());
  }
  // 14
  const bool endpoint_authority = *addressed == RequestAuthority::ActiveEndpoint ||
                                  *addressed == RequestAuthority::InactiveEnrollmentEndpoint;
  const bool exempt =
      open_surface || pre_session_surface(method, path) || websocket_session_auth_surface(method, path);
  // An authorized entrance brings the session check to other hosts as well, so holding the cookie
  // does not replace a session. Requests with neither an endpoint authority nor an entrance are
  // not checked for a session here.
  if ((endpoint_authority || entrance.authorized) && !exempt) {
    const auto token = bearer_token(headers);
    // The short circuit keeps an empty token from reaching the validator and treats an unset
    // validator as a failed session.
    const bool valid = !token.empty() && state.validate_session && state.validate_session(token);
    if (!valid) return std::unexpected(entrance_generic_failure());
  }
  return context;
}

// The result borrows from state: gate is a raw pointer and the lambda captures by reference. It
// must not outlive the AppState. A null direct_access is allowed, since evaluate then uses the
// inactive gate.
SecurityState security_state(const AppState& state) {
  SecurityState out;
  out.gate = state.direct_access.get();
  out.validate_session = [&state](std::string_view token) {
    return validate_session(token, state.sessions, state.idle_session_lifetime_secs,
                            state.absolute_session_lifetime_secs);
  };
  out.null_origin_allowed = state.access_mode != AccessMode::Local;
  return out;
}

// The by-value shared_ptr keeps AppState alive in the coroutine frame while evaluate uses the
// borrowed SecurityState. A missing extension ends the request with the error response from the
// lookup, before any decision is made.
boost::asio::awaitable<http::Response> enforce(std::shared_ptr<const AppState> state, http::Request& request,
                                               http::Next next) {
  const auto ingress = http::extension<RequestIngress>(request);
  if (!ingress) co_return std::move(ingress.error());
  const auto config = http::extension<std::shared_ptr<const SecurityConfig>>(request);
  if (!config) co_return std::move(config.error());
  auto decision = evaluate(***config, **ingress, security_state(*state), request);
  if (!decision) co_return std::move(decision.error());
  // 15
  request.extensions().insert(std::move(*decision));
  co_return co_await next(request);
}

}  // namespace request_security

std::optional<std::string> entrance_cookie_id(const http::Headers& headers) {
  return cookie_value(headers, "virelant_entrance");
}

// One empty 404 serves scheme, entrance and session refusals alike, so the response does not
// reveal which check failed. The cache headers keep it from being stored and replayed after access
// is granted.
http::Response entrance_generic_failure() {
  http::Response r = http::Response::text(404, "");
  r.headers.add("cache-control", "no-store");
  r.headers.add("pragma", "no-cache");
  r.headers.add("referrer-policy", "no-referrer");
  return r;
}

}  // namespace virelant
