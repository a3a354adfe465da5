#pragma once
// The Direct Access state of one agent, created once at start-up: the
// entrance store and authorizations, the verified configuration with its
// claim list, the probe identity, the Trusted Validator's store and the
// pairing-attempt limiter. It answers request security and the handlers
// through the DirectAccessGate interface of the core.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/direct_access_gate.hpp"
#include "server/direct_access/config_store.hpp"
#include "server/direct_access/entrance.hpp"
#include "server/direct_access/lifecycle_approvals.hpp"
#include "server/direct_access/pending_connection.hpp"
#include "server/direct_access/probe.hpp"
#include "server/direct_access/validator_challenges.hpp"
#include "server/direct_access/validator_enrollment.hpp"
#include "server/direct_access/validator_store.hpp"

namespace virelant::direct_access {

// The switches and store paths read at start-up.
struct DirectAccessSettings {
  bool direct_access_enabled = false;
  bool config_enabled = false;
  bool probe_enabled = false;
  std::filesystem::path entrance_store;
  std::filesystem::path config_store;
  std::filesystem::path validator_store;
  std::filesystem::path probe_store;

  // VIRELANT_*_STORE when set, else the file in `config_dir`; the switches
  // as given.
  static DirectAccessSettings from_env(const std::filesystem::path& config_dir, bool direct_access_enabled,
                                       bool config_enabled, bool probe_enabled);
};

class DirectAccessServices final : public DirectAccessGate {
 public:
  // Loads every store; never fails.
  explicit DirectAccessServices(const DirectAccessSettings& settings);

  std::shared_ptr<DirectAccessState> access;
  std::shared_ptr<DirectAccessConfigState> config;
  std::shared_ptr<ProbeState> probe;
  std::shared_ptr<ValidatorStore> validator;
  std::shared_ptr<PairingAttempts> attempts;
  std::shared_ptr<TrustedValidatorState> validator_authority;
  std::shared_ptr<ValidatorEnrollmentState> enrollment;
  std::shared_ptr<LifecycleApprovalStore> lifecycle;

  // --- DirectAccessGate ---
  bool direct_access_enabled() const override;
  EntranceAuthorization authorize_entrance(std::string_view cookie_value) const override;
  bool staged_probe_authorizes(std::string_view method, std::string_view path,
                               std::optional<std::string_view> host) const override;
  bool active_authority_matches_host(std::string_view host) const override;
  bool active_authority_matches_origin(std::string_view origin) const override;
  bool inactive_enrollment_authority_matches_host(std::string_view host) const override;
  bool inactive_enrollment_authority_matches_origin(std::string_view origin) const override;
  std::optional<EndpointScheme> active_endpoint_scheme() const override;
  std::optional<EndpointScheme> inactive_enrollment_endpoint_scheme() const override;
  std::optional<EndpointScheme> staged_probe_endpoint_scheme() const override;
  bool enrollment_browser_authorized(std::string_view cookie_value) const override;
  std::optional<std::string> probe_id() const override;
  bool configuration_active() const override;
  std::optional<http::Response> pending_pair(AppState& state, const EntranceBinding& binding,
                                             const boost::asio::ip::address& client,
                                             std::string_view code) const override;
  std::optional<http::Response> pending_pair_status(
      AppState& state, const EntranceBinding& binding, const boost::asio::ip::address& client,
      const std::function<http::Response(const AttemptsLeft&)>& answer) const override;

  // The pending-operation gate: under the configuration lock, while Direct
  // Access is live and `binding` belongs to the current generation with a
  // live entrance authorization, runs `fn(inner)`; none otherwise.
  template <class Fn>
  auto pending_operation(const EntranceBinding& binding, Fn&& fn) const
      -> std::optional<decltype(fn(std::declval<DirectAccessConfigState::Inner&>()))> {
    return config->with_lock(
        [&](DirectAccessConfigState::Inner& inner) -> std::optional<decltype(fn(inner))> {
          if (!binding_current(inner, binding)) return std::nullopt;
          return fn(inner);
        });
  }

 private:
  bool binding_current(const DirectAccessConfigState::Inner& inner, const EntranceBinding& binding) const;
};

// The Direct Access state held by `state`, or null.
std::shared_ptr<DirectAccessServices> services_of(const AppState& state);

}  // namespace virelant::direct_access
