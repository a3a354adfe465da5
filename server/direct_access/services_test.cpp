// What request security and the pairing routes read of the Direct Access
// state: entrance authorizations bound to the generation, the pending
// pairing gate, and the authorities of the endpoints.
#include "server/direct_access/services.hpp"

#include <gtest/gtest.h>

#include "server/core/app_state.hpp"
#include "server/core/pairing_api.hpp"
#include "tests/support/files.hpp"

namespace virelant::direct_access {
namespace {

// ACTIVE is a marker, not JSON: this text parses only after services() has put true or false in
// its place. The capital in the host lets the tests show that host names match in any case.
constexpr std::string_view kActive = R"({"schema_version": 2,
  "endpoint": {"scheme": "https", "host": {"Dns": "Remote.example"}, "effective_port": 8443, "port_was_explicit": true},
  "verified_at": 1, "selected_address": "203.0.114.5", "probe_id": "pid", "entrance_provisioned_at": 2,
  "active": ACTIVE})";

// Builds services over a verified record in the given folder. The record must be on disk first,
// because construction restores the configuration from it. The other three stores have no file in
// a fresh folder and so start empty.
std::shared_ptr<DirectAccessServices> services(const testkit::TempDir& dir, bool active,
                                               bool enabled = true) {
  std::string text(kActive);
  // The search is case-sensitive, so it passes over the "active" key and finds the six-letter
  // marker.
  text.replace(text.find("ACTIVE"), 6, active ? "true" : "false");
  EXPECT_TRUE(testkit::write_file(dir / "direct-access-config.json", text));
  auto settings = DirectAccessSettings::from_env(dir.path(), enabled, enabled, true);
  settings.config_store = dir / "direct-access-config.json";
  settings.entrance_store = dir / "direct-access.json";
  settings.probe_store = dir / "probe.json";
  settings.validator_store = dir / "validator.json";
  return std::make_shared<DirectAccessServices>(settings);
}

// The same record answers either the active questions or the inactive enrollment ones, depending
// on its active flag. A staged candidate is separate from both.
TEST(DirectAccessServices, EndpointAuthorities) {
  auto dir = testkit::temp_dir();
  const auto active = services(dir, true);
  EXPECT_TRUE(active->configuration_active());
  EXPECT_TRUE(active->active_authority_matches_host("REMOTE.example:8443"));
  // The endpoint's port is 8443, not the https default of 443, so a host without a port names
  // another authority.
  EXPECT_FALSE(active->active_authority_matches_host("remote.example"));
  EXPECT_TRUE(active->active_authority_matches_origin("https://remote.example:8443"));
  EXPECT_EQ(active->active_endpoint_scheme(), EndpointScheme::Https);
  EXPECT_FALSE(active->inactive_enrollment_authority_matches_host("remote.example:8443"));
  // "pid" belongs to the verified record. With no candidate staged, its path opens nothing.
  EXPECT_FALSE(active->staged_probe_authorizes("POST", "/p/pid", "remote.example:8443"));

  auto dir2 = testkit::temp_dir();
  const auto inactive = services(dir2, false);
  EXPECT_FALSE(inactive->configuration_active());
  EXPECT_TRUE(inactive->inactive_enrollment_authority_matches_origin("https://remote.example:8443"));
  EXPECT_EQ(inactive->inactive_enrollment_endpoint_scheme(), EndpointScheme::Https);
  EXPECT_FALSE(inactive->active_endpoint_scheme());
  // A staged candidate opens its probe path until its deadline.
  inactive->config->with_lock([](DirectAccessConfigState::Inner& inner) {
    // The candidate goes straight into the locked state, and the largest possible deadline keeps
    // the clock from expiring it during the test.
    DirectAccessEndpoint e;
    e.https = false;
    e.host = EndpointHost::dns("cand.example");
    e.effective_port = 8080;
    inner.staged = StagedCandidate{"staged-id", e, UINT64_MAX};
  });
  EXPECT_TRUE(inactive->staged_probe_authorizes("POST", "/p/staged-id", "CAND.example:8080"));
  // Method, path id and authority must all match: this call changes only the method and the next
  // one only the id.
  EXPECT_FALSE(inactive->staged_probe_authorizes("GET", "/p/staged-id", "cand.example:8080"));
  EXPECT_FALSE(inactive->staged_probe_authorizes("POST", "/p/other", "cand.example:8080"));
  EXPECT_EQ(inactive->staged_probe_endpoint_scheme(), EndpointScheme::Http);
  inactive->config->with_lock([](DirectAccessConfigState::Inner& inner) { inner.staged->expires_at = 1; });
  EXPECT_FALSE(inactive->staged_probe_authorizes("POST", "/p/staged-id", "cand.example:8080"));
}

// One entrance authorization is carried through status, a wrong code, the right code and a
// generation change, so its binding is the thing under test in the last step.
TEST(DirectAccessServices, EntrancePairingThroughTheGate) {
  auto dir = testkit::temp_dir();
  const auto gate = services(dir, true);
  AppState state;
  // Both members share one object, so the generation changed through gate further down is also the
  // one seen through the application state.
  state.direct_access = gate;
  state.direct_access_services = gate;
  install_pairing_code(state.pairing, "654321");
  const auto cookie = gate->access->authorizations.issue();
  ASSERT_TRUE(cookie);
  const auto authorization = gate->authorize_entrance(*cookie);
  ASSERT_TRUE(authorization.authorized);
  EXPECT_FALSE(gate->authorize_entrance("not-a-token").authorized);

  request_security::RequestSecurityContext context;
  // The context keeps the authorization made above for all the requests that follow, including its
  // tie to the generation of that moment.
  context.entrance = authorization;
  context.client_address = boost::asio::ip::make_address("198.51.100.7");
  const auto status = pair_status_handler(state, context);
  EXPECT_NE(status.body_text().find(R"("status":"available","codeLength":6,"remainingAttempts":3)"),
            std::string::npos)
      << status.body_text();
  // A wrong code gives 401 but leaves the code usable, so the right one is still accepted next.
  const auto wrong = pair_handler(state, context, PairRequest{"000000"});
  EXPECT_EQ(wrong.status, 401);
  const auto right = pair_handler(state, context, PairRequest{"654321"});
  EXPECT_EQ(right.status, 202) << right.body_text();
  // Two attempts leave one claim. The 202 means the pairing is pending, not finished.
  EXPECT_EQ(
      gate->config->with_lock([](DirectAccessConfigState::Inner& i) { return i.pending.claims.size(); }), 1u);

  // A binding of an earlier generation is refused with the uniform 404.
  gate->config->with_lock([](DirectAccessConfigState::Inner& i) { i.generation = base::new_uuid_v7(); });
  // A fresh code is installed so that the refusal can come only from the old generation and not
  // from a code already used.
  install_pairing_code(state.pairing, "654321");
  const auto stale = pair_handler(state, context, PairRequest{"654321"});
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.body_text(), "");

  // Switched off: no entrance authorization at all.
  auto dir2 = testkit::temp_dir();
  // The record says active, but the switch is off. Issuing a token still works in this state, so
  // the refusal has to come from authorize_entrance.
  const auto off = services(dir2, true, false);
  const auto token = off->access->authorizations.issue();
  EXPECT_FALSE(off->authorize_entrance(*token).authorized);
  EXPECT_FALSE(off->configuration_active());
  // A record restored while switched off answers for no authority.
  EXPECT_FALSE(off->active_authority_matches_host("remote.example:8443"));
  EXPECT_FALSE(off->active_authority_matches_origin("https://remote.example:8443"));
  EXPECT_FALSE(off->active_endpoint_scheme());
}

}  // namespace
}  // namespace virelant::direct_access
