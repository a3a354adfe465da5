#pragma once
// GET /api/displays and POST /api/displays/active: the display list, and the
// choice of the captured display by the Admin or the Controller. A selection
// moves the coordinator's active display, then the running capture, and
// waits for the capture supervisor to confirm; a capture that does not move
// puts the previous active display back.
//
// Lives beside the roster because the selection's authority is the roster's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/http/headers.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/media/displays.hpp"
#include "shared/async/channel.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::live::displays {

inline constexpr std::uint64_t kSelectBodyLimit = 1024;

// Body of POST /api/displays/active; other keys are ignored.
struct SetActiveDisplayRequest {
  std::string display_id;

  static std::expected<SetActiveDisplayRequest, std::string> from_json(const nlohmann::json& j);
};

struct DisplayResponse {
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;

  nlohmann::ordered_json to_json() const;
};

struct DisplaysResponse {
  std::optional<std::string> active_display_id;
  std::vector<DisplayResponse> displays;

  static DisplaysResponse from_snapshot(const media::DisplayStateSnapshot& snapshot);
  nlohmann::ordered_json to_json() const;
};

// One selection at a time: held from just before the active display changes
// until the selection's answer is ready. Waiters are not served in order.
class DisplaySwitchPermit {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(DisplaySwitchPermit* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    DisplaySwitchPermit* owner_ = nullptr;
  };

  DisplaySwitchPermit();
  // Waits, without a limit, until the permit is free.
  boost::asio::awaitable<Held> acquire();
  // The permit, or nothing when it is held.
  std::optional<Held> try_acquire();

 private:
  // The permit is a one-slot queue: holding it is having an item queued.
  async::ChannelSender<bool> slot_in_;
  async::ChannelReceiver<bool> slot_out_;
};

// An unsigned 32-bit decimal: an optional single "+", then digits only.
std::optional<std::uint32_t> parse_display_id(std::string_view text);

// {"code":…,"error":…} with `status`.
http::Response displays_error_response(std::uint16_t status, std::string_view code, std::string_view message);

// The calling session's token, or 401 "UNAUTHORIZED" "Authentication
// required". Passes only for a session validated by token, so it refuses
// Local mode's session-less access too.
std::expected<std::string, http::Response> displays_authenticated_session(const http::Headers& headers,
                                                                          AppState& state);

// Asks the capture supervisor to capture `display_id` and waits at most
// `reply_limit` for its confirmation: the display the capture now uses, or
// the error text.
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> switch_capture_display(
    std::shared_ptr<AppState> state, std::uint32_t display_id,
    std::chrono::milliseconds reply_limit = media::kCaptureReplyLimit);

// GET /api/displays.
boost::asio::awaitable<http::Response> displays_status_handler(
    std::shared_ptr<AppState> state, const http::Headers& headers,
    std::chrono::milliseconds reply_limit = media::kCaptureReplyLimit);

// POST /api/displays/active, once the body has been read.
boost::asio::awaitable<http::Response> displays_active_select_handler(
    std::shared_ptr<AppState> state, const http::Headers& headers, SetActiveDisplayRequest request,
    std::chrono::milliseconds reply_limit = media::kCaptureReplyLimit);

// Mounts GET /api/displays and POST /api/displays/active (1,024-byte body
// limit), and gives `state` its display-switch permit when it has none.
void mount_display_routes(http::Router& router, const std::shared_ptr<AppState>& state,
                          std::chrono::milliseconds reply_limit = media::kCaptureReplyLimit);

}  // namespace virelant::live::displays
