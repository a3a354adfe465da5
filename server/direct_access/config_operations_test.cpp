// Staging, storing, activation, deactivation, rotation and the validator's
// decisions against the real configuration and entrance stores.
#include "server/direct_access/config_operations.hpp"

#include <gtest/gtest.h>

#include "server/direct_access/services.hpp"
#include "tests/support/files.hpp"
#include "tests/support/validator_simulator.hpp"

namespace virelant::direct_access {
namespace {

using Inner = DirectAccessConfigState::Inner;

VerifiedDirectAccessConfig verified_endpoint(std::string_view host) {
  VerifiedDirectAccessConfig v;
  v.probe_id = "pid";
  v.endpoint.https = true;
  v.endpoint.host = EndpointHost::dns(std::string(host));
  v.endpoint.effective_port = 443;
  v.verified_at = 7;
  v.selected_address = boost::asio::ip::make_address("203.0.113.9");
  return v;
}

struct Fixture {
  explicit Fixture(bool enabled = true) {
    auto settings = DirectAccessSettings::from_env(dir.path(), enabled, enabled, true);
    // The record and the entrance store get separate folders, so that a test can break one of them
    // and leave the other writable.
    settings.config_store = dir / "cfg" / "direct-access-config.json";
    settings.entrance_store = dir / "ent" / "direct-access.json";
    settings.probe_store = dir / "probe.json";
    settings.validator_store = dir / "validator.json";
    services = std::make_shared<DirectAccessServices>(settings);
  }
  DirectAccessConfigState& config() { return *services->config; }
  // Dereferences the read without a check, so a record must already have been written.
  std::string record() { return *testkit::read_file(dir / "cfg" / "direct-access-config.json"); }
  // An entrance cookie and a pending connection bound to it.
  std::string add_pending(std::string id) {
    const auto cookie = *services->access->authorizations.issue();
    const auto binding = services->authorize_entrance(cookie).binding;
    config().with_lock([&](Inner& inner) {
      PendingConnection c;
      c.pending_id = std::move(id);
      c.created = PendingClock::now();
      c.expires = c.created + kPendingLifetime;
      // The claim holds the digest from the binding, not the cookie. When the authorizations are
      // cleared, the binding no longer validates and the claim can't be decided.
      c.entrance_binding = binding->token_digest;
      // Taken under the lock from the present state; a claim with another generation would be
      // reported as NotFound.
      c.generation = inner.generation;
      c.source_peer = boost::asio::ip::make_address("198.51.100.4");
      inner.pending.claims.push_back(std::move(c));
    });
    // Handed back so that a test can check later whether the cookie still authorizes.
    return cookie;
  }
  // The order matters: activation answers NotConfigured without a stored endpoint and
  // ValidatorRequired without an enrolled validator.
  void make_active() {
    ASSERT_TRUE(store_verified_inactive_initial(config(), verified_endpoint("remote.example")));
    ASSERT_TRUE(services->validator->enroll(sim.public_key(), std::nullopt));
    ASSERT_EQ(activate_verified_with_validator(config(), *services->validator).kind,
              ActivationOutcome::Kind::Activated);
  }

  // Declared before the services, so the folder exists when they are built and outlives them,
  // members being destroyed in reverse order.
  testkit::TempDir dir = testkit::temp_dir("da-config-ops");
  testkit::ValidatorSimulator sim;
  std::shared_ptr<DirectAccessServices> services;
};

TEST(ConfigOperations, StoreAndActivateRefusals) {
  // With the gate closed, storing gives an error of its own, while activation reports
  // NotConfigured, the same as for a missing endpoint.
  Fixture off(false);
  auto closed = store_verified_inactive_initial(off.config(), verified_endpoint("a.example"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "Direct Access capability gate is closed");
  EXPECT_EQ(activate_verified_with_validator(off.config(), *off.services->validator).kind,
            ActivationOutcome::Kind::NotConfigured);

  Fixture f;
  // Here the gate is open, but no endpoint has been stored yet.
  EXPECT_EQ(activate_verified_with_validator(f.config(), *f.services->validator).kind,
            ActivationOutcome::Kind::NotConfigured);
  ASSERT_TRUE(store_verified_inactive_initial(f.config(), verified_endpoint("remote.example")));
  EXPECT_EQ(initial_enrollment_origin(f.config()), "https://remote.example");
  EXPECT_FALSE(active_enrollment_origin(f.config()));
  // Without a validator nothing is provisioned.
  EXPECT_EQ(activate_verified_with_validator(f.config(), *f.services->validator).kind,
            ActivationOutcome::Kind::ValidatorRequired);
  EXPECT_FALSE(f.services->access->entrance.configured());

  ASSERT_TRUE(f.services->validator->enroll(f.sim.public_key(), std::nullopt));
  // Read after the store, which starts a generation itself, so the difference below comes from the
  // activation.
  const auto before = da_generation_string(f.config());
  auto activated = activate_verified_with_validator(f.config(), *f.services->validator);
  ASSERT_EQ(activated.kind, ActivationOutcome::Kind::Activated);
  EXPECT_NE(da_generation_string(f.config()), before);
  const auto link = std::move(*activated.credential).into_secure_link();
  ASSERT_TRUE(link.view().starts_with("https://remote.example/c/"));
  // A view into the link, which must therefore stay alive until the last check of the secret.
  const auto secret = link.view().substr(std::string_view("https://remote.example/c/").size());
  EXPECT_TRUE(f.services->access->entrance.verify_secret(secret));
  EXPECT_NE(f.record().find("\"active\": true"), std::string::npos);
  EXPECT_EQ(active_enrollment_origin(f.config()), "https://remote.example");

  // A second activation keeps the secret.
  EXPECT_EQ(activate_verified_with_validator(f.config(), *f.services->validator).kind,
            ActivationOutcome::Kind::AlreadyActive);
  EXPECT_TRUE(f.services->access->entrance.verify_secret(secret));

  // A different host is refused too: the endpoint can't be swapped while active, only after the
  // deactivation below.
  auto again = store_verified_inactive_initial(f.config(), verified_endpoint("other.example"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "an active Direct Access lifecycle already exists");

  ASSERT_TRUE(deactivate_for(f.config(), StopReason::ExplicitDisable));
  EXPECT_NE(f.record().find("\"stop_reason\": \"explicit_disable\""), std::string::npos);
  ASSERT_TRUE(store_verified_inactive_initial(f.config(), verified_endpoint("other.example")));
  // Storing again writes a record with no stop reason, so the earlier explicit_disable must be
  // gone from the file and not just from memory.
  EXPECT_EQ(f.record().find("stop_reason"), std::string::npos);
  EXPECT_EQ(initial_enrollment_origin(f.config()), "https://other.example");
}

TEST(ConfigOperations, RotationRevokesEverythingBoundToTheEntrance) {
  Fixture f;
  f.make_active();
  // The cookie and the claim are shown to work before the rotation, so that their later refusal
  // can be put down to it.
  const auto cookie = f.add_pending("p1");
  ASSERT_TRUE(f.services->authorize_entrance(cookie).authorized);
  ASSERT_TRUE(validator_decision_context(f.config(), "p1"));
  ASSERT_EQ(validator_pending_list(f.config())->size(), 1u);
  const auto generation = da_generation_string(f.config());

  auto link = rotate_entrance(f.config());
  ASSERT_TRUE(link && *link);
  EXPECT_TRUE((*link)->view().starts_with("https://remote.example/c/"));
  EXPECT_FALSE(f.services->authorize_entrance(cookie).authorized);
  // NotFound and not NotLive: rotation empties the list of claims but leaves the configuration
  // active.
  EXPECT_EQ(validator_apply_decision(f.config(), "p1", true), DecisionCode::NotFound);
  EXPECT_TRUE(validator_pending_list(f.config())->empty());
  EXPECT_NE(da_generation_string(f.config()), generation);
  EXPECT_TRUE(f.config().live());

  // A lifecycle commit expecting the earlier generation is stale.
  const auto [id, fingerprint] = *f.services->validator->identity_snapshot();
  // Id and fingerprint are the current ones, so only the outdated generation can make this commit
  // stale.
  auto stale = commit_validator_lifecycle_with_generation(f.config(), *f.services->validator,
                                                          *f.services->validator_authority, id, fingerprint,
                                                          false, {}, generation);
  EXPECT_EQ(stale.kind, LifecycleCommitOutcome::Kind::Stale);
  // The reverse case: no generation is expected, and the wrong fingerprint alone must stop the
  // commit.
  auto wrong_pair = commit_validator_lifecycle_with_generation(
      f.config(), *f.services->validator, *f.services->validator_authority, id, "x", false, {}, std::nullopt);
  EXPECT_EQ(wrong_pair.kind, LifecycleCommitOutcome::Kind::Stale);
  // Both commits asked for a removal, so a validator that is still enrolled shows that neither got
  // as far as the store.
  EXPECT_TRUE(f.services->validator->identity_snapshot());
}

TEST(ConfigOperations, DecisionCodes) {
  Fixture f;
  f.make_active();
  f.add_pending("p1");
  f.add_pending("p2");
  EXPECT_EQ(validator_apply_decision(f.config(), "nope", true), DecisionCode::NotFound);
  EXPECT_EQ(validator_apply_decision(f.config(), "p1", true), DecisionCode::Approved);
  // The first decision stands: a later denial does not turn an approved claim around.
  EXPECT_EQ(validator_apply_decision(f.config(), "p1", false), DecisionCode::AlreadyDecided);
  // A claim that has been decided is no longer eligible, so no context is given out for it.
  EXPECT_FALSE(validator_decision_context(f.config(), "p1"));
  EXPECT_EQ(validator_apply_decision(f.config(), "p2", false), DecisionCode::Denied);
  // Claims are appended, so index 0 is p1. Its status goes back to Pending because a decided claim
  // would answer AlreadyDecided before its expiry is looked at.
  f.config().with_lock([](Inner& inner) { inner.pending.claims[0].status = PendingState::Pending; });
  // Expiry is set to the present instant. The decision reads the clock later and compares with >=,
  // so the claim counts as expired even if both readings are equal.
  f.config().with_lock([](Inner& inner) { inner.pending.claims[0].expires = PendingClock::now(); });
  EXPECT_EQ(validator_apply_decision(f.config(), "p1", true), DecisionCode::NotFound);

  ASSERT_TRUE(deactivate_for(f.config(), StopReason::ExplicitDisable));
  // p2 was denied above, yet the answer is NotLive, because the live check comes before any look
  // at the claims.
  EXPECT_EQ(validator_apply_decision(f.config(), "p2", true), DecisionCode::NotLive);
  EXPECT_FALSE(validator_pending_list(f.config()));
  auto rotated = rotate_entrance(f.config());
  ASSERT_TRUE(rotated);
  // The call succeeds and the optional inside is empty: there is no link to give, but nothing
  // failed.
  EXPECT_FALSE(*rotated);
  // Deactivation leaves the validator enrolled, so the commit below is given a matching pair and
  // is refused for the lifecycle alone.
  const auto [id, fingerprint] = *f.services->validator->identity_snapshot();
  EXPECT_EQ(commit_validator_lifecycle_with_generation(f.config(), *f.services->validator,
                                                       *f.services->validator_authority, id, fingerprint,
                                                       false, {}, std::nullopt)
                .kind,
            LifecycleCommitOutcome::Kind::LifecycleInactive);
}

TEST(ConfigOperations, DeactivationFailsClosed) {
  Fixture f;
  f.make_active();
  const auto cookie = f.add_pending("p1");
  // The record's folder turns into a file: the write fails.
  std::filesystem::rename(f.dir / "cfg", f.dir / "cfg-gone");
  // A regular file where the folder should be makes the write fail for root as well, which taking
  // away permissions would not.
  ASSERT_TRUE(testkit::write_file(f.dir / "cfg", "x"));
  auto result = deactivate_for(f.config(), StopReason::AuthorityLost);
  // The error is reported and the closing still holds: the checks below find the state not live,
  // the cookie refused and the claims gone.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("config storage I/O failed: ")) << result.error().text;
  EXPECT_FALSE(f.config().live());
  EXPECT_FALSE(f.services->authorize_entrance(cookie).authorized);
  EXPECT_TRUE(f.config().with_lock([](Inner& inner) { return inner.pending.claims.empty(); }));
}

TEST(ConfigOperations, EntranceProvisioningFailures) {
  Fixture f;
  f.make_active();
  // The entrance store's folder turns into a file: provisioning fails.
  std::filesystem::rename(f.dir / "ent", f.dir / "ent-gone");
  ASSERT_TRUE(testkit::write_file(f.dir / "ent", "x"));
  // No reboot intent is held, so rotation writes no record first and the failure comes from
  // provisioning.
  auto rotated = rotate_entrance(f.config());
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().text, "config storage I/O failed: entrance rotation failed");

  // Needs only the record's folder, which is intact, so it succeeds while the entrance store is
  // broken.
  ASSERT_TRUE(deactivate_for(f.config(), StopReason::ExplicitDisable));
  // The endpoint and the validator are both still there, so activation gets past its refusals and
  // fails at provisioning, before a record is written as active.
  auto activation = activate_verified_with_validator(f.config(), *f.services->validator);
  EXPECT_EQ(activation.kind, ActivationOutcome::Kind::Failed);
  EXPECT_EQ(activation.error, "config storage I/O failed: entrance provisioning failed");
  EXPECT_FALSE(f.config().live());
}

TEST(ConfigOperations, StagedCandidateAndSecureLink) {
  Fixture f;
  auto endpoint = verified_endpoint("cand.example").endpoint;
  stage_candidate(f.config(), endpoint, "staged");
  // The probe id given to stage_candidate is the last part of the path, and the host must be the
  // candidate's.
  EXPECT_TRUE(f.services->staged_probe_authorizes("POST", "/p/staged", "cand.example"));
  clear_staged(f.config());
  EXPECT_FALSE(f.services->staged_probe_authorizes("POST", "/p/staged", "cand.example"));
  // Staged once more to show that storing a verified endpoint drops the candidate by itself, even
  // one for another host.
  stage_candidate(f.config(), endpoint, "staged");
  ASSERT_TRUE(store_verified_inactive_initial(f.config(), verified_endpoint("remote.example")));
  EXPECT_FALSE(f.services->staged_probe_authorizes("POST", "/p/staged", "cand.example"));

  EntranceCredential credential{"https://x.example", base::ZeroizingString(std::string_view("s3cret"))};
  EXPECT_EQ(std::move(credential).into_secure_link().view(), "https://x.example/c/s3cret");
  // std::move is only a cast here and the member function works on this very object, so it can
  // still be read afterwards to see that the secret was cleared.
  EXPECT_TRUE(credential.secret.empty());
}

}  // namespace
}  // namespace virelant::direct_access
