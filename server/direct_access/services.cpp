/*
 * Answers the questions that request security and the handlers ask about Direct Access, from
 * stores built together in one constructor. An endpoint is staged, verified but inactive, or
 * verified and active, and the queries differ in which of these they accept. Whatever depends on
 * the endpoint or the generation is decided inside the configuration lock, so the flags and the
 * record compared belong to the same moment. An entrance cookie is first turned into a binding by
 * authorize_entrance; the pending operations later take that binding and check it again before
 * they act.
 */
#include "server/direct_access/services.hpp"

#include <algorithm>

#include "server/core/app_state.hpp"
#include "server/core/pairing_api.hpp"
#include "server/direct_access/store_file.hpp"
#include "shared/base/settings.hpp"

namespace virelant::direct_access {
namespace {

// Compares the whole string, so a port counts too: "Agent.Example:8443" equals
// "agent.example:8443" but not "agent.example".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return ascii_lowercase(a) == ascii_lowercase(b);
}

// The setting replaces the whole path, directory included. Without it, a directory "/data" and the
// file "probe.json" give "/data/probe.json".
std::filesystem::path store_path(const base::TextSetting& setting, const std::filesystem::path& dir,
                                 const char* file) {
  return base::read_path(setting).value_or(dir / file);
}

// The verified endpoint while the configuration is switched on and its
// active flag is `active`; none otherwise.
std::optional<DirectAccessEndpoint> endpoint_in_force(const DirectAccessConfigState& config, bool active) {
  return config.with_lock(
      [&](const DirectAccessConfigState::Inner& inner) -> std::optional<DirectAccessEndpoint> {
        // The verified record is tested before it is dereferenced. For a verified, inactive
        // configuration, asking with true gives none and asking with false gives the endpoint, so
        // one state never satisfies both questions. The endpoint is returned as a copy, which
        // callers can use after the lock is released.
        if (!config.enabled() || !inner.verified || inner.active != active) return std::nullopt;
        return inner.verified->endpoint;
      });
}

EndpointScheme scheme_of(const DirectAccessEndpoint& endpoint) {
  return endpoint.https ? EndpointScheme::Https : EndpointScheme::Http;
}

}  // namespace

DirectAccessSettings DirectAccessSettings::from_env(const std::filesystem::path& config_dir,
                                                    bool direct_access_enabled, bool config_enabled,
                                                    bool probe_enabled) {
  DirectAccessSettings s;
  s.direct_access_enabled = direct_access_enabled;
  s.config_enabled = config_enabled;
  s.probe_enabled = probe_enabled;
  namespace setting = base::setting;
  // The four default names differ, so the stores can share one directory without overwriting each
  // other.
  s.entrance_store = store_path(setting::direct_access_store, config_dir, "direct-access.json");
  s.config_store = store_path(setting::direct_access_config_store, config_dir, "direct-access-config.json");
  s.validator_store = store_path(setting::validator_store, config_dir, "validator.json");
  s.probe_store = store_path(setting::probe_store, config_dir, "probe.json");
  return s;
}

// Members are initialized in the order the class declares them, not in the order written here. The
// configuration takes the entrance state and the validator authority takes the validator store, so
// both must stay declared after what they receive.
DirectAccessServices::DirectAccessServices(const DirectAccessSettings& settings)
    : access(std::make_shared<DirectAccessState>(settings.direct_access_enabled, settings.entrance_store)),
      config(
          std::make_shared<DirectAccessConfigState>(settings.config_enabled, settings.config_store, access)),
      probe(std::make_shared<ProbeState>(settings.probe_enabled, settings.probe_store)),
      validator(std::make_shared<ValidatorStore>(settings.validator_store)),
      attempts(std::make_shared<PairingAttempts>()),
      validator_authority(std::make_shared<TrustedValidatorState>(validator)),
      enrollment(std::make_shared<ValidatorEnrollmentState>()),
      lifecycle(std::make_shared<LifecycleApprovalStore>()) {}

bool DirectAccessServices::direct_access_enabled() const { return access->enabled(); }

bool DirectAccessServices::configuration_active() const { return config->live(); }

// Refusal is an empty authorization. The cookie is looked up only once the switches are on and a
// verified configuration is active.
EntranceAuthorization DirectAccessServices::authorize_entrance(std::string_view cookie_value) const {
  return config->with_lock([&](const DirectAccessConfigState::Inner& inner) -> EntranceAuthorization {
    if (!config->enabled() || !inner.verified || !inner.active || !access->enabled()) return {};
    const auto digest = access->authorizations.lookup(cookie_value, unix_now_secs());
    if (!digest) return {};
    EntranceBinding binding;
    // The binding carries the digest found for the cookie, not the cookie, and the generation read
    // under this same lock. It therefore names exactly the configuration that passed the check
    // above.
    binding.token_digest = *digest;
    binding.configuration_id = inner.generation.bytes;
    return {true, binding};
  });
}

// Call with the configuration lock held, since `inner` is read directly. A binding issued under
// generation A fails once the generation is B, even if its entrance authorization is still valid.
bool DirectAccessServices::binding_current(const DirectAccessConfigState::Inner& inner,
                                           const EntranceBinding& binding) const {
  return config->enabled() && access->enabled() && inner.verified && inner.active &&
         binding.configuration_id == inner.generation.bytes &&
         access->authorizations.validate_binding(binding.token_digest);
}

bool DirectAccessServices::staged_probe_authorizes(std::string_view method, std::string_view path,
                                                   std::optional<std::string_view> host) const {
  if (method != "POST" || !host) return false;
  return config->with_lock([&](const DirectAccessConfigState::Inner& inner) {
    // Expiry is exclusive: a stage with expires_at 1000 is accepted at 999 and refused at 1000.
    if (!config->enabled() || !inner.staged || inner.staged->expires_at <= unix_now_secs()) return false;
    // The host is matched without regard to case, the path exactly. For probe id "ab12" only
    // "/p/ab12" passes, not "/p/AB12" or "/p/ab12/".
    return equal_ignoring_case(*host, inner.staged->endpoint.authority()) &&
           path == "/p/" + inner.staged->probe_id;
  });
}

bool DirectAccessServices::active_authority_matches_host(std::string_view host) const {
  const auto e = endpoint_in_force(*config, true);
  return e && equal_ignoring_case(host, e->authority());
}

// Origins are compared with canonical_origin(), hosts with authority(); the two forms are not
// interchangeable.
bool DirectAccessServices::active_authority_matches_origin(std::string_view origin) const {
  const auto e = endpoint_in_force(*config, true);
  return e && equal_ignoring_case(origin, e->canonical_origin());
}

// Accepts only a verified endpoint whose active flag is off. Once it is active, this returns false
// and the active_* queries take over.
bool DirectAccessServices::inactive_enrollment_authority_matches_host(std::string_view host) const {
  const auto e = endpoint_in_force(*config, false);
  return e && equal_ignoring_case(host, e->authority());
}

bool DirectAccessServices::inactive_enrollment_authority_matches_origin(std::string_view origin) const {
  const auto e = endpoint_in_force(*config, false);
  return e && equal_ignoring_case(origin, e->canonical_origin());
}

std::optional<EndpointScheme> DirectAccessServices::active_endpoint_scheme() const {
  const auto e = endpoint_in_force(*config, true);
  if (!e) return std::nullopt;
  return scheme_of(*e);
}

std::optional<EndpointScheme> DirectAccessServices::inactive_enrollment_endpoint_scheme() const {
  const auto e = endpoint_in_force(*config, false);
  if (!e) return std::nullopt;
  return scheme_of(*e);
}

// Uses the same expiry test as staged_probe_authorizes, so an expired stage reports no scheme;
// keep the two in step.
std::optional<EndpointScheme> DirectAccessServices::staged_probe_endpoint_scheme() const {
  return config->with_lock([&](const DirectAccessConfigState::Inner& inner) -> std::optional<EndpointScheme> {
    if (!config->enabled() || !inner.staged || inner.staged->expires_at <= unix_now_secs())
      return std::nullopt;
    return scheme_of(inner.staged->endpoint);
  });
}

bool DirectAccessServices::enrollment_browser_authorized(std::string_view cookie_value) const {
  return enrollment->browser_authorized(cookie_value);
}

std::optional<std::string> DirectAccessServices::probe_id() const {
  if (!probe->enabled()) return std::nullopt;
  // Reading the identity can fail even with the probe switched on, and callers see the same empty
  // result in both cases.
  auto identity = ProbeIdentityStore::identity(*probe);
  if (!identity) return std::nullopt;
  return identity->probe_id;
}

std::optional<http::Response> DirectAccessServices::pending_pair(AppState& state,
                                                                 const EntranceBinding& binding,
                                                                 const boost::asio::ip::address& client,
                                                                 std::string_view code) const {
  // With a stale binding the code is not tried at all and the result is none. Otherwise pairing
  // runs entirely under the configuration lock, so the claim list and the generation cannot change
  // in between. The limiter is passed without its mutex held.
  return pending_operation(binding, [&](DirectAccessConfigState::Inner& inner) {
    return pair_direct_access(state, *attempts, client, code, binding.token_digest, inner.pending,
                              inner.generation);
  });
}

std::optional<http::Response> DirectAccessServices::pending_pair_status(
    AppState& /*state*/, const EntranceBinding& binding, const boost::asio::ip::address& client,
    const std::function<http::Response(const AttemptsLeft&)>& answer) const {
  return pending_operation(binding, [&](DirectAccessConfigState::Inner&) {
    // The inner lambda limits the mutex to the count, so `answer` runs after it is released,
    // though still under the configuration lock. The lock order here is configuration first,
    // attempts second.
    const AttemptsLeft left = [this, &client] {
      std::lock_guard lock(attempts->mutex);
      return attempts->remaining(client, PendingClock::now());
    };
    return answer(left);
  });
}

// The returned pointer shares ownership, so the services stay alive while a caller holds it.
// Callers must test for null.
std::shared_ptr<DirectAccessServices> services_of(const AppState& state) {
  return state.direct_access_services;
}

}  // namespace virelant::direct_access
