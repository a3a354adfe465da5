/*
 * Answers the HTTP requests for audio status, start and stop, and upgrades the audio WebSocket.
 * Start and stop share one path: admin_caller yields the caller's key or a finished refusal,
 * CapturePermission::admit ties the authority to the caller's entry in the roster, the lifecycle
 * hands out a generation, and operate runs the native work for it. Status reads a snapshot from
 * the lifecycle and adds the caller's role. The socket route decides whether authentication is
 * required and hands the connection to handle_audio_socket.
 */
#include "server/media/audio/audio_api.hpp"

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/request_security.hpp"
#include "server/core/runtime_diagnostic.hpp"
#include "server/core/sessions.hpp"
#include "server/http/extract.hpp"
#include "server/http/websocket.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/media/audio/audio_transport.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;

http::Response json_answer(std::uint16_t status, const nlohmann::json& body) {
  return http::Response::json_text(status, body.dump());
}

http::Response error_answer(std::uint16_t status, std::string_view error) {
  nlohmann::json body;
  body["error"] = error;
  return json_answer(status, body);
}

// Used for failures after admin_caller has accepted the caller, so even authority lost later comes
// out as 500 and not 403. The prefix goes straight before the lifecycle's own error text.
http::Response failure_answer(std::string_view prefix, const std::string& text) {
  nlohmann::json body;
  body["globalState"] = "error";
  body["message"] = std::string(prefix) + text;
  body["success"] = false;
  return json_answer(500, body);
}

// Either condition alone asks for a session: an authorized entrance, or a mode that requires
// pairing. A caller may go on without one only when both are false.
bool authentication_needed(const AppState& state, const http::Headers& headers) {
  return entrance_authorized(state, headers) || state.mode_requires_pairing;
}

// An absent value becomes JSON null, so its key stays in the status object instead of vanishing.
template <class T>
nlohmann::json nullable(const std::optional<T>& value) {
  if (value) return nlohmann::json(*value);
  return nullptr;
}

// The roster is locked for this lookup only, so the answer may be out of date once it is returned.
// Start and stop therefore check the authority again through CapturePermission.
bool caller_is_admin(AppState& state, const std::string& key) {
  auto roster = session::lock_roster(state);
  return roster->is_admin(key);
}

// The status object; nlohmann::json writes its keys in ascending order.
nlohmann::json status_object(const AudioStatus& s, std::string_view role, std::uint64_t listeners) {
  // A controller may listen but not start or stop. Role "controller" gives canListen true,
  // canStartAudio false and a null unavailableReason; "idle" gives false for all three permissions
  // and the reason text.
  const bool privileged = role == "admin" || role == "controller";
  const bool admin = role == "admin";
  nlohmann::json j;
  j["backend"] = s.backend;
  j["bytesSent"] = s.bytes_sent;
  j["canListen"] = privileged;
  j["canStartAudio"] = admin;
  j["canStopAudio"] = admin;
  j["captureActive"] = s.capture_active;
  j["captureAvailable"] = s.capture_available;
  j["channels"] = nullable(s.channels);
  j["currentRole"] = role;
  j["enabled"] = s.enabled;
  j["globalState"] = s.state;
  j["internalAudioEnabled"] = s.internal_audio_enabled;
  j["internalAudioUnavailableReason"] = nullable(s.internal_audio_unavailable_reason);
  j["lastError"] = nullable(s.last_error);
  j["lastPacketTimestampMs"] = s.last_packet_timestamp_ms;
  j["lastSequence"] = s.last_sequence;
  j["listenerCount"] = listeners;
  j["message"] = s.message;
  j["packetsDropped"] = s.packets_dropped;
  j["packetsProduced"] = s.packets_produced;
  j["packetsSent"] = s.packets_sent;
  j["permissionHint"] = nullable(s.permission_hint);
  // This value and the next are fixed; they do not depend on the back end or the role.
  j["playbackAvailable"] = false;
  j["requiresUserGesture"] = true;
  j["sampleFormat"] = nullable(s.sample_format);
  j["sampleRate"] = nullable(s.sample_rate);
  j["state"] = s.state;
  // Both branches are wrapped as json because the conditional operator needs one common type.
  j["unavailableReason"] =
      privileged ? nlohmann::json(nullptr) : nlohmann::json("Only Admin/Controller can use internal audio.");
  j["wireCodec"] = s.wire_codec;
  return j;
}

// The headers are held by reference across the coroutine, so the request must outlive it. The
// route awaits this handler inside its own coroutine, which keeps to that.
Awaitable audio_status_handler(std::shared_ptr<AppState> state, const http::Headers& headers) {
  std::string key;
  if (authentication_needed(*state, headers)) {
    // A missing session and an empty one are refused alike, so the key below is empty only when no
    // authentication was needed.
    auto session = authenticated_session(headers, *state);
    if (!session || session->empty()) {
      logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                           "Audio status rejected: unauthorized");
      co_return error_answer(401, "Unauthorized");
    }
    key = std::move(*session);
  }
  // Status and listener count are read before the roster is locked. Each is a snapshot of its own
  // moment, so they need not agree exactly with the role found below.
  const auto status = state->audio_lifecycle->status(*state);
  const std::uint64_t listeners = state->audio_listener_count.load();
  std::string_view role = "idle";
  {
    auto roster = session::lock_roster(*state);
    if (roster->is_admin(key)) {
      role = "admin";
    } else if (roster->is_controller(key)) {
      role = "controller";
    }
  }
  co_return json_answer(200, status_object(status, role, listeners));
}

// Steps 1 to 3 of start and stop: the caller key, or the refusal.
std::expected<std::string, http::Response> admin_caller(AppState& state, const http::Headers& headers,
                                                        logging::Words action) {
  // The token is read even where no session is needed, because a token that is sent is still
  // tested for the admin role below.
  std::string key = bearer_token(headers);
  const bool needed = authentication_needed(state, headers);
  if (needed && !validate_session(key, state)) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         {"Audio rejected: unauthorized", action},
                         "Audio " + std::string(action.view()) + " rejected: unauthorized");
    return std::unexpected(error_answer(401, "Unauthorized"));
  }
  // An empty key skips this test: a local caller without a token goes on with an empty string,
  // which CapturePermission accepts when no token check is asked for. A caller that does send a
  // token must be admin in either case.
  if (!key.empty() && !caller_is_admin(state, key)) {
    // A token checked only where a session is needed.
    logging::client_line(needed ? session_cause(key) : logging::Cause::unpaired(), logging::Level::Warn,
                         {"Audio rejected: not admin", action},
                         "Audio " + std::string(action.view()) + " rejected: not admin");
    return std::unexpected(
        error_answer(403, "Only Admin can " + std::string(action.view()) + " internal audio."));
  }
  return key;
}

// Refusals by admin_caller give 401 or 403, the switch being off gives 403, and a failed
// admission, request or native start gives 500.
Awaitable audio_start_handler(std::shared_ptr<AppState> state, http::Request& req) {
  const auto& headers = req.headers();
  auto caller = admin_caller(*state, headers, "start");
  if (!caller) co_return std::move(caller.error());
  // CapturePermission tests this switch too, but a refusal there would reach the client as a 500
  // instead of this 403.
  if (!state->internal_audio_enabled) {
    logging::client_line(session_cause(*caller), logging::Level::Warn,
                         "Audio start rejected: Internal Audio is not enabled in this build");
    co_return error_answer(403, kInternalAudioDisabled);
  }
  auto body = co_await http::optional_json_body<AudioStartRequest>(req);
  // Without a body the codec is chosen from an empty list; the request is not refused for it.
  const AudioWireCodec codec = choose_wire_codec(body ? body->codecs : std::vector<std::string>{});

  auto& lifecycle = *state->audio_lifecycle;
  AudioResult result = std::unexpected(std::string());
  // Admission comes before lifecycle.request, so a refused caller leaves the recorded intent and
  // its generation untouched.
  auto permission = CapturePermission::admit(*state, *caller, authentication_needed(*state, headers), true);
  if (!permission) {
    result = std::unexpected(permission.error());
  } else if (auto generation = lifecycle.request(true); !generation) {
    result = std::unexpected(generation.error());
  } else {
    // A filled request makes operate run a start, an empty one a stop. The permission travels with
    // it because the worker tests it again before and after the native start.
    std::optional<StartRequest> request = StartRequest{*permission, codec};
    result = co_await lifecycle.operate(state, *generation, std::move(request), false);
  }
  if (!result) {
    logging::client_line(session_cause(*caller), logging::Level::Error, "Audio start failed",
                         "Audio start failed: " + result.error());
    co_return failure_answer("Failed to start audio: ", result.error());
  }
  logging::client_line(session_cause(*caller), logging::Level::Info, "Audio capture started by admin");
  nlohmann::json answer;
  answer["codec"] = result->wire_codec;
  answer["globalState"] = result->state;
  answer["message"] = "Internal audio capture started.";
  answer["success"] = true;
  co_return json_answer(200, answer);
}

// Unlike start, this does not look at the internal-audio switch, so a stop is still accepted while
// the switch is off.
Awaitable audio_stop_handler(std::shared_ptr<AppState> state, const http::Headers& headers) {
  auto caller = admin_caller(*state, headers, "stop");
  if (!caller) co_return std::move(caller.error());

  auto& lifecycle = *state->audio_lifecycle;
  AudioResult result = std::unexpected(std::string());
  auto permission = CapturePermission::admit(*state, *caller, authentication_needed(*state, headers), false);
  if (!permission) {
    // The authority may have been lost since admit, so stop_if_allowed tests it again and records
    // the stop under one roster lock. Once it succeeds the delivery gate is closed, before the
    // native stop has begun.
    result = std::unexpected(permission.error());
  } else if (auto generation = lifecycle.stop_if_allowed(*state, *permission); !generation) {
    result = std::unexpected(std::string("Audio Stop authority was revoked"));
  } else {
    result = co_await lifecycle.operate(state, *generation, std::nullopt, false);
  }
  if (!result) {
    logging::client_line(session_cause(*caller), logging::Level::Error, "Audio stop failed",
                         "Audio stop failed: " + result.error());
    co_return failure_answer("Failed to stop audio: ", result.error());
  }
  logging::client_line(session_cause(*caller), logging::Level::Info, "Audio capture stopped by admin");
  nlohmann::json answer;
  answer["globalState"] = "stopped";
  answer["message"] = "Internal audio capture stopped.";
  answer["success"] = true;
  co_return json_answer(200, answer);
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Each route captures its own shared pointer and each handler takes another by value, so the state
// outlives both the router's lambdas and a request in progress.
void mount_audio_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  router.get("/api/audio/status", [state](http::Request& req) -> Awaitable {
    co_return co_await audio_status_handler(state, req.headers());
  });
  router.post("/api/audio/start", [state](http::Request& req) -> Awaitable {
    co_return co_await audio_start_handler(state, req);
  });
  router.post("/api/audio/stop", [state](http::Request& req) -> Awaitable {
    co_return co_await audio_stop_handler(state, req.headers());
  });
}

void mount_audio_socket_route(http::Router& router, const std::shared_ptr<AppState>& state) {
  router.get("/ws/audio", [state](http::Request& req) -> Awaitable {
    // The security context must have been attached to the request before it gets here; without it
    // the route cannot judge the caller and answers 500.
    const auto* context = req.extensions().get<request_security::RequestSecurityContext>();
    if (!context) co_return http::Response::text(500, "Missing request extension");
    auto upgrade = http::WebSocketUpgrade::from_request(req);
    if (!upgrade) co_return std::move(upgrade.error());
    using request_security::RequestAuthority;
    // Either endpoint authority or an authorized entrance counts as direct access, and direct
    // access requires authentication whatever the pairing mode says.
    const bool direct_access = context->authority == RequestAuthority::ActiveEndpoint ||
                               context->authority == RequestAuthority::InactiveEnrollmentEndpoint ||
                               context->entrance.authorized;
    const bool effective_auth_required = direct_access || state->mode_requires_pairing;
    const logging::Field fields[] = {{"direct_access", flag(direct_access)},
                                     {"effective_auth_required", flag(effective_auth_required)}};
    runtime_diagnostic(logging::Level::Info, "da_ws_upgrade", "/ws/audio", fields);
    // The callback captures copies of what it needs, not `context`, which points into the
    // request's extensions.
    co_return upgrade->on_upgrade(
        [state, direct_access, effective_auth_required, client = context->client_address](
            std::unique_ptr<http::WebSocketConnection> ws) -> boost::asio::awaitable<void> {
          co_await handle_audio_socket(std::shared_ptr<http::WebSocketConnection>(std::move(ws)), state,
                                       direct_access, effective_auth_required, client);
        });
  });
}

}  // namespace virelant::audio
