#include "server/agent/startup.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/build_identity.hpp"
#include "server/core/access_mode.hpp"
#include "server/core/app_state.hpp"
#include "server/core/config.hpp"
#include "server/core/direct_access_gate.hpp"
#include "server/direct_access/credential_socket.hpp"
#include "server/direct_access/desktop_bridge.hpp"
#include "server/direct_access/services.hpp"
#include "server/core/logging.hpp"
#include "server/core/pairing_code.hpp"
#include "server/agent/abandoned_sweep.hpp"
#include "server/agent/router.hpp"
#include "server/core/sessions.hpp"
#include "server/agent/shutdown.hpp"
#include "server/core/startup_output.hpp"
#include "server/device/input_block.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/device/privacy_screen.hpp"
#include "server/device/privacy_screen_api.hpp"
#include "platform/input_block/input_gate.hpp"
#include "server/device/native_input_backend.hpp"
#include "server/device/device_restart_hooks.hpp"
#include "server/device/fail_open.hpp"
#include "server/device/reboot_coordinator.hpp"
#include "server/device/reconnect_store.hpp"
#include "server/files/downloads/download_sources.hpp"
#include "server/files/quick_upload.hpp"
#include "server/session/presence_sessions.hpp"
#include "server/live/clipboard.hpp"
#include "server/media/shared_encoder.hpp"
#include "server/session/roster_lock.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/core/status_api.hpp"
#include "server/http/connection_limit.hpp"
#include "server/http/server.hpp"
#include "server/media/capture_health.hpp"
#include "server/media/capture_supervisor.hpp"
#include "server/media/displays.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/media/audio/audio_setup.hpp"
#include "server/media/image_updates.hpp"
#include "server/media/remote_perf_report.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/task.hpp"
#include "shared/async/watch.hpp"
#include "shared/base/env.hpp"
#include "shared/base/uuid.hpp"
#include "shared/identity/target_identity.hpp"
#include "shared/log/log.hpp"

namespace virelant::startup {

namespace fs = std::filesystem;
using logging::log_error;
using logging::log_info;
using logging::log_warn;

void print_error_line(std::string_view line) {
  std::string text(line);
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
  const std::uint64_t ms = base::env_u64("VIRELANT_HTTP_HEADER_TIMEOUT_MS", 10'000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms == 0 ? 10'000 : ms, 100, 600'000));
}

fs::path env_path_or(const char* name, const fs::path& fallback) {
  if (auto v = base::env_text(name)) return fs::path(*v);
  return fallback;
}

std::string read_index_page(const fs::path& dir) {
  std::ifstream in(dir / "index.html", std::ios::binary);
  if (!in) {
    log_warn("SPA index.html not found at " + dir.string() + ": " + std::strerror(errno) +
             "; /viewer deep links will serve an empty document");
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

boost::asio::awaitable<void> shutdown_sequence(std::shared_ptr<AppState> state_ptr, shutdown::SignalSender shutdown_tx,
                                              async::TaskHandle proxy_task, async::WatchSender<bool> capture_stop,
                                              async::TaskHandle capture_task) {
  AppState& state = *state_ptr;
  // 1. The shutdown request, so that every other waiter sees the signal.
  const auto executor = co_await boost::asio::this_coro::executor;
  shutdown::request_shutdown(&state, shutdown_tx, executor);

  // 2. Proxy ingress.
  if (!proxy_task.is_finished() || !proxy_task.name().empty()) {
    auto outcome = co_await proxy_task.join();
    if (outcome.kind == async::TaskOutcome::Kind::Failed) {
      state.proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::Unavailable);
      log_error("Direct Access proxy ingress task stopped unexpectedly: " + outcome.error);
    }
  }

  // 3. Audio: the packet loop (1 s) and the native stop (5 s).
  if (state.audio_lifecycle) co_await state.audio_lifecycle->shutdown(state_ptr);
  // 4. Input: release held keys and buttons within 5 s.
  co_await input::lifecycle::InputLifecycle::finish_shutdown(state_ptr);

  // 5.
  log_info("Direct Access runtime diagnostic", {{"event", "da_agent_stopping"}});

  // 6. Privacy Screen off.
  if (state.privacy_screen) {
    auto privacy = state.privacy_screen;
    auto switch_off = [privacy] {
      return privacy->disable(privacy_screen::PrivacyScreenDisableReason::AgentShutdown, std::nullopt);
    };
    auto off = co_await async::run_blocking(std::move(switch_off));
    if (!off) log_warn("[privacy-screen] shutdown_cleanup=" + off.error());
  }
  // 7. Block Target Input off.
  if (state.input_block) {
    auto block = state.input_block;
    block->desired.store(false);
    auto reconcile = [block] { return block->reconcile(); };
    auto off = co_await async::run_blocking(std::move(reconcile));
    if (!off) log_warn("[input-block] shutdown_cleanup=" + off.error());
  }
  // 8. Screen capture.
  capture_stop.send(true);
  // Named first: g++ 12 destroys a capturing temporary lambda twice inside co_await.
  auto join_capture = [capture_task] { return capture_task.join_blocking(std::chrono::seconds(5)); };
  const bool capture_ended = co_await async::run_blocking(std::move(join_capture));
  if (!capture_ended) {
    log_warn("screen capture shutdown exceeded 5 seconds");
  } else if (capture_task.outcome().kind == async::TaskOutcome::Kind::Failed) {
    log_warn("screen capture task stopped unexpectedly: " + capture_task.outcome().error);
  }

  // 9. Stop banner.
  print_stop_banner();
}

boost::asio::awaitable<int> run_agent() {
  auto executor = co_await boost::asio::this_coro::executor;
  // What an earlier run left behind is older than this.
  const auto started = std::chrono::system_clock::now();

  // 1. Shutdown signal.
  // No structured bindings in coroutines: g++ 12 miscompiles them.
  auto shutdown_channel = async::watch_channel<bool>(false);
  async::WatchSender<bool> shutdown_tx = std::move(shutdown_channel.first);
  async::WatchReceiver<bool> shutdown_rx = std::move(shutdown_channel.second);
  // Ctrl+C and SIGTERM answered from here on: they raise the signal, and the
  // start stops at its next look at it (the address wait, step 31). The
  // signal task takes them over at step 37.
  auto shutdown_signals = shutdown::register_shutdown_signals(executor, shutdown_tx);

  // 2. Launch-pipe watcher.
  if (auto watched = shutdown::watch_foreground_parent(shutdown_tx); !watched) {
    print_error_line("Could not supervise foreground Agent: " + watched.error());
    fatal_exit(1);
  }

  // 3. Settings file.
  const config::AgentConfig agent_config = config::AgentConfig::load();

  // 4. Logging.
  logging::setup();
  if (agent_config.background_persistence_enabled) {
    log_info("Background agent auto-start enabled (config: " + config::AgentConfig::config_path().string() + ")");
  }

  // 5. Build identity.
  log_info("Virelant Agent build identity",
           {{"version", std::string(build_identity::kAgentVersion)},
            {"protocol", std::to_string(build_identity::protocol_version())},
            {"build", build_identity::short_revision()}});

  // 6. Configuration.
  auto parsed = parse_config();
  if (!parsed) {
    log_error("Configuration error: " + parsed.error());
    fatal_exit(78);
  }
  const AppConfig app_config = *parsed;

  // 7. Access mode and listening host.
  auto selection =
      select_access_mode(app_config, agent_config, shutdown::stop_requested_descriptor(*shutdown_signals));
  if (!selection) {
    if (!selection.error().message.empty()) print_error_line(selection.error().message);
    fatal_exit(selection.error().exit_status);
  }
  AccessMode mode = selection->mode;
  std::string host = selection->host;
  DetectedIps detected = selection->detected;
  if (selection->address_wait_needed) {
    using boost::asio::experimental::awaitable_operators::operator||;
    auto outcome = co_await (wait_for_access_address(mode, detected) || async::wait_until_true(shutdown_rx));
    // Asked to stop while waiting: nothing is bound yet, so stop as step 31.
    if (outcome.index() == 1) co_return 0;
    auto waited = std::get<0>(std::move(outcome));
    if (!waited) {
      print_startup_blocked(waited.error().sentence);
      fatal_exit(waited.error().exit_status);
    }
    host = *waited;
  }

  // 8. Session lifetimes and origins.
  const SessionLifetimes lifetimes = session_lifetimes_from_env();
  const auto allowed_origins = build_allowed_origins(app_config.port, app_config.bind_host, mode, detected);
  const auto allowed_hosts = allowed_hosts_from_origins(allowed_origins);

  // 9. Streams and channels. The Viewer event broadcast comes with the live session.
  auto frame_channel = capture_health::frame_watch_channel();
  // Viewer streams subscribe their own receivers, which the capture counts
  // to know whether anybody watches; this one would count forever.
  frame_channel.second = {};
  auto damage_journal = std::make_shared<media::image_updates::SharedDamageJournal>();
  auto control_channel = screen_capture::capture_control_channel();
  // 10-11. Privacy Screen and Block Target Input coordinators: built with
  // AppState below, which owns the Viewer event broadcast they report on.
  // 12. Displays.
  auto display_coordinator = displays::discover_displays();
  // 13. Clipboard back end (the broadcast is created with its state below);
  // audio broadcast (audio area).
  auto clipboard_backend = clipboard::create_clipboard_backend();
  const std::uint64_t clipboard_max_bytes = clipboard::clipboard_max_bytes_from_env();

  // 14. Remote capture settings.
  std::uint64_t fps = base::env_u64("VIRELANT_TARGET_FPS", 10);
  fps = fps == 0 ? 1 : (fps > 30 ? 30 : fps);
  std::uint64_t quality = base::env_u64("VIRELANT_JPEG_QUALITY", 85);
  quality = quality == 0 ? 1 : (quality > 100 ? 100 : quality);
  const bool remote_perf = base::env_bool("VIRELANT_REMOTE_PERF");
  auto perf_metrics = std::make_shared<remote_perf::RemotePerfMetrics>(remote_perf);
  perf_metrics->set_stream_settings(static_cast<std::uint32_t>(fps), static_cast<std::uint8_t>(quality));
  log_info("Remote capture: target=" + std::to_string(fps) + " FPS, JPEG quality=" + std::to_string(quality) +
           ", binary WebSocket");

  // 15. Limits.
  const std::uint64_t upload_max_file_mb = base::env_u64("VIRELANT_UPLOAD_MAX_FILE_SIZE_MB", 50);
  const std::uint64_t upload_max_files = base::env_u64("VIRELANT_UPLOAD_MAX_FILES", 5);
  const std::uint64_t idle_viewer_timeout = base::env_u64("VIRELANT_IDLE_SESSION_TIMEOUT_SECONDS", 3600);

  // 16. Store paths.
  const fs::path config_dir = config::AgentConfig::config_dir();
  const fs::path target_id_path = env_path_or("VIRELANT_TARGET_ID_FILE", config_dir / "target-identity.json");
  const fs::path reconnect_path = reboot_reconnect::reconnect_store_path(config_dir);
  {
    // Temporaries and scratch folders of a run that was killed.
    const auto stores = direct_access::DirectAccessSettings::from_env(config_dir, true, true, true);
    agent::AbandonedPlaces places{config_dir,
                                  {target_id_path, reconnect_path, stores.entrance_store, stores.config_store,
                                   stores.validator_store, stores.probe_store},
                                  files::quick_upload::upload_dir_setting()};
    auto sweep = [places = std::move(places), started] { return agent::remove_abandoned(places, started); };
    (void)co_await async::run_blocking(std::move(sweep));
  }

  // 17. Target identity.
  auto target_id = reboot_reconnect::load_or_create_target_id(target_id_path);
  if (!target_id) {
    print_error_line("Failed to load Virelant installation identity: " + target_id.error().to_string());
    fatal_exit(1);
  }

  // 18. Agent instance identity.
  const std::string agent_instance_id = base::uuid_v7();

  // 19. Reboot reconnect store. Automatic reconnect stays switched off
  // whatever the switch says; the file is never read or written.
  (void)base::env_bool("VIRELANT_REBOOT_RECONNECT_ENABLED");
  auto reconnect_store = std::make_shared<reboot_reconnect::ReconnectStore>(reconnect_path, false);
  // 20. Audio engine, with the audio frame broadcast as its packet output.
  const audio::AudioStartup audio_startup = audio::create_audio_engine(
      audio::audio_backend_name(agent_config.audio_backend),
      audio::audio_frame_broadcast());
  // 21. Direct Access stores: entrance, verified configuration, probe and
  // Trusted Validator; the restart continuation is switched off.
  auto direct_access_services =
      std::make_shared<direct_access::DirectAccessServices>(direct_access::DirectAccessSettings::from_env(
          config::AgentConfig::config_dir(), app_config.direct_access_enabled,
          app_config.direct_access_config_enabled, app_config.probe_enabled));
  direct_access_services->config->reconcile_reboot_startup();

  // 22. Pairing code.
  const bool pairing_required = mode != AccessMode::Local;
  const std::string first_code = pairing_required ? generate_pairing_code() : std::string();

  // 23. Trusted Validator state (direct access area).
  // 24. Restart continuation (direct access area).

  // 25. Web client folder.
  fs::path static_dir;
  if (auto v = base::env_text("VIRELANT_STATIC_DIR")) {
    static_dir = *v;
  } else if (auto bundled = bundled_static_dir()) {
    static_dir = *bundled;
  }
  std::string cached_page = read_index_page(static_dir);

  // Download sources; the built-in folder is created here when it serves.
  auto make_sources = [id = *target_id, config_dir] {
    return std::make_shared<const downloads::DownloadSources>(downloads::DownloadSources::from_env(id, config_dir));
  };
  std::shared_ptr<const downloads::DownloadSources> download_sources =
      co_await async::run_blocking(std::move(make_sources));

  // 26. Capture health. Audio lifecycle, download sources and internal audio come with their areas.
  capture_health::CaptureHealth capture_health;
  // 27. Native input back end, then AppState.
  auto input_backend = input::create_input_backend(perf_metrics->input);
  if (!input_backend) {
    print_startup_blocked(input_backend.error());
    fatal_exit(77);
  }
  auto state = std::make_shared<AppState>();
  state->input_backend = std::move(*input_backend);
  state->access_mode = mode;
  state->access_mode_label = std::string(access_mode_label(mode));
  state->target_id = *target_id;
  state->agent_instance_id = agent_instance_id;
  state->cached_page = std::move(cached_page);
  state->idle_viewer_timeout = std::chrono::seconds(idle_viewer_timeout);
  state->upload_max_file_bytes = saturating_mul(upload_max_file_mb, kMiB);
  state->upload_max_files = static_cast<std::uint32_t>(std::min<std::uint64_t>(upload_max_files, UINT32_MAX));
  state->mode_requires_pairing = pairing_required;
  state->direct_access = direct_access_services;
  state->direct_access_services = direct_access_services;
  state->idle_session_lifetime_secs = lifetimes.idle_secs;
  state->absolute_session_lifetime_secs = lifetimes.absolute_secs;
  state->latest_frame = frame_channel.first;
  state->capture_health = std::make_shared<const capture_health::CaptureHealth>(capture_health);
  state->damage_journal = damage_journal;
  // A shared result only helps while another Viewer may still ask for the
  // same image, that is while its frame is the newest, and Viewers in step
  // ask for the same one: a few are enough (eight Viewers encoded no more
  // with four than with sixteen). Each kept result holds its JPEG, over
  // 1.5 MB for a full screen of fine detail.
  constexpr std::size_t kSharedEncodesKept = 4;
  state->image_encoder =
      std::make_shared<media::image_updates::SharedImageEncoder>(kSharedEncodesKept, damage_journal);
  state->displays = display_coordinator;
  state->capture_control = control_channel.first;
  state->target_fps = static_cast<std::uint32_t>(fps);
  state->jpeg_quality = static_cast<std::uint8_t>(quality);
  state->remote_perf = perf_metrics;
  // The counters the audio engine's back end and packet loop add to.
  state->audio_transport_stats = audio_startup.stats;
  state->proxy_ingress_diagnostic = std::make_shared<proxy_ingress::ProxyIngressDiagnostic>();
  state->pre_auth_limiter = std::make_shared<rate_limit::PreAuthLimiter>();
  state->download_sources = std::move(download_sources);
  // Remote restart.
  state->reboot_helper = std::make_shared<reboot::SystemRebootHelper>(reboot::default_helper_location());
  state->reboot_coordinator = std::make_shared<reboot::RebootCoordinator>();
  state->reconnect_store = std::move(reconnect_store);
  install_pairing_code(state->pairing, first_code);
  session::install_live_state(state, session::parse_presence_config());
  state->quarantine_handler = device_fail_open::quarantine_handler();
  clipboard::install_clipboard_state(*state, std::move(clipboard_backend), clipboard_max_bytes);
  state->privacy_screen = privacy_screen::start_privacy_screen(state->viewer_events, state->capture_control);
  state->input_block =
      input_block::start_input_block(state->viewer_events, platform::input_block::x11_input_gate());
  // A restart switches both off first, and neither may be switched on while one is pending.
  state->restart_hooks = std::make_shared<reboot::DeviceRestartHooks>(std::weak_ptr<AppState>(state));
  state->restart_pending = [weak = std::weak_ptr<AppState>(state)] {
    auto s = weak.lock();
    return s && reboot::restart_pending(*s);
  };
  // 26. Audio lifecycle and the internal-audio switch.
  audio::install_audio_state(*state, audio_startup);
  (void)allowed_hosts;

  // Complete: a signal from here on makes the whole shutdown request.
  shutdown::attach_state(*shutdown_signals, state);

  // 28. Background tasks.
  // 28.1 Desktop file bridge and credential socket, under one switch.
  direct_access::BackgroundThread desktop_bridge;
  direct_access::BackgroundThread credential_socket;
  if (base::env_bool("VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED")) {
    desktop_bridge = desktop_direct_access::spawn(config_dir, state);
    credential_socket = direct_access_credential::spawn(config_dir, state);
  }
  // 28.2 Pairing-code expiry task.
  auto pairing_expiry = async::spawn(executor, pairing_code_expiry_task(state), "pairing-expiry");
  // 28.3 Screen capture supervisor.
  auto capture_stop_channel = async::watch_channel<bool>(false);
  async::WatchSender<bool> capture_stop_tx = std::move(capture_stop_channel.first);
  screen_capture::ScreenCaptureLoopInputs capture_inputs;
  capture_inputs.target_fps = state->target_fps;
  capture_inputs.health = *state->capture_health;
  capture_inputs.frames = frame_channel.first;
  capture_inputs.journal = damage_journal;
  capture_inputs.stop = std::move(capture_stop_channel.second);
  capture_inputs.control = std::move(control_channel.second);
  capture_inputs.metrics = perf_metrics;
  auto capture_task =
      async::spawn(executor, screen_capture::screen_capture_loop(std::move(capture_inputs)), "screen-capture");
  // 28.4 The Privacy Screen exit monitor started with its coordinator.
  // 28.5 SIGUSR2 toggles Privacy Screen.
  auto privacy_signal_task =
      async::spawn(executor, privacy_screen::privacy_screen_signal_task(state), "privacy-screen-sigusr2");
  // 28.6 Performance reports, only while reporting is on; runs until the run time stops.
  async::TaskHandle perf_task;
  if (remote_perf) {
    perf_task = async::spawn(
        executor, remote_perf::remote_perf_log_loop(perf_metrics, state->viewer_events, state->audio_transport_stats),
        "remote-perf");
  }
  // 28.7 Audio packet fan-out, owned by the audio lifecycle.
  audio::start_audio_packet_loop(executor, state, audio_startup, shutdown_rx);
  // 28.8 Clipboard poll.
  auto clipboard_task = async::spawn(
      executor, clipboard::run_clipboard_poll(state, shutdown_rx, clipboard::clipboard_poll_interval_from_env()),
      "clipboard-poll");
  // 28.9 Expired-session purge.
  auto purge_task = async::spawn(executor, [state] { return run_expired_session_purge(state); }, "session-purge");
  // 28.10 Control-request expiry.
  auto control_request_task =
      async::spawn(executor, session::run_control_request_sweep(state), "control-request-sweep");
  // 28.11 Idle-Viewer sweep.
  auto sweep_task = async::spawn(executor, [state] { return run_idle_session_sweep(state); }, "idle-sweep");
  // The reader is a plain thread: its request is made on the run time.
  shutdown::start_broker_pipe_reader([state, tx = shutdown_tx, executor] {
    boost::asio::post(executor,
                      [state, tx, executor] { shutdown::request_shutdown(state.get(), tx, executor); });
  });

  // 29. Body limit.
  const std::uint64_t body_limit = upload_body_limit(state->upload_max_file_bytes, state->upload_max_files);
  log_info("Upload body limit: " + std::to_string(body_limit / kMiB) + " MB (" + std::to_string(body_limit) +
           " bytes, max " + std::to_string(state->upload_max_files) + " files of " +
           std::to_string(upload_max_file_mb) + " MB each)");
  log_info("Static assets: " + static_dir.string());

  // 30. Main router.
  request_security::SecurityConfig security;
  security.allowed_origins = allowed_origins;
  security.allowed_hosts = allowed_hosts;
  for (const auto& ip : app_config.trusted_proxy_ips) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(ip, ec);
    if (!ec) security.trusted_proxy_ips.push_back(address);
  }
  auto router = build_router_for_ingress(state, security, static_dir, body_limit,
                                         request_security::RequestIngress::MainListener);

  // 31. Launch pipe ended during start-up: stop quietly.
  if (shutdown_rx.borrow()) {
    capture_stop_tx.send(true);
    auto join_capture = [capture_task] { return capture_task.join_blocking(std::chrono::seconds(5)); };
    co_await async::run_blocking(std::move(join_capture));
    co_return 0;
  }

  // SIGUSR1 is registered before the listener exists: whoever sees it answer
  // may signal at once. Its task starts at step 37.
  auto sigusr1_task = make_sigusr1_task(executor, state, host, app_config.port);

  // 32. Main listener. Both listeners share one cap on connections, kept
  // below the descriptor limit; the proxy ingress speaks for many clients
  // from one address, and so do trusted proxies.
  http::ServerOptions server_options;
  server_options.header_timeout = http_header_timeout();
  // A request nobody has vouched for gets three header limits for its
  // header and body together: 30 s, the time a Viewer socket has to prove
  // its session.
  server_options.request_timeout = 3 * server_options.header_timeout;
  server_options.connections =
      std::make_shared<http::ConnectionLimiter>(http::connection_caps_for(http::descriptor_limit()));
  server_options.per_peer_exempt = security.trusted_proxy_ips;
  const std::string address = host + ":" + std::to_string(app_config.port);
  auto server = co_await http::HttpServer::bind(executor, host, app_config.port, server_options);
  if (!server) {
    print_error_line("Failed to bind to " + address + ": " + server.error());
    fatal_exit(1);
  }

  // 33. Banner.
  print_startup_output(mode, host, app_config.port, detected, pairing_required, first_code);

  // 34. Proxy ingress.
  std::optional<http::HttpServer> proxy_server;
  if (app_config.direct_access_config_enabled) {
    const std::string proxy_address = "127.0.0.1:" + std::to_string(kProxyIngressPort);
    http::ServerOptions proxy_options = server_options;
    proxy_options.per_peer_cap = false;
    auto bound = http::HttpServer::bind_address(executor, boost::asio::ip::address_v4::loopback(), kProxyIngressPort,
                                                proxy_options);
    if (bound) {
      proxy_server.emplace(std::move(*bound));
      state->proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::Ready);
      log_info("Direct Access proxy ingress listening on " + proxy_address);
    } else {
      state->proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::BindFailed);
      log_error("Direct Access proxy ingress unavailable: failed to bind " + proxy_address + ": " + bound.error());
    }
  }

  // 35.
  log_info("Direct Access runtime diagnostic", {{"event", "da_agent_started"}});

  // 36. Closing lines.
  print_closing_lines();

  // 37. SIGUSR1 task and signal task.
  auto sigusr1 = async::spawn(executor, std::move(sigusr1_task), "sigusr1");
  auto signals =
      async::spawn(executor, shutdown::signal_task(shutdown_signals, shutdown_rx, shutdown_tx, state), "signals");

  // 38. Proxy-ingress task.
  async::TaskHandle proxy_task;
  if (proxy_server) {
    auto proxy_router = build_router_for_ingress(state, security, static_dir, body_limit,
                                                 request_security::RequestIngress::ProxyIngress);
    proxy_task = async::spawn(
        executor,
        [server = std::move(*proxy_server), proxy_router, rx = shutdown_rx, state]() mutable
        -> boost::asio::awaitable<void> {
          auto served = co_await server.serve(proxy_router, async::wait_until_true(rx));
          if (!served) {
            state->proxy_ingress_diagnostic->set(proxy_ingress::ProxyIngressStatus::Unavailable);
            log_error("Direct Access proxy ingress stopped: " + served.error());
          }
        },
        "proxy-ingress");
  }

  // 39. Serve until the shutdown signal.
  auto served = co_await server->serve(router, async::wait_until_true(shutdown_rx));
  if (!served) log_error("HTTP server error: " + served.error());

  co_await shutdown_sequence(state, shutdown_tx, proxy_task, capture_stop_tx, capture_task);
  auto stop_desktop_channels = [&desktop_bridge, &credential_socket] {
    desktop_bridge.stop();
    credential_socket.stop();
  };
  co_await async::run_blocking(std::move(stop_desktop_channels));
  pairing_expiry.abort();
  perf_task.abort();
  purge_task.abort();
  control_request_task.abort();
  clipboard_task.abort();
  sweep_task.abort();
  privacy_signal_task.abort();
  sigusr1.abort();
  signals.abort();
  co_return 0;
}

}  // namespace virelant::startup
