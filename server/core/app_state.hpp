#pragma once
// The one shared state of the agent, built once by the start-up sequence and
// shared by reference count with every handler and task. AppState has no lock
// of its own: each member that changes at run time brings its own
// synchronisation, plain values are fixed for the life of the process.
//
// Members are declared in release order. Areas add their members here when
// they land; keep heavy headers out (forward-declare and hold shared_ptr).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <functional>
#include <string_view>
#include <variant>

#include "server/core/config.hpp"
#include "server/core/pairing_code.hpp"
#include "server/core/sessions.hpp"
#include "server/http/response.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/channel.hpp"
#include "shared/async/poison_mutex.hpp"
#include "shared/async/watch.hpp"

namespace virelant {
class DirectAccessGate;
namespace async {
class WorkGate;
}
namespace direct_access {
class DirectAccessServices;
}
namespace session {
class PresenceSessions;
class QuarantineHandler;
}  // namespace session
namespace media {
struct CapturedScreenFrame;
struct SetDisplay;
struct SetPrivacyExcludedWindowIds;
class CaptureHealth;
class DisplayCoordinator;
class RemotePerfMetrics;
struct AudioTransportStats;
}  // namespace media
namespace rate_limit {
class PreAuthLimiter;
}
namespace proxy_ingress {
class ProxyIngressDiagnostic;
}
namespace media::image_updates {
struct SharedDamageJournal;
class SharedImageEncoder;
}  // namespace media::image_updates
namespace live::displays {
class DisplaySwitchPermit;
}
namespace device::input::backend {
class InputBackend;
}
namespace device::input::lifecycle {
class InputLifecycle;
}
namespace platform::clipboard {
class ClipboardBackend;
}
namespace live::clipboard {
struct GuardedClipboardState;
}
namespace device::reboot {
class RebootHelper;
class RebootCoordinator;
class RestartHooks;
}  // namespace device::reboot
namespace device::reboot_reconnect {
class ReconnectStore;
}
namespace device::input_block {
class InputBlockCoordinator;
}
namespace device::privacy_screen {
class PrivacyScreenCoordinator;
}
namespace files {
class FileService;
}
namespace downloads {
class DownloadSources;
}
namespace audio {
class AudioEngine;
class AudioLifecycle;
struct AudioMediaFrame;
}  // namespace audio

struct AppState {
  // --- members with interior state (release order) ---

  // Newest captured frame (null: none yet), capture health (set at
  // start-up), damage journal.
  async::WatchSender<std::shared_ptr<const media::CapturedScreenFrame>> latest_frame =
      async::watch_channel<std::shared_ptr<const media::CapturedScreenFrame>>(nullptr).first;
  std::shared_ptr<const media::CaptureHealth> capture_health;
  std::shared_ptr<media::image_updates::SharedDamageJournal> damage_journal;
  // One JPEG for every Viewer that wants the same update. The start-up sets
  // it, the damage journal and the performance record; Viewer streams need
  // all three.
  std::shared_ptr<media::image_updates::SharedImageEncoder> image_encoder;

  // Token -> session. Self-locking, so also usable from a const view
  // (request security validates, and so renews, sessions).
  mutable SessionsTable sessions;

  // The live roster as the sessions code sees it; null: nobody is Admin.
  std::shared_ptr<LiveRosterAccess> live_roster;

  // The live roster itself, behind the roster lock (session::lock_roster);
  // created by session::install_live_state.
  std::shared_ptr<async::PoisonMutex<session::PresenceSessions>> roster;
  // What a quarantined roster switches off (device::fail_open::quarantine_handler);
  // null: nothing.
  std::shared_ptr<session::QuarantineHandler> quarantine_handler;

  // Complete JSON texts for every connected Viewer (presence, kicks);
  // keeps the 32 most recent. Created by session::install_live_state.
  async::BroadcastSender<std::string> viewer_events;

  // The pairing code; every use takes its mutex.
  GuardedPairingState pairing;

  // Mode label shown by the status API.
  std::string access_mode_label;

  // The proxy-ingress listener's state; null reads as "unavailable".
  std::shared_ptr<proxy_ingress::ProxyIngressDiagnostic> proxy_ingress_diagnostic;

  std::string target_id;          // from target-identity.json
  std::string agent_instance_id;  // new UUID v7 per start

  std::string cached_page;  // index.html of the web client folder, or empty

  // Displays and the capture supervisor's control channel (its message
  // type is media::CaptureControl).
  std::shared_ptr<media::DisplayCoordinator> displays;
  async::ChannelSender<std::variant<media::SetDisplay, media::SetPrivacyExcludedWindowIds>> capture_control;
  // Serialises display selections (live::displays::mount_display_routes creates it).
  std::shared_ptr<live::displays::DisplaySwitchPermit> display_switch_permit;

  // What request security and the handlers read of the Direct Access state;
  // null reads as "not active".
  std::shared_ptr<DirectAccessGate> direct_access;
  // The same Direct Access state with its stores (direct_access area); null
  // while none was created.
  std::shared_ptr<direct_access::DirectAccessServices> direct_access_services;

  // One limiter for both listeners' pre-authentication routes.
  std::shared_ptr<rate_limit::PreAuthLimiter> pre_auth_limiter;

  // The instrumented native input back end (device::input::create_input_backend).
  std::shared_ptr<device::input::backend::InputBackend> input_backend;
  // The input lifecycle, created once on first use
  // (device::input::lifecycle::InputLifecycle::get_or_create); read under the mutex.
  std::mutex input_lifecycle_mutex;
  std::shared_ptr<device::input::lifecycle::InputLifecycle> input_lifecycle;

  // Clipboard sync (live::clipboard::install_clipboard_state): the back end, the
  // shared state behind its mutex, and the "clipboard_update" texts for
  // every connection (keeps the 32 most recent).
  std::shared_ptr<platform::clipboard::ClipboardBackend> clipboard_backend;
  std::shared_ptr<live::clipboard::GuardedClipboardState> clipboard_state;
  async::BroadcastSender<std::string> clipboard_updates = async::broadcast_channel<std::string>(32).first;

  // The agent's performance record (recorders do nothing while reporting is
  // off; whether it is on is its enabled()) and the audio engine's transport
  // counters that the report reads.
  std::shared_ptr<media::RemotePerfMetrics> remote_perf;
  std::shared_ptr<media::AudioTransportStats> audio_transport_stats;
  // Remote restart: the privileged helper's client, the one pending restart,
  // what is switched off before it (null: nothing to switch off), and the
  // reconnect store (built switched off).
  std::shared_ptr<device::reboot::RebootHelper> reboot_helper;
  std::shared_ptr<device::reboot::RebootCoordinator> reboot_coordinator;
  std::shared_ptr<device::reboot::RestartHooks> restart_hooks;
  std::shared_ptr<device::reboot_reconnect::ReconnectStore> reconnect_store;

  // Block Target Input and Privacy Screen (device area); null: not set up,
  // which the routes answer as unavailable.
  std::shared_ptr<device::input_block::InputBlockCoordinator> input_block;
  std::shared_ptr<device::privacy_screen::PrivacyScreenCoordinator> privacy_screen;
  // Whether a remote restart is pending (restart area); unset: never.
  std::function<bool()> restart_pending;

  // The Files API's root-confined service (home folder from HOME at start,
  // the visibility policy); every Files request works on its own copy.
  std::shared_ptr<const files::FileService> file_service;
  // The download folder's sources, built at start and never replaced; null
  // answers every download-folder route with IO_ERROR.
  std::shared_ptr<const downloads::DownloadSources> download_sources;
  // Admits the memory-heavy Files and download-folder requests (listings,
  // archives, bulk operations) a few at a time; set up with their routes.
  std::shared_ptr<async::WorkGate> heavy_work;

  // Audio (audio::install_audio_state): the engine behind its own mutex, the
  // lifecycle that alone starts and stops it, the frame broadcast (also the
  // engine's packet output; keeps the 256 most recent), and the count of
  // listening /ws/audio sockets.
  std::shared_ptr<async::PoisonMutex<audio::AudioEngine>> audio_engine;
  std::shared_ptr<audio::AudioLifecycle> audio_lifecycle;
  async::BroadcastSender<audio::AudioMediaFrame> audio_frames;
  std::atomic<std::uint64_t> audio_listener_count{0};

  // --- plain values fixed at start-up ---
  std::chrono::seconds idle_viewer_timeout{3600};
  std::uint64_t idle_session_lifetime_secs = 1440 * 60;
  std::uint64_t absolute_session_lifetime_secs = 10080 * 60;
  std::uint64_t upload_max_file_bytes = 50ull * 1024 * 1024;
  std::uint32_t upload_max_files = 5;
  bool mode_requires_pairing = false;
  // Presence configuration (session::parse_presence_config).
  std::chrono::seconds controller_release_grace{10};
  bool upload_requires_controller = true;
  std::chrono::seconds control_request_ttl{60};
  AccessMode access_mode = AccessMode::Local;
  std::uint32_t target_fps = 10;                // 1..30
  std::uint8_t jpeg_quality = 85;               // 1..100
  std::uint64_t clipboard_max_bytes = 1048576;  // largest clipboard text, in bytes
  bool internal_audio_enabled = true;           // VIRELANT_FEATURE_INTERNAL_AUDIO
};

std::string_view access_mode_label(AccessMode mode);

// The web client's page (the cached index.html) with exactly its three
// headers: served for /viewer, /validator and the validator enrollment page.
http::Response web_client_page(const AppState& state);

}  // namespace virelant
