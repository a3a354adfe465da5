#include "server/core/request_security.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace virelant::request_security {
namespace {

using http::Headers;
using http::Method;
namespace ip = boost::asio::ip;

// A Direct Access state with one active endpoint, one verified but inactive
// endpoint, a staged probe and an enrollment ceremony, each switchable.
struct FakeGate final : DirectAccessGate {
  // The endpoint matchers below do not look at this flag, so a request for the active host is
  // still recognised as such while it is false. Only direct_access_enabled reports it, which is
  // what the viewer page rows switch.
  bool enabled = false;
  // Held without a port, and the matcher compares the whole string: da.example.com matches in any
  // case, da.example.com:443 does not.
  std::string active_host = "da.example.com";
  // Empty stands for an endpoint whose scheme is not known. The table expects the uniform 404
  // then, even when the proxy reports https.
  std::optional<EndpointScheme> active_scheme = EndpointScheme::Https;
  std::string inactive_host = "enroll.example.com";
  std::optional<EndpointScheme> inactive_scheme = EndpointScheme::Https;
  std::string staged_host = "staged.example.com";
  std::optional<EndpointScheme> staged_scheme = EndpointScheme::Https;
  // The id that makes /p/probe1 an open path on the active endpoint. Resetting it turns the same
  // POST from admitted into a uniform 404.
  std::optional<std::string> probe = "probe1";

  bool direct_access_enabled() const override { return enabled; }
  // One cookie value, compared exactly, is a live entrance. Every other value gets a
  // value-initialised authorization, so a row without "live" runs as a visitor with no entrance.
  EntranceAuthorization authorize_entrance(std::string_view cookie) const override {
    if (cookie != "live") return {};
    return {true, EntranceBinding{}};
  }
  // Method, path and host must all agree. The host is tested for presence before it is read, so a
  // request without one is refused here. The path differs from the one built from probe, which
  // keeps the staged probe and the probe on the active endpoint apart in the rows.
  bool staged_probe_authorizes(std::string_view method, std::string_view path,
                               std::optional<std::string_view> host) const override {
    return method == "POST" && path == "/p/staged9" && host && http::iequals(*host, staged_host);
  }
  bool active_authority_matches_host(std::string_view h) const override {
    return http::iequals(h, active_host);
  }
  bool active_authority_matches_origin(std::string_view o) const override {
    return http::iequals(o, "https://" + active_host);
  }
  bool inactive_enrollment_authority_matches_host(std::string_view h) const override {
    return http::iequals(h, inactive_host);
  }
  bool inactive_enrollment_authority_matches_origin(std::string_view o) const override {
    return http::iequals(o, "https://" + inactive_host);
  }
  std::optional<EndpointScheme> active_endpoint_scheme() const override { return active_scheme; }
  std::optional<EndpointScheme> inactive_enrollment_endpoint_scheme() const override {
    return inactive_scheme;
  }
  std::optional<EndpointScheme> staged_probe_endpoint_scheme() const override { return staged_scheme; }
  // A separate credential from the entrance cookie: "live" opens nothing here, and "browser" opens
  // nothing in authorize_entrance.
  bool enrollment_browser_authorized(std::string_view cookie) const override { return cookie == "browser"; }
  std::optional<std::string> probe_id() const override { return probe; }
};

SecurityConfig config() {
  SecurityConfig c;
  c.allowed_hosts = {"localhost:19826", "127.0.0.1:19826"};
  c.allowed_origins = {"http://localhost:19826", "http://127.0.0.1:19826"};
  c.trusted_proxy_ips = {ip::make_address("10.0.0.5")};
  return c;
}

// Two kinds of refusal that a row must tell apart: Forbidden is the 403 with a text body,
// Uniform404 the empty Direct Access answer. A change that swaps one for the other fails the row
// even though the request is still refused.
enum class Outcome { Admit, Forbidden, Uniform404 };

// One request and the decision expected for it. The rows use designated initialisers, which C++
// requires in declaration order, so moving a member can stop the tables from compiling. Members a
// row leaves out keep the defaults given here.
struct Case {
  std::string name;
  RequestIngress ingress = RequestIngress::MainListener;
  std::string peer = "127.0.0.1";
  Method method = Method::Get;
  std::string path = "/api/status";
  Headers headers;
  Outcome outcome = Outcome::Admit;
  // Compared only when the outcome is Admit; a refusal carries no context to hold it against.
  RequestAuthority authority = RequestAuthority::AgentHost;
  // Runs on the row's own gate before evaluate, so what it switches cannot reach the next row.
  // Empty means the gate keeps its defaults.
  std::function<void(FakeGate&)> setup = {};
  // False corresponds to Local mode, where an origin of "null" is refused.
  bool null_origin_allowed = false;
  // Left empty, it turns off the client, https and forwarded checks together, so a row that means
  // to test https has to name a client as well.
  std::string client = "";  // expected client address, when checked
  bool https = false;
};

// Headers of a request that came through the Direct Access proxy.
Headers via_proxy(std::string host, std::string proto = "https", std::vector<Headers::Field> more = {}) {
  Headers h{
      {"Host", std::move(host)}, {"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", std::move(proto)}};
  // Extra fields are appended beside the first three and do not replace them. The rows that send
  // Host or X-Forwarded-Proto twice depend on this.
  for (auto& f : more) h.add(f.first, f.second);
  return h;
}

void run(const Case& c) {
  FakeGate gate;
  if (c.setup) c.setup(gate);
  SecurityState state;
  // SecurityState keeps a bare pointer, so the gate has to outlive the evaluate call; both live in
  // this function's frame.
  state.gate = &gate;
  // Only the exact token "good" is a session. A header that bearer_token rejects yields an empty
  // string, which fails here as well.
  state.validate_session = [](std::string_view token) { return token == "good"; };
  state.null_origin_allowed = c.null_origin_allowed;
  // The row is const, so its headers are copied first and the copy is moved into the request.
  Headers headers = c.headers;
  auto request = http::Request::make(c.method, c.path, std::move(headers), {}, ip::make_address(c.peer));
  const auto got = evaluate(config(), c.ingress, state, request);
  switch (c.outcome) {
    case Outcome::Admit:
      // ASSERT returns from run alone, so a failed row does not stop the loop over the others, and
      // the lines below never read a context that is not there. The message, with its call to
      // error(), is evaluated only on failure, when a refusal is present.
      ASSERT_TRUE(got.has_value()) << c.name << ": refused with " << got.error().status;
      EXPECT_EQ(got->authority, c.authority) << c.name;
      EXPECT_EQ(got->peer_address, ip::make_address(c.peer)) << c.name;
      if (!c.client.empty()) {
        EXPECT_EQ(got->client_address, ip::make_address(c.client)) << c.name;
        EXPECT_EQ(got->https, c.https) << c.name;
        EXPECT_EQ(got->forwarded, c.client != c.peer) << c.name;
      }
      break;
    case Outcome::Forbidden:
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().status, 403) << c.name;
      EXPECT_EQ(got.error().body_text(), "Forbidden") << c.name;
      break;
    case Outcome::Uniform404:
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().status, 404) << c.name;
      EXPECT_EQ(got.error().body_size(), 0u) << c.name;
      EXPECT_EQ(got.error().headers.get("cache-control"), "no-store") << c.name;
      EXPECT_EQ(got.error().headers.get("pragma"), "no-cache") << c.name;
      EXPECT_EQ(got.error().headers.get("referrer-policy"), "no-referrer") << c.name;
      EXPECT_EQ(got.error().headers.get("content-type"), "text/plain; charset=utf-8") << c.name;
      // The four headers compared above must be the whole set. A further header, harmless as it
      // may look, would let a caller tell one cause of this 404 from another.
      EXPECT_EQ(got.error().headers.size(), 4u) << c.name;
      break;
  }
}

const auto kProxy = RequestIngress::ProxyIngress;
const auto kActive = RequestAuthority::ActiveEndpoint;
const Headers kLocal{{"Host", "localhost:19826"}};

TEST(RequestSecurity, NetworkPathAndForwardingHeaders) {
  const std::vector<Case> cases = {
      {.name = "local request", .headers = kLocal, .client = "127.0.0.1"},
      {.name = "untrusted peer's forwarding headers are ignored",
       .peer = "192.168.1.20",
       .headers = {{"Host", "localhost:19826"},
                   {"X-Forwarded-For", "1.2.3.4"},
                   {"X-Forwarded-Proto", "https"}},
       .client = "192.168.1.20"},
      {.name = "trusted proxy without forwarding headers",
       .peer = "10.0.0.5",
       .headers = kLocal,
       .outcome = Outcome::Forbidden},
      {.name = "trusted proxy, one XFF and upper-case proto",
       .peer = "10.0.0.5",
       .headers = via_proxy("localhost:19826", "HTTPS"),
       .client = "203.0.113.9",
       .https = true},
      {.name = "IPv4-mapped peer is not the IPv4 proxy",
       .peer = "::ffff:10.0.0.5",
       .headers = kLocal,
       .client = "::ffff:10.0.0.5"},
      {.name = "proxy ingress, http",
       .ingress = kProxy,
       .headers = via_proxy("localhost:19826", "http"),
       .client = "203.0.113.9"},
      {.name = "proxy ingress, XFF list",
       .ingress = kProxy,
       .headers = {{"Host", "localhost:19826"},
                   {"X-Forwarded-For", "1.2.3.4, 5.6.7.8"},
                   {"X-Forwarded-Proto", "https"}},
       .outcome = Outcome::Forbidden},
      {.name = "proxy ingress, XFF with port",
       .ingress = kProxy,
       .headers = {{"Host", "localhost:19826"},
                   {"X-Forwarded-For", "1.2.3.4:80"},
                   {"X-Forwarded-Proto", "https"}},
       .outcome = Outcome::Forbidden},
      {.name = "proxy ingress, bracketed IPv6",
       .ingress = kProxy,
       .headers = {{"Host", "localhost:19826"}, {"X-Forwarded-For", "[::1]"}, {"X-Forwarded-Proto", "https"}},
       .outcome = Outcome::Forbidden},
      {.name = "proxy ingress, IPv6 client",
       .ingress = kProxy,
       .headers = {{"Host", "localhost:19826"},
                   {"X-Forwarded-For", " 2001:db8::1 "},
                   {"X-Forwarded-Proto", "https"}},
       .client = "2001:db8::1",
       .https = true},
      {.name = "proxy ingress, second XFP",
       .ingress = kProxy,
       .headers = via_proxy("localhost:19826", "https", {{"X-Forwarded-Proto", "https"}}),
       .outcome = Outcome::Forbidden},
      {.name = "proxy ingress, unknown proto",
       .ingress = kProxy,
       .headers = via_proxy("localhost:19826", "ftp"),
       .outcome = Outcome::Forbidden},
      {.name = "proxy ingress, no host",
       .ingress = kProxy,
       .headers = {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Proto", "https"}},
       .outcome = Outcome::Forbidden},
      {.name = "proxy ingress, host twice",
       .ingress = kProxy,
       .headers = via_proxy("localhost:19826", "https", {{"Host", "localhost:19826"}}),
       .outcome = Outcome::Forbidden},
  };
  for (const auto& c : cases) run(c);
}

// The host is matched whole and in any case, so LOCALHOST:19826 passes and localhost without its
// port does not. On the main listener a missing host is admitted, and one with a control byte
// counts as missing, while a readable but unknown host is refused. The origin is a test of its
// own: an allowed host does not excuse a foreign origin.
TEST(RequestSecurity, HostAndOrigin) {
  // The active endpoint's origin may call the agent host, but the inactive endpoint's may not on
  // an ordinary path such as /api/status. The staged probe is settled by method, path and host
  // together, and its origin is not consulted. On /p/other the same host is simply unknown, hence
  // the 403.
  const std::vector<Case> cases = {
      {.name = "host in capitals", .headers = {{"Host", "LOCALHOST:19826"}}},
      {.name = "host without its port", .headers = {{"Host", "localhost"}}, .outcome = Outcome::Forbidden},
      {.name = "foreign host", .headers = {{"Host", "evil.example:19826"}}, .outcome = Outcome::Forbidden},
      {.name = "no host on the main listener", .headers = {}},
      {.name = "host with a control byte counts as none", .headers = {{"Host", "evil\x01"}}},
      {.name = "allowed origin",
       .headers = {{"Host", "localhost:19826"}, {"Origin", "HTTP://LOCALHOST:19826"}}},
      {.name = "foreign origin, allowed host",
       .headers = {{"Host", "localhost:19826"}, {"Origin", "https://evil.example"}},
       .outcome = Outcome::Forbidden},
      {.name = "null origin in Local mode",
       .headers = {{"Host", "localhost:19826"}, {"Origin", "null"}},
       .outcome = Outcome::Forbidden},
      {.name = "null origin where a session is required",
       .headers = {{"Host", "localhost:19826"}, {"Origin", "null"}},
       .null_origin_allowed = true},
      {.name = "active endpoint origin on the agent host",
       .headers = {{"Host", "localhost:19826"}, {"Origin", "https://da.example.com"}}},
      {.name = "inactive endpoint origin off the enrollment surfaces",
       .headers = {{"Host", "localhost:19826"}, {"Origin", "https://enroll.example.com"}},
       .outcome = Outcome::Forbidden},
      {.name = "staged probe skips the origin test",
       .method = Method::Post,
       .path = "/p/staged9",
       .headers = {{"Host", "staged.example.com"}, {"Origin", "https://evil.example"}},
       .authority = RequestAuthority::StagedProbe},
      {.name = "staged probe host on another path",
       .method = Method::Post,
       .path = "/p/other",
       .headers = {{"Host", "staged.example.com"}},
       .outcome = Outcome::Forbidden},
  };
  for (const auto& c : cases) run(c);
}

// The active endpoint wants the right scheme and then either one of its open paths or a live
// entrance. With an entrance, a valid session is needed too, unless the path is a pre-session or
// websocket one. The inactive endpoint answers 403 away from the enrollment surfaces, but the
// uniform 404 on the enrollment page when the browser cookie is missing.
TEST(RequestSecurity, EndpointsSchemesAndSessions) {
  const Headers cookie{{"Cookie", "a=1; virelant_entrance=live"}};
  // Takes the headers by value, so adding a cookie for one row leaves active and kLocal unchanged
  // for the rest.
  auto with = [](Headers h, std::vector<Headers::Field> more) {
    for (auto& f : more) h.add(f.first, f.second);
    return h;
  };
  // Reported as https, which agrees with the gate's default scheme. The rows for a wrong scheme
  // build their own set with "http".
  const auto active = via_proxy("da.example.com");
  // Some neighbouring rows differ in one detail. GET of /api/status passes with an entrance and
  // HEAD does not, because only GET makes it a pre-session surface. "bearer good" fails where
  // "Bearer good" passes, since the lower-case prefix yields no token. The row reached directly
  // has no proxy to vouch for https, so it cannot meet an https endpoint. The path / is refused
  // even with a live entrance, although it is a pre-session surface elsewhere.
  const std::vector<Case> cases = {
      {.name = "active endpoint, / even with a live entrance",
       .ingress = kProxy,
       .path = "/",
       .headers = with(active, {{"Cookie", "virelant_entrance=live"}}),
       .outcome = Outcome::Uniform404},
      {.name = "active endpoint, entrance path without cookie",
       .ingress = kProxy,
       .path = "/c/abc",
       .headers = active,
       .authority = kActive},
      {.name = "active endpoint, entrance path with two segments",
       .ingress = kProxy,
       .path = "/c/a/b",
       .headers = active,
       .outcome = Outcome::Uniform404},
      {.name = "active endpoint, status with entrance, no session (pre-session surface)",
       .ingress = kProxy,
       .headers = with(active, {{"Cookie", "virelant_entrance=live"}}),
       .authority = kActive},
      {.name = "active endpoint, HEAD status with entrance is not pre-session",
       .ingress = kProxy,
       .method = Method::Head,
       .headers = with(active, {{"Cookie", "virelant_entrance=live"}}),
       .outcome = Outcome::Uniform404},
      {.name = "active endpoint, HEAD of a page with entrance",
       .ingress = kProxy,
       .method = Method::Head,
       .path = "/index.html",
       .headers = with(active, {{"Cookie", "virelant_entrance=live"}}),
       .authority = kActive},
      {.name = "active endpoint, displays with entrance and no session",
       .ingress = kProxy,
       .path = "/api/displays",
       .headers = with(active, {{"Cookie", "virelant_entrance=live"}}),
       .outcome = Outcome::Uniform404},
      {.name = "active endpoint, displays with entrance and a valid session",
       .ingress = kProxy,
       .path = "/api/displays",
       .headers = with(active, {{"Cookie", "virelant_entrance=live"}, {"Authorization", "Bearer good"}}),
       .authority = kActive},
      {.name = "active endpoint, displays with a wrong session",
       .ingress = kProxy,
       .path = "/api/displays",
       .headers = with(active, {{"Cookie", "virelant_entrance=live"}, {"Authorization", "bearer good"}}),
       .outcome = Outcome::Uniform404},
      {.name = "active endpoint, no entrance and not an open surface",
       .ingress = kProxy,
       .path = "/api/status",
       .headers = active,
       .outcome = Outcome::Uniform404},
      {.name = "active endpoint, /ws with entrance needs no bearer",
       .ingress = kProxy,
       .path = "/ws",
       .headers = with(active, {{"Cookie", "virelant_entrance=live"}}),
       .authority = kActive},
      {.name = "active endpoint, http from the proxy to an https endpoint",
       .ingress = kProxy,
       .path = "/c/abc",
       .headers = via_proxy("da.example.com", "http"),
       .outcome = Outcome::Uniform404},
      {.name = "active endpoint without a known scheme",
       .ingress = kProxy,
       .path = "/c/abc",
       .headers = active,
       .outcome = Outcome::Uniform404,
       .setup = [](FakeGate& g) { g.active_scheme.reset(); }},
      {.name = "active endpoint reached directly (not forwarded) is still held to its scheme",
       .path = "/c/abc",
       .headers = {{"Host", "da.example.com"}},
       .outcome = Outcome::Uniform404},
      {.name = "validator decision, one-segment id",
       .ingress = kProxy,
       .method = Method::Post,
       .path = "/api/validator/pending/p1/decision",
       .headers = active,
       .authority = kActive},
      {.name = "validator decision, id with a slash",
       .ingress = kProxy,
       .method = Method::Post,
       .path = "/api/validator/pending/p/1/decision",
       .headers = active,
       .outcome = Outcome::Uniform404},
      {.name = "probe path on the active endpoint",
       .ingress = kProxy,
       .method = Method::Post,
       .path = "/p/probe1",
       .headers = active,
       .authority = kActive},
      {.name = "probe path while the probe is off",
       .ingress = kProxy,
       .method = Method::Post,
       .path = "/p/probe1",
       .headers = active,
       .outcome = Outcome::Uniform404,
       .setup = [](FakeGate& g) { g.probe.reset(); }},
      {.name = "enrollment bootstrap on the inactive endpoint",
       .ingress = kProxy,
       .path = "/validator/enroll/secret",
       .headers = via_proxy("enroll.example.com"),
       .authority = RequestAuthority::InactiveEnrollmentEndpoint},
      {.name = "inactive endpoint off the enrollment surfaces",
       .ingress = kProxy,
       .path = "/api/status",
       .headers = via_proxy("enroll.example.com"),
       .outcome = Outcome::Forbidden},
      {.name = "enrollment page without the browser cookie",
       .ingress = kProxy,
       .path = "/api/validator/enrollment",
       .headers = via_proxy("enroll.example.com"),
       .outcome = Outcome::Uniform404},
      {.name = "enrollment page with the browser cookie",
       .ingress = kProxy,
       .path = "/api/validator/enrollment",
       .headers =
           via_proxy("enroll.example.com", "https", {{"Cookie", "virelant_validator_enrollment=browser"}}),
       .authority = RequestAuthority::InactiveEnrollmentEndpoint},
      {.name = "staged probe forwarded over the wrong scheme",
       .ingress = kProxy,
       .method = Method::Post,
       .path = "/p/staged9",
       .headers = via_proxy("staged.example.com", "http"),
       .outcome = Outcome::Uniform404},
      {.name = "entrance on the agent host needs a session off the open surfaces",
       .path = "/api/displays",
       .headers = with(kLocal, {{"Cookie", "virelant_entrance=live"}}),
       .outcome = Outcome::Uniform404},
      {.name = "agent host without entrance leaves sessions to the handler",
       .path = "/api/displays",
       .headers = kLocal},
  };
  for (const auto& c : cases) run(c);
}

// While Direct Access is enabled, /viewer on the agent host needs a live entrance, whatever the
// method, and answers with the uniform 404 without one. /validator stays open, and with the flag
// off the same /viewer request is admitted.
TEST(RequestSecurity, ViewerPageWhileDirectAccessIsEnabled) {
  auto enabled = [](FakeGate& g) { g.enabled = true; };
  const std::vector<Case> cases = {
      {.name = "viewer without entrance",
       .path = "/viewer",
       .headers = kLocal,
       .outcome = Outcome::Uniform404,
       .setup = enabled},
      {.name = "viewer, any method",
       .method = Method::Post,
       .path = "/viewer",
       .headers = kLocal,
       .outcome = Outcome::Uniform404,
       .setup = enabled},
      {.name = "validator page is not affected", .path = "/validator", .headers = kLocal, .setup = enabled},
      {.name = "viewer with entrance",
       .path = "/viewer",
       .headers = {{"Host", "localhost:19826"}, {"Cookie", "virelant_entrance=live"}},
       .setup = enabled},
      {.name = "viewer with Direct Access off", .path = "/viewer", .headers = kLocal},
  };
  for (const auto& c : cases) run(c);
}

// Near misses matter most here, as these predicates decide what is open before a session exists.
// Pages such as /index.html are pre-session, yet /apidocs and /wsx are not, although they are
// neither under /api/ nor under /ws/.
TEST(RequestSecurity, SurfaceTests) {
  using Test = bool (*)(Method, std::string_view);
  // The six predicates listed share one signature, so a plain function pointer lets them share one
  // table. test_name serves only the failure message.
  struct S {
    const char* test_name;
    Test test;
    Method method;
    const char* path;
    bool expected;
  };
  // An id has to be exactly one non-empty segment: /validator/enroll/abc passes,
  // /validator/enroll/ and /validator/enroll/a/b do not, and pending//decision fails on its empty
  // id. HEAD is granted surface by surface: it is accepted for /validator and /assets/a.js, but
  // not for /validator/enroll or /ws.
  const std::vector<S> cases = {
      {"pre", pre_session_surface, Method::Get, "/api/status", true},
      {"pre", pre_session_surface, Method::Head, "/api/status", false},
      {"pre", pre_session_surface, Method::Get, "/api/pair-status", true},
      {"pre", pre_session_surface, Method::Get, "/api/direct-access/pending/x", true},
      {"pre", pre_session_surface, Method::Post, "/api/direct-access/pending/x/redeem", true},
      {"pre", pre_session_surface, Method::Post, "/api/pair", true},
      {"pre", pre_session_surface, Method::Post, "/api/status", false},
      {"pre", pre_session_surface, Method::Get, "/", true},
      {"pre", pre_session_surface, Method::Head, "/index.html", true},
      {"pre", pre_session_surface, Method::Get, "/apidocs", false},
      {"pre", pre_session_surface, Method::Get, "/wsx", false},
      {"pre", pre_session_surface, Method::Get, "/uploads/a", false},
      {"pre", pre_session_surface, Method::Get, "/system/reboot", false},
      {"pre", pre_session_surface, Method::Options, "/", false},
      {"ws", websocket_session_auth_surface, Method::Get, "/ws", true},
      {"ws", websocket_session_auth_surface, Method::Get, "/ws/audio", true},
      {"ws", websocket_session_auth_surface, Method::Get, "/ws/", false},
      {"ws", websocket_session_auth_surface, Method::Head, "/ws", false},
      {"control", validator_control_surface, Method::Head, "/validator", true},
      {"control", validator_control_surface, Method::Get, "/assets/", false},
      {"control", validator_control_surface, Method::Get, "/brand/x.svg", true},
      {"control", validator_control_surface, Method::Post, "/api/validator/pending/a/decision/challenge",
       true},
      {"control", validator_control_surface, Method::Post, "/api/validator/pending//decision", false},
      {"control", validator_control_surface, Method::Get, "/api/validator/lifecycle/pending", true},
      {"control", validator_control_surface, Method::Put, "/validator", false},
      {"browser", validator_enrollment_browser_surface, Method::Get, "/validator/enroll", true},
      {"browser", validator_enrollment_browser_surface, Method::Post, "/api/validator/enrollment/candidate",
       true},
      {"browser", validator_enrollment_browser_surface, Method::Head, "/assets/a.js", true},
      {"browser", validator_enrollment_browser_surface, Method::Head, "/validator/enroll", false},
      {"bootstrap", validator_enrollment_bootstrap_path, Method::Get, "/validator/enroll/abc", true},
      {"bootstrap", validator_enrollment_bootstrap_path, Method::Get, "/validator/enroll/", false},
      {"bootstrap", validator_enrollment_bootstrap_path, Method::Get, "/validator/enroll/a/b", false},
      {"entrance", entrance_path, Method::Get, "/c/x", true},
      {"entrance", entrance_path, Method::Post, "/c/x", false},
      {"entrance", entrance_path, Method::Get, "/cx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.test(c.method, c.path), c.expected)
        << c.test_name << " " << http::method_name(c.method) << " " << c.path;
  }
  // probe_path also needs the gate, so it does not fit the table. The default id probe1 is
  // accepted for POST alone, and an added segment makes it another path.
  FakeGate gate;
  EXPECT_TRUE(probe_path(Method::Post, "/p/probe1", gate));
  EXPECT_FALSE(probe_path(Method::Post, "/p/probe1/x", gate));
  EXPECT_FALSE(probe_path(Method::Get, "/p/probe1", gate));
}

TEST(RequestSecurity, HeaderReaders) {
  // The name is found in any case, and spaces and tabs are trimmed from both ends of the value.
  EXPECT_EQ(one_header({{"X", "  v \t"}}, "x"), "v");
  // Two headers of one name give no value even when they agree, so a caller is never handed one of
  // several.
  EXPECT_EQ(one_header({{"X", "v"}, {"x", "v"}}, "x"), std::nullopt);
  EXPECT_EQ(one_header({{"X", "  "}}, "x"), std::nullopt);
  // The last letter is two bytes above 0x7F. One such byte discards the whole value; nothing is
  // cut out or kept in part.
  EXPECT_EQ(one_header({{"X", "caf\xC3\xA9"}}, "x"), std::nullopt);

  // Pairs are split at semicolons and the spaces around each are dropped, so the result is "tok"
  // without its trailing space.
  EXPECT_EQ(entrance_cookie_id({{"Cookie", "a=1;  virelant_entrance=tok ;b=2"}}), "tok");
  // The cookie's name must match in full; a longer name that begins the same way is a different
  // cookie.
  EXPECT_EQ(entrance_cookie_id({{"Cookie", "virelant_entrance_x=1"}}), std::nullopt);
  // Only the first cookie header counts.
  EXPECT_EQ(entrance_cookie_id({{"Cookie", "a=1"}, {"Cookie", "virelant_entrance=t"}}), std::nullopt);
  EXPECT_EQ(enrollment_cookie_id({{"Cookie", "virelant_validator_enrollment=e"}}), "e");
  // 0x7F is the DEL control character. It makes the header unreadable, so the result is none and
  // not a shortened "e".
  EXPECT_EQ(enrollment_cookie_id({{"Cookie", "virelant_validator_enrollment=e\x7F"}}), std::nullopt);

  EXPECT_EQ(bearer_token({{"Authorization", "Bearer abc"}}), "abc");
  // The prefix takes one space only. A second one stays in the token, which then no longer equals
  // "abc".
  EXPECT_EQ(bearer_token({{"Authorization", "Bearer  abc"}}), " abc");
  EXPECT_EQ(bearer_token({{"Authorization", "bearer abc"}}), "");
  // Without the space after it the word is not the full prefix, so the result is empty, as it is
  // for the lower-case form above.
  EXPECT_EQ(bearer_token({{"Authorization", "Bearer"}}), "");
}

TEST(RequestSecurity, IpLiterals) {
  for (const char* ok :
       {"1.2.3.4", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::1", "::ffff:1.2.3.4", "FE80::1"}) {
    EXPECT_TRUE(parse_ip_literal(ok).has_value()) << ok;
  }
  for (const char* bad : {"010.0.0.1", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4:80", "[::1]",
                          "fe80::1%eth0", "::ffff:01.2.3.4", " 1.2.3.4", "", "a.b.c.d", "1.2.3.4, 5.6.7.8"}) {
    EXPECT_FALSE(parse_ip_literal(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace virelant::request_security
