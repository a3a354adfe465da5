#include "server/agent/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "config/build_identity.hpp"
#include "platform/input_block/input_gate.hpp"
#include "server/agent/abandoned_sweep.hpp"
#include "server/agent/router.hpp"
#include "server/agent/shutdown.hpp"
#include "server/core/access_mode.hpp"
#include "server/core/app_state.hpp"
#include "server/core/config.hpp"
#include "server/core/direct_access_gate.hpp"
#include "server/core/logging.hpp"
#include "server/core/pairing_code.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/core/sessions.hpp"
#include "server/core/startup_output.hpp"
#include "server/core/status_api.hpp"
#include "server/device/device_restart_hooks.hpp"
#include "server/device/fail_open.hpp"
#include "server/device/input_block.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/device/native_input_backend.hpp"
#include "server/device/privacy_screen.hpp"
#include "server/device/privacy_screen_api.hpp"
#include "server/device/reboot_coordinator.hpp"
#include "server/device/reconnect_store.hpp"
#include "server/direct_access/credential_socket.hpp"
#include "server/direct_access/desktop_bridge.hpp"
#include "server/direct_access/services.hpp"
#include "server/files/downloads/download_sources.hpp"
#include "server/files/quick_upload.hpp"
#include "server/http/connection_limit.hpp"
#include "server/http/server.hpp"
#include "server/live/clipboard.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/media/audio/audio_setup.hpp"
#include "server/media/capture_health.hpp"
#include "server/media/capture_supervisor.hpp"
#include "server/media/displays.hpp"
#include "server/media/image_updates.hpp"
#include "server/media/remote_perf_report.hpp"
#include "server/media/shared_encoder.hpp"
#include "server/media/stream_prefs.hpp"
#include "server/session/presence_sessions.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/first_of.hpp"
#include "shared/async/own_strand.hpp"
#include "shared/async/task.hpp"
#include "shared/async/watch.hpp"
#include "shared/base/log_text.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/uuid.hpp"
#include "shared/identity/target_identity.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::agent::startup {

namespace fs = std::filesystem;
using logging::log_error;
using logging::log_info;
using logging::log_warn;

// Start-up's own file work (the settings, the stores, the web folder), run
// by the thread that runs the steps; the shutdown's runs on the pool. Only
// that thread's mark is held off, and only for the call, never across a
// wait: a background task or a connection it runs meanwhile stays checked.
class OwnFileSteps {
 public:
  template <class Step>
  static decltype(auto) run(Step&& step) {
    const base::NotServingYet held;
    return std::forward<Step>(step)();
  }
};

void print_error_line(std::string_view line) {
  std::string text = base::printable_line(line);
  text.push_back('\n');
  // Best effort: a closed standard error must not stop the exit path.
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void fatal_exit(int status) {
  logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint16_t kProxyIngressPort = 26819;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

// How long a client may take to send a request's header.
std::chrono::milliseconds http_header_timeout() {
  return base::read_duration<std::chrono::milliseconds>(base::setting::http_header_timeout_ms);
}

std::string read_index_page(const fs::path& dir) {
  std::ifstream in(dir / "index.html", std::ios::binary);
  if (!in) {
    log_warn("SPA index.html not found at " + base::bound_text(dir.string()) + ": " + std::strerror(errno) +
             "; /viewer deep links will serve an empty document");
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

boost::asio::awaitable<void> shutdown_sequence(std::shared_ptr<AppState> state_ptr,
                                               agent::shutdown::SignalSender shutdown_tx,
                                               async::TaskHandle proxy_task,
                                               async::WatchSender<bool> capture_stop,
                                               async::TaskHandle capture_task) {
  AppState& state = *state_ptr;
  // The shutdown request first, so that every other waiter sees the signal.
  const auto executor = co_await boost::asio::this_coro::executor;
  agent::shutdown::request_shutdown(&state, shutdown_tx, executor);

  // Proxy ingress.
  if (!proxy_task.is_finished() || !proxy_task.name().empty()) {
    auto outcome = co_await proxy_task.join();
    if (outcome.kind == async::TaskOutcome::Kind::Failed) {
      state.proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::Unavailable);
      log_error("Direct Access proxy ingress task stopped unexpectedly: " + outcome.error);
    }
  }

  // Audio: the packet loop (1 s) and the native stop (5 s).
  if (state.audio_lifecycle) co_await state.audio_lifecycle->shutdown(state_ptr);
  // Input: release held keys and buttons within 5 s.
  co_await device::input::lifecycle::InputLifecycle::finish_shutdown(state_ptr);

  // The counts still held back belong before the stopping lines: a late line
  // after them would read as an action taken while the agent stopped.
  logging::flush_client_lines();
  log_info("Direct Access runtime diagnostic", {{"event", "da_agent_stopping"}});

  // Privacy Screen off.
  if (state.privacy_screen) {
    auto privacy = state.privacy_screen;
    auto switch_off = [privacy] {
      return privacy->disable(device::privacy_screen::PrivacyScreenDisableReason::AgentShutdown,
                              std::nullopt);
    };
    auto off = co_await async::run_blocking(std::move(switch_off));
    if (!off) log_warn("[privacy-screen] shutdown_cleanup=" + off.error());
  }
  // Block Target Input off.
  if (state.input_block) {
    auto block = state.input_block;
    block->desired.store(false);
    auto reconcile = [block] { return block->reconcile(); };
    auto off = co_await async::run_blocking(std::move(reconcile));
    if (!off) log_warn("[input-block] shutdown_cleanup=" + off.error());
  }
  // Screen capture.
  capture_stop.send(true);
  // Named first: g++ 12 destroys a capturing temporary lambda twice inside co_await.
  auto join_capture = [capture_task] { return capture_task.join_blocking(std::chrono::seconds(5)); };
  const bool capture_ended = co_await async::run_blocking(std::move(join_capture));
  if (!capture_ended) {
    log_warn("screen capture shutdown exceeded 5 seconds");
  } else if (capture_task.outcome().kind == async::TaskOutcome::Kind::Failed) {
    log_warn("screen capture task stopped unexpectedly: " + capture_task.outcome().error);
  }

  print_stop_banner();
}

namespace {

// The shutdown signal, and the signals that raise it before the signal task
// takes them over.
struct ShutdownSignal {
  async::WatchSender<bool> tx;
  async::WatchReceiver<bool> rx;
  std::shared_ptr<agent::shutdown::ShutdownSignals> signals;
  // The launch-pipe reader's raise, which ends with the start-up body.
  std::unique_ptr<agent::shutdown::ThreadAction> foreground_raise;
};

// The shutdown signal and the launch-pipe watcher.
ShutdownSignal shutdown_signal_and_launch_pipe(const boost::asio::any_io_executor& executor) {
  auto channel = async::watch_channel<bool>(false);
  ShutdownSignal shutdown{std::move(channel.first), std::move(channel.second), nullptr, nullptr};
  // Ctrl+C and SIGTERM answered from here on: they raise the signal, and the
  // start stops at its next look at it (the address wait, or just before
  // binding). The signal task takes them over once the agent serves.
  shutdown.signals = agent::shutdown::register_shutdown_signals(executor, shutdown.tx);
  shutdown.foreground_raise =
      std::make_unique<agent::shutdown::ThreadAction>([tx = shutdown.tx]() mutable { tx.send(true); });
  if (auto watched = agent::shutdown::watch_foreground_parent(shutdown.foreground_raise->runner());
      !watched) {
    print_error_line("Could not supervise foreground Agent: " + watched.error());
    fatal_exit(1);
  }
  return shutdown;
}

// The settings file, logging, and the build identity line.
config::AgentConfig settings_and_logging() {
  config::AgentConfig agent_config = config::AgentConfig::load();
  agent_log::setup();
  if (agent_config.background_persistence_enabled) {
    log_info("Background agent auto-start enabled (config: " + config::AgentConfig::config_path().string() +
             ")");
  }
  log_info("Virelant Agent build identity", {{"version", std::string(build_identity::kAgentVersion)},
                                             {"protocol", std::to_string(build_identity::protocol_version())},
                                             {"build", build_identity::short_revision()}});
  return agent_config;
}

AppConfig configuration() {
  auto parsed = parse_config();
  if (!parsed) {
    log_error("Configuration error: " + parsed.error());
    fatal_exit(78);
  }
  return *parsed;
}

struct ListenAddress {
  AccessMode mode = AccessMode::Local;
  std::string host;
  DetectedIps detected;
};

// The access mode and the listening host, waiting for the mode's address
// when it is missing; none when asked to stop while waiting.
boost::asio::awaitable<std::optional<ListenAddress>> address_and_access_mode(
    const AppConfig& app_config, const config::AgentConfig& agent_config, const ShutdownSignal& shutdown) {
  auto selection = OwnFileSteps::run([&] {
    return select_access_mode(app_config, agent_config,
                              agent::shutdown::stop_requested_descriptor(*shutdown.signals));
  });
  if (!selection) {
    if (!selection.error().message.empty()) print_error_line(selection.error().message);
    fatal_exit(selection.error().exit_status);
  }
  ListenAddress address{selection->mode, selection->host, selection->detected};
  if (selection->address_wait_needed) {
    auto outcome = co_await async::first_of(wait_for_access_address(address.mode, address.detected),
                                            async::wait_until_true(shutdown.rx));
    // Asked to stop while waiting: nothing is bound yet, so stop quietly.
    if (outcome.index() == 1) co_return std::nullopt;
    auto waited = std::get<0>(std::move(outcome));
    if (!waited) {
      print_startup_blocked(waited.error().sentence);
      fatal_exit(waited.error().exit_status);
    }
    address.host = *waited;
  }
  co_return address;
}

// Session lifetimes and origins, the streams between capture and Viewers,
// the displays and clipboard back ends, capture settings and limits.
struct Streams {
  SessionLifetimes lifetimes;
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_hosts;
  std::pair<async::WatchSender<media::FrameWatchValue>, async::WatchReceiver<media::FrameWatchValue>>
      frame_channel;
  std::shared_ptr<media::image_updates::SharedDamageJournal> damage_journal;
  std::pair<async::ChannelSender<media::CaptureControl>, async::ChannelReceiver<media::CaptureControl>>
      control_channel;
  std::shared_ptr<media::DisplayCoordinator> display_coordinator;
  std::shared_ptr<platform::clipboard::ClipboardBackend> clipboard_backend;
  std::uint64_t clipboard_max_bytes = 0;
  std::uint64_t fps = 0;
  std::uint64_t quality = 0;
  bool remote_perf = false;
  std::shared_ptr<media::RemotePerfMetrics> perf_metrics;
  std::uint64_t upload_max_file_mb = 0;
  std::uint64_t upload_max_files = 0;
  std::chrono::seconds idle_viewer_timeout{0};
};

Streams streams_and_settings(const AppConfig& app_config, const ListenAddress& address) {
  Streams s;
  s.lifetimes = session_lifetimes_from_env();
  s.allowed_origins =
      build_allowed_origins(app_config.port, app_config.bind_host, address.mode, address.detected);
  s.allowed_hosts = allowed_hosts_from_origins(s.allowed_origins);
  // The Viewer event broadcast comes with the live session.
  s.frame_channel = media::frame_watch_channel();
  // Viewer streams subscribe their own receivers, which the capture counts
  // to know whether anybody watches; this one would count forever.
  s.frame_channel.second = {};
  s.damage_journal = std::make_shared<media::image_updates::SharedDamageJournal>();
  s.control_channel = media::capture_control_channel();
  // The Privacy Screen and Block Target Input coordinators are built with
  // AppState, which owns the Viewer event broadcast they report on.
  s.display_coordinator = media::discover_displays();
  // The clipboard broadcast is created with its state; the audio broadcast
  // with the audio engine.
  s.clipboard_backend = live::clipboard::create_clipboard_backend();
  s.clipboard_max_bytes = live::clipboard::clipboard_max_bytes_from_env();

  s.fps = base::read(base::setting::target_fps);
  s.quality = base::read(base::setting::jpeg_quality);
  s.remote_perf = base::read(base::setting::remote_perf);
  s.perf_metrics = std::make_shared<media::RemotePerfMetrics>(s.remote_perf);
  s.perf_metrics->set_stream_settings(static_cast<std::uint32_t>(s.fps),
                                      static_cast<std::uint8_t>(s.quality));
  std::string capture_line = "Remote capture: target=" + std::to_string(s.fps) +
                             " FPS, JPEG quality=" + std::to_string(s.quality) + ", binary WebSocket";
  // Image updates hold every quality to their range; say so when it bites.
  const auto image_quality =
      std::clamp<std::uint64_t>(s.quality, media::kMinImageQuality, media::kMaxImageQuality);
  if (image_quality != s.quality) {
    capture_line += " (image updates hold " + std::string(base::setting::jpeg_quality.info.name) + " to " +
                    std::to_string(media::kMinImageQuality) + "-" + std::to_string(media::kMaxImageQuality) +
                    ": quality " + std::to_string(image_quality) + ")";
  }
  log_info(capture_line);

  s.upload_max_file_mb = base::read(base::setting::upload_max_file_size_mb);
  s.upload_max_files = base::read(base::setting::upload_max_files);
  s.idle_viewer_timeout = idle_viewer_timeout_from_env(process_env());
  return s;
}

// The Target and instance identities, the stores, the audio engine, the
// first pairing code and the web client folder.
struct Stores {
  fs::path config_dir;
  std::string target_id;
  std::string agent_instance_id;
  std::shared_ptr<device::reboot_reconnect::ReconnectStore> reconnect_store;
  audio::AudioStartup audio_startup;
  std::shared_ptr<direct_access::DirectAccessServices> direct_access_services;
  bool pairing_required = false;
  std::string first_code;
  fs::path static_dir;
  std::string cached_page;
  std::shared_ptr<const downloads::DownloadSources> download_sources;
};

// The identities, the stores and the web folder, read and written on the
// steps' thread.
void identity_stores_and_web_folder(const AppConfig& app_config, const config::AgentConfig& agent_config,
                                    AccessMode mode, const fs::path& target_id_path,
                                    const fs::path& reconnect_path, Stores& s) {
  auto target_id = identity::load_or_create_target_id(target_id_path);
  if (!target_id) {
    print_error_line("Failed to load Virelant installation identity: " + target_id.error().to_string());
    fatal_exit(1);
  }
  s.target_id = *target_id;
  s.agent_instance_id = base::uuid_v7();

  // Automatic reconnect stays switched off whatever the switch says; the
  // file is never read or written.
  (void)base::read(base::setting::reboot_reconnect_enabled);
  s.reconnect_store = std::make_shared<device::reboot_reconnect::ReconnectStore>(reconnect_path, false);
  // The audio frame broadcast is the engine's packet output.
  s.audio_startup = audio::create_audio_engine(audio::audio_backend_name(agent_config.audio_backend),
                                               audio::audio_frame_broadcast());
  // Entrance, verified configuration, probe and Trusted Validator; the
  // restart continuation is switched off.
  s.direct_access_services =
      std::make_shared<direct_access::DirectAccessServices>(direct_access::DirectAccessSettings::from_env(
          config::AgentConfig::config_dir(), app_config.direct_access_enabled,
          app_config.direct_access_config_enabled, app_config.probe_enabled));
  s.direct_access_services->config->reconcile_reboot_startup();

  s.pairing_required = mode != AccessMode::Local;
  s.first_code = s.pairing_required ? generate_pairing_code() : std::string();

  if (auto v = base::read_path(base::setting::static_dir)) {
    s.static_dir = *v;
  } else if (auto bundled = bundled_static_dir()) {
    s.static_dir = *bundled;
  }
  s.cached_page = read_index_page(s.static_dir);
}

boost::asio::awaitable<Stores> identity_and_stores(const AppConfig& app_config,
                                                   const config::AgentConfig& agent_config, AccessMode mode,
                                                   std::chrono::system_clock::time_point started) {
  Stores s;
  s.config_dir = config::AgentConfig::config_dir();
  const auto target_id_setting = base::read_path(base::setting::target_id_file);
  if (target_id_setting && target_id_setting->empty()) {
    print_error_line("Failed to load Virelant installation identity: " +
                     std::string(base::setting::target_id_file.info.name) + " is set but empty");
    fatal_exit(1);
  }
  const fs::path target_id_path = target_id_setting.value_or(s.config_dir / "target-identity.json");
  const fs::path reconnect_path = device::reboot_reconnect::reconnect_store_path(s.config_dir);
  {
    // Temporaries and scratch folders of a run that was killed.
    const auto stores = direct_access::DirectAccessSettings::from_env(s.config_dir, true, true, true);
    agent::AbandonedPlaces places{s.config_dir,
                                  {target_id_path, reconnect_path, stores.entrance_store, stores.config_store,
                                   stores.validator_store, stores.probe_store},
                                  files::quick_upload::upload_dir_setting()};
    auto sweep = [places = std::move(places), started] { return agent::remove_abandoned(places, started); };
    (void)co_await async::run_blocking(std::move(sweep));
  }
  OwnFileSteps::run([&] {
    identity_stores_and_web_folder(app_config, agent_config, mode, target_id_path, reconnect_path, s);
  });

  // The built-in download folder is created here when it serves.
  auto make_sources = [id = s.target_id, config_dir = s.config_dir] {
    return std::make_shared<const downloads::DownloadSources>(
        downloads::DownloadSources::from_env(id, config_dir));
  };
  s.download_sources = co_await async::run_blocking(std::move(make_sources));
  co_return s;
}

// Capture health, the native input back end, then AppState with every
// subsystem's state and back end in it.
std::shared_ptr<AppState> state_and_back_ends(const ListenAddress& address, Streams& streams, Stores& stores,
                                              const ShutdownSignal& shutdown) {
  media::CaptureHealth capture_health;
  auto input_backend = device::input::create_input_backend(streams.perf_metrics->input);
  if (!input_backend) {
    print_startup_blocked(input_backend.error());
    fatal_exit(77);
  }
  auto state = std::make_shared<AppState>();
  state->input_backend = std::move(*input_backend);
  state->access_mode = address.mode;
  state->access_mode_label = std::string(access_mode_label(address.mode));
  state->target_id = stores.target_id;
  state->agent_instance_id = stores.agent_instance_id;
  state->cached_page = std::move(stores.cached_page);
  state->idle_viewer_timeout = streams.idle_viewer_timeout;
  state->upload_max_file_bytes = saturating_mul(streams.upload_max_file_mb, kMiB);
  state->upload_max_files =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(streams.upload_max_files, UINT32_MAX));
  state->mode_requires_pairing = stores.pairing_required;
  state->direct_access = stores.direct_access_services;
  state->direct_access_services = stores.direct_access_services;
  state->idle_session_lifetime_secs = streams.lifetimes.idle_secs;
  state->absolute_session_lifetime_secs = streams.lifetimes.absolute_secs;
  state->latest_frame = streams.frame_channel.first;
  state->capture_health = std::make_shared<const media::CaptureHealth>(capture_health);
  state->damage_journal = streams.damage_journal;
  // A shared result only helps while another Viewer may still ask for the
  // same image, that is while its frame is the newest, and Viewers in step
  // ask for the same one: a few are enough (eight Viewers encoded no more
  // with four than with sixteen). Each kept result holds its JPEG, over
  // 1.5 MB for a full screen of fine detail.
  constexpr std::size_t kSharedEncodesKept = 4;
  state->image_encoder =
      std::make_shared<media::image_updates::SharedImageEncoder>(kSharedEncodesKept, streams.damage_journal);
  state->displays = streams.display_coordinator;
  state->capture_control = streams.control_channel.first;
  state->target_fps = static_cast<std::uint32_t>(streams.fps);
  state->jpeg_quality = static_cast<std::uint8_t>(streams.quality);
  state->remote_perf = streams.perf_metrics;
  // The counters the audio engine's back end and packet loop add to.
  state->audio_transport_stats = stores.audio_startup.stats;
  state->proxy_ingress_diagnostic = std::make_shared<proxy_ingress::ProxyIngressDiagnostic>();
  state->pre_auth_limiter = std::make_shared<rate_limit::PreAuthLimiter>();
  state->download_sources = std::move(stores.download_sources);
  // Remote restart.
  state->reboot_helper =
      std::make_shared<device::reboot::SystemRebootHelper>(device::reboot::default_helper_location());
  state->reboot_coordinator = std::make_shared<device::reboot::RebootCoordinator>();
  state->reconnect_store = std::move(stores.reconnect_store);
  install_pairing_code(state->pairing, stores.first_code);
  session::install_live_state(state, session::parse_presence_config());
  state->quarantine_handler = device::fail_open::quarantine_handler();
  live::clipboard::install_clipboard_state(*state, std::move(streams.clipboard_backend),
                                           streams.clipboard_max_bytes);
  state->privacy_screen =
      device::privacy_screen::start_privacy_screen(state->viewer_events, state->capture_control);
  state->input_block =
      device::input_block::start_input_block(state->viewer_events, platform::input_block::x11_input_gate());
  // A restart switches both off first, and neither may be switched on while one is pending.
  state->restart_hooks = std::make_shared<device::reboot::DeviceRestartHooks>(std::weak_ptr<AppState>(state));
  state->restart_pending = [weak = std::weak_ptr<AppState>(state)] {
    auto s = weak.lock();
    return s && device::reboot::restart_pending(*s);
  };
  // The audio lifecycle and the internal-audio switch.
  audio::install_audio_state(*state, stores.audio_startup);

  // Complete: a signal from here on makes the whole shutdown request.
  agent::shutdown::attach_state(*shutdown.signals, state);
  return state;
}

struct BackgroundTasks {
  direct_access::BackgroundThread desktop_bridge;
  direct_access::BackgroundThread credential_socket;
  async::TaskHandle pairing_expiry;
  async::WatchSender<bool> capture_stop_tx;
  async::TaskHandle capture_task;
  async::TaskHandle privacy_signal_task;
  async::TaskHandle perf_task;
  async::TaskHandle clipboard_task;
  async::TaskHandle purge_task;
  async::TaskHandle control_request_task;
  async::TaskHandle sweep_task;
  // The broker-pipe reader's request, which ends with the start-up body.
  std::unique_ptr<agent::shutdown::ThreadAction> broker_pipe_request;
};

BackgroundTasks start_background_tasks(const boost::asio::any_io_executor& executor,
                                       const std::shared_ptr<AppState>& state, Streams& streams,
                                       const Stores& stores, const ShutdownSignal& shutdown) {
  BackgroundTasks tasks;
  // The desktop file bridge and the credential socket, under one switch.
  if (base::read(base::setting::desktop_direct_access_bridge_enabled)) {
    tasks.desktop_bridge = direct_access::desktop_bridge::spawn(stores.config_dir, state);
    tasks.credential_socket = direct_access::credential::spawn(stores.config_dir, state);
  }
  tasks.pairing_expiry = async::spawn(executor, pairing_code_expiry_task(state), "pairing-expiry");
  // The screen capture supervisor.
  auto capture_stop_channel = async::watch_channel<bool>(false);
  tasks.capture_stop_tx = std::move(capture_stop_channel.first);
  media::ScreenCaptureLoopInputs capture_inputs;
  capture_inputs.target_fps = state->target_fps;
  capture_inputs.health = *state->capture_health;
  capture_inputs.frames = streams.frame_channel.first;
  capture_inputs.journal = streams.damage_journal;
  capture_inputs.stop = std::move(capture_stop_channel.second);
  capture_inputs.control = std::move(streams.control_channel.second);
  capture_inputs.metrics = streams.perf_metrics;
  tasks.capture_task =
      async::spawn(executor, media::screen_capture_loop(std::move(capture_inputs)), "screen-capture");
  // The Privacy Screen exit monitor started with its coordinator; SIGUSR2 toggles it.
  tasks.privacy_signal_task = async::spawn(
      executor, device::privacy_screen::privacy_screen_signal_task(state), "privacy-screen-sigusr2");
  // Performance reports, only while reporting is on; runs until the run time stops.
  if (streams.remote_perf) {
    tasks.perf_task = async::spawn(
        executor,
        media::remote_perf_log_loop(streams.perf_metrics, state->viewer_events, state->audio_transport_stats),
        "remote-perf");
  }
  // The audio packet fan-out, owned by the audio lifecycle.
  audio::start_audio_packet_loop(executor, state, stores.audio_startup, shutdown.rx);
  tasks.clipboard_task =
      async::spawn(executor,
                   live::clipboard::run_clipboard_poll(state, shutdown.rx,
                                                       live::clipboard::clipboard_poll_interval_from_env()),
                   "clipboard-poll");
  tasks.purge_task = async::spawn(
      executor, [state] { return run_expired_session_purge(state); }, "session-purge");
  tasks.control_request_task =
      async::spawn(executor, session::run_control_request_sweep(state), "control-request-sweep");
  tasks.sweep_task = async::spawn(
      executor, [state] { return run_idle_session_sweep(state); }, "idle-sweep");
  // The reader is a plain thread: its request is made on the run time, and
  // only while the start-up body runs.
  tasks.broker_pipe_request =
      std::make_unique<agent::shutdown::ThreadAction>([state, tx = shutdown.tx, executor] {
        boost::asio::post(executor, [state, tx, executor] {
          agent::shutdown::request_shutdown(state.get(), tx, executor);
        });
      });
  agent::shutdown::start_broker_pipe_reader(tasks.broker_pipe_request->runner());
  return tasks;
}

// The router, and the listeners once bound.
struct Listeners {
  request_security::SecurityConfig security;
  fs::path static_dir;
  std::uint64_t body_limit = 0;
  std::shared_ptr<const http::Router> router;
  boost::asio::awaitable<void> sigusr1_task;
  std::optional<http::HttpServer> server;
  std::optional<http::HttpServer> proxy_server;
};

// The body limit and the main router.
Listeners main_router(const std::shared_ptr<AppState>& state, const AppConfig& app_config,
                      const Streams& streams, const Stores& stores) {
  Listeners l;
  l.static_dir = stores.static_dir;
  l.body_limit = upload_body_limit(state->upload_max_file_bytes, state->upload_max_files);
  log_info("Upload body limit: " + std::to_string(l.body_limit / kMiB) + " MB (" +
           std::to_string(l.body_limit) + " bytes, max " + std::to_string(state->upload_max_files) +
           " files of " + std::to_string(streams.upload_max_file_mb) + " MB each)");
  log_info("Static assets: " + base::bound_text(l.static_dir.string()));

  l.security.allowed_origins = streams.allowed_origins;
  l.security.allowed_hosts = streams.allowed_hosts;
  for (const auto& ip : app_config.trusted_proxy_ips) {
    boost::system::error_code ec;
    auto proxy_ip = boost::asio::ip::make_address(ip, ec);
    if (!ec) l.security.trusted_proxy_ips.push_back(proxy_ip);
  }
  l.router = build_router_for_ingress(state, l.security, l.static_dir, l.body_limit,
                                      request_security::RequestIngress::MainListener);
  return l;
}

// Stopped before anything was bound: only the capture has to end.
boost::asio::awaitable<void> stop_capture(BackgroundTasks& tasks) {
  tasks.capture_stop_tx.send(true);
  auto join_capture = [capture_task = tasks.capture_task] {
    return capture_task.join_blocking(std::chrono::seconds(5));
  };
  co_await async::run_blocking(std::move(join_capture));
}

// The main listener bound and announced, and the proxy ingress when on.
boost::asio::awaitable<void> bind_listeners(const boost::asio::any_io_executor& executor,
                                            const std::shared_ptr<AppState>& state,
                                            const AppConfig& app_config, const ListenAddress& address,
                                            const Stores& stores, Listeners& l) {
  // SIGUSR1 is registered before the listener exists: whoever sees it answer
  // may signal at once. Its task starts when the agent serves.
  l.sigusr1_task = make_sigusr1_task(executor, state, address.host, app_config.port);

  // Both listeners share one cap on connections, kept below the descriptor
  // limit; the proxy ingress speaks for many clients from one address, and
  // so do trusted proxies.
  http::ServerOptions server_options;
  server_options.header_timeout = http_header_timeout();
  // A request nobody has vouched for gets three header limits for its
  // header and body together: 30 s, the time a Viewer socket has to prove
  // its session.
  server_options.request_timeout = 3 * server_options.header_timeout;
  server_options.connections =
      std::make_shared<http::ConnectionLimiter>(http::connection_caps_for(http::descriptor_limit()));
  server_options.per_peer_exempt = l.security.trusted_proxy_ips;
  const std::string main_address = address.host + ":" + std::to_string(app_config.port);
  auto server = co_await http::HttpServer::bind(executor, address.host, app_config.port, server_options);
  if (!server) {
    print_error_line("Failed to bind to " + main_address + ": " + server.error());
    fatal_exit(1);
  }
  l.server.emplace(std::move(*server));

  print_startup_output(address.mode, address.host, app_config.port, address.detected, stores.pairing_required,
                       stores.first_code);

  if (app_config.direct_access_config_enabled) {
    const std::string proxy_address = "127.0.0.1:" + std::to_string(kProxyIngressPort);
    http::ServerOptions proxy_options = server_options;
    proxy_options.per_peer_cap = false;
    auto bound = http::HttpServer::bind_address(executor, boost::asio::ip::address_v4::loopback(),
                                                kProxyIngressPort, proxy_options);
    if (bound) {
      l.proxy_server.emplace(std::move(*bound));
      state->proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::Ready);
      log_info("Direct Access proxy ingress listening on " + proxy_address);
    } else {
      state->proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::BindFailed);
      log_error("Direct Access proxy ingress unavailable: failed to bind " + proxy_address + ": " +
                bound.error());
    }
  }
}

// What serving started, for the shutdown to stop.
struct Serving {
  async::TaskHandle sigusr1;
  async::TaskHandle signals;
  async::TaskHandle proxy_task;
};

// Announces the agent, starts the signal tasks and the proxy ingress, and
// serves the main listener until the shutdown signal.
boost::asio::awaitable<Serving> serve(const boost::asio::any_io_executor& executor,
                                      const std::shared_ptr<AppState>& state, Listeners& l,
                                      const ShutdownSignal& shutdown) {
  log_info("Direct Access runtime diagnostic", {{"event", "da_agent_started"}});
  print_closing_lines();

  Serving serving;
  serving.sigusr1 = async::spawn(executor, std::move(l.sigusr1_task), "sigusr1");
  serving.signals = async::spawn(
      executor, agent::shutdown::signal_task(shutdown.signals, shutdown.rx, shutdown.tx, state), "signals");

  if (l.proxy_server) {
    auto proxy_router = build_router_for_ingress(state, l.security, l.static_dir, l.body_limit,
                                                 request_security::RequestIngress::ProxyIngress);
    serving.proxy_task = async::spawn(
        executor,
        [server = std::move(*l.proxy_server), proxy_router, rx = shutdown.rx,
         state]() mutable -> boost::asio::awaitable<void> {
          auto served = co_await server.serve(proxy_router, async::wait_until_true(rx));
          if (!served) {
            state->proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::Unavailable);
            log_error("Direct Access proxy ingress stopped: " + served.error());
          }
        },
        "proxy-ingress");
  }

  auto served = co_await l.server->serve(l.router, async::wait_until_true(shutdown.rx));
  if (!served) log_error("HTTP server error: " + served.error());
  co_return serving;
}

// The shutdown sequence, then the desktop channels and every task stopped.
boost::asio::awaitable<void> shut_down(const std::shared_ptr<AppState>& state, const ShutdownSignal& shutdown,
                                       BackgroundTasks& tasks, const Serving& serving) {
  co_await shutdown_sequence(state, shutdown.tx, serving.proxy_task, tasks.capture_stop_tx,
                             tasks.capture_task);
  // Joined, not left running: they use the state, whose run time ends
  // next. An exchange under way on the credential socket ends within its
  // read and write limits.
  auto stop_desktop_channels = [&tasks] {
    const direct_access::credential::ServerOptions limits;
    tasks.desktop_bridge.stop();
    tasks.credential_socket.stop(limits.read_limit + limits.write_limit + std::chrono::seconds(1));
  };
  co_await async::run_blocking(std::move(stop_desktop_channels));
  tasks.pairing_expiry.abort();
  tasks.perf_task.abort();
  tasks.purge_task.abort();
  tasks.control_request_task.abort();
  tasks.clipboard_task.abort();
  tasks.sweep_task.abort();
  tasks.privacy_signal_task.abort();
  serving.sigusr1.abort();
  serving.signals.abort();
}

// Every step in its fixed order; a fatal failure ends the process inside
// its step with that step's status. What it starts runs on `executor`.
boost::asio::awaitable<int> run_steps(boost::asio::any_io_executor executor) {
  // What an earlier run left behind is older than this.
  const auto started = std::chrono::system_clock::now();
  ShutdownSignal shutdown = OwnFileSteps::run([&] { return shutdown_signal_and_launch_pipe(executor); });
  const config::AgentConfig agent_config = OwnFileSteps::run(settings_and_logging);
  const AppConfig app_config = OwnFileSteps::run(configuration);
  auto address = co_await address_and_access_mode(app_config, agent_config, shutdown);
  if (!address) co_return 0;

  Streams streams = OwnFileSteps::run([&] { return streams_and_settings(app_config, *address); });
  Stores stores = co_await identity_and_stores(app_config, agent_config, address->mode, started);
  auto state = OwnFileSteps::run([&] { return state_and_back_ends(*address, streams, stores, shutdown); });
  // Not held: the tasks it spawns may begin on this thread at once.
  BackgroundTasks tasks = start_background_tasks(executor, state, streams, stores, shutdown);

  Listeners listeners = OwnFileSteps::run([&] { return main_router(state, app_config, streams, stores); });
  // The launch pipe ended during the start: stop quietly, without binding.
  if (shutdown.rx.borrow()) {
    co_await stop_capture(tasks);
    co_return 0;
  }
  co_await bind_listeners(executor, state, app_config, *address, stores, listeners);
  Serving serving = co_await serve(executor, state, listeners, shutdown);
  co_await shut_down(state, shutdown, tasks, serving);
  co_return 0;
}

}  // namespace

boost::asio::awaitable<int> run_agent() {
  // The steps' `a || b` waits need a strand (off one, the listener once kept
  // serving after SIGTERM); what they start still runs on the whole run time.
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await async::on_own_strand(run_steps(executor));
}

}  // namespace virelant::agent::startup
