#pragma once
// Privacy Screen: black overlay windows over every monitor, drawn by the
// overlay program, kept out of screen capture before they are shown, so the
// local screen is dark while Viewers still see the desktop. The coordinator
// serialises every operation, decides whether an enable still stands, and
// sends "privacy_screen_update" to every Viewer after each one. Runtime
// only: every start begins "off".
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/privacy_overlay/overlay_host.hpp"
#include "server/media/capture_supervisor.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/channel.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant {
struct AppState;
}
namespace virelant::session {
class ConnectionAuthority;
}

namespace virelant::device::privacy_screen {

using platform::privacy_overlay::OverlayFactory;
using platform::privacy_overlay::OverlaySession;
using VoidResult = std::expected<void, std::string>;

enum class PrivacyScreenState : std::uint8_t { Off = 0, Enabling = 1, On = 2, Disabling = 3, Failed = 4 };
std::string_view privacy_screen_state_text(PrivacyScreenState state);

enum class PrivacyScreenDisableReason : std::uint8_t {
  RemoteRequest,
  LastSessionDisconnected,
  BeforeReboot,
  AgentShutdown,
  Diagnostic,
};
logging::Words disable_reason_text(PrivacyScreenDisableReason reason);

// The one error callers compare against.
inline constexpr std::string_view kEnableRevoked = "Privacy Screen enable revoked";

class CaptureExclusion {
 public:
  virtual ~CaptureExclusion() = default;
  // An empty list clears the exclusion.
  virtual VoidResult set_excluded_window_ids(const std::vector<std::uint32_t>& ids) = 0;
};

// Hands the ids to the capture supervisor and waits at most 5 s for it.
class AgentCaptureExclusion final : public CaptureExclusion {
 public:
  explicit AgentCaptureExclusion(async::ChannelSender<media::CaptureControl> control)
      : capture_control_(std::move(control)) {}
  VoidResult set_excluded_window_ids(const std::vector<std::uint32_t>& ids) override;

 private:
  async::ChannelSender<media::CaptureControl> capture_control_;
};

class PrivacyScreenCore {
 public:
  virtual ~PrivacyScreenCore() = default;
  virtual PrivacyScreenState status() const = 0;
  virtual VoidResult enable() = 0;
  virtual VoidResult disable() = 0;
  virtual VoidResult overlay_exited() = 0;
};

class PrivacyScreenManager final : public PrivacyScreenCore {
 public:
  PrivacyScreenManager(std::unique_ptr<OverlayFactory> factory, std::unique_ptr<CaptureExclusion> exclusion)
      : factory_(std::move(factory)), exclusion_(std::move(exclusion)) {}
  PrivacyScreenState status() const override { return state_; }
  VoidResult enable() override;
  VoidResult disable() override;
  VoidResult overlay_exited() override;

 private:
  VoidResult fail_enable(std::string error);

  std::unique_ptr<OverlayFactory> factory_;
  std::unique_ptr<CaptureExclusion> exclusion_;
  PrivacyScreenState state_ = PrivacyScreenState::Off;
  std::unique_ptr<OverlaySession> session_;
};

// Used when the overlay program cannot be found: refuses every enable.
class UnavailablePrivacyScreen final : public PrivacyScreenCore {
 public:
  explicit UnavailablePrivacyScreen(std::string reason) : reason_(std::move(reason)) {}
  PrivacyScreenState status() const override { return PrivacyScreenState::Off; }
  VoidResult enable() override { return std::unexpected(reason_); }
  VoidResult disable() override { return {}; }
  VoidResult overlay_exited() override { return {}; }

 private:
  std::string reason_;
};

// What an HTTP enable captured of its caller, checked again around the
// native work.
struct AuthorityContext {
  std::shared_ptr<session::ConnectionAuthority> authority;
  std::uint64_t role_work_generation = 0;
  std::string session_token;
  std::shared_ptr<AppState> state;
};

class PrivacyScreenCoordinator {
 public:
  PrivacyScreenCoordinator(async::BroadcastSender<std::string> events,
                           std::unique_ptr<PrivacyScreenCore> core)
      : events_(std::move(events)), core_(std::move(core)) {}

  // Every operation blocks; run them on the blocking pool.
  std::string status() const;
  std::expected<std::string, std::string> enable(std::string_view actor_role);
  std::expected<std::string, std::string> enable_if_authorized(std::string_view actor_role,
                                                               std::uint64_t intent_generation,
                                                               const AuthorityContext& context);
  // The agent's own switch-off (shutdown, the last session gone, a
  // diagnostic), or a remote session's as `cause`.
  std::expected<std::string, std::string> disable(PrivacyScreenDisableReason reason,
                                                  std::optional<std::string_view> actor_role,
                                                  logging::Cause cause = logging::Cause::agent());
  std::expected<std::string, std::string> local_recovery_observed();

  std::uint64_t intent_generation() const { return intent_generation_.load(std::memory_order_acquire); }
  // The roster was quarantined: no enable succeeds again in this process.
  // The switch-off for the agent's shutdown does the same.
  void revoke_enabling();
  bool enabling_revoked() const { return enable_revoked_.load(std::memory_order_acquire); }

 private:
  template <class StillStands>
  std::expected<std::string, std::string> locked_enable(std::string_view actor_role, logging::Cause cause,
                                                        StillStands still_stands);
  void send_event_locked();

  async::BroadcastSender<std::string> events_;
  mutable std::mutex mutex_;
  std::unique_ptr<PrivacyScreenCore> core_;
  std::atomic<std::uint64_t> intent_generation_{0};
  std::atomic<bool> enable_revoked_{false};
};

// {"state":…,"type":"privacy_screen_update"}
std::string privacy_screen_event(std::string_view state_text);

// Start-up: the coordinator over the overlay program (or an unavailable
// core when it is missing), its exit monitor started, and the
// initial-state line logged.
std::shared_ptr<PrivacyScreenCoordinator> start_privacy_screen(
    async::BroadcastSender<std::string> events, async::ChannelSender<media::CaptureControl> control);
// The same over a given factory and its exit notifications (tests).
std::shared_ptr<PrivacyScreenCoordinator> start_privacy_screen_with(
    async::BroadcastSender<std::string> events, std::unique_ptr<PrivacyScreenCore> core,
    std::shared_ptr<platform::privacy_overlay::ExitNotifications> exits);

}  // namespace virelant::device::privacy_screen
