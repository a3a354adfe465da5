#pragma once
// The records read from a Viewer's /ws text frames, with strict parsers: an
// object (any member order, unknown members skipped, duplicates refused) or
// an array of exactly all members in declaration order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace virelant::session::viewer_messages {

struct InputMessage {
  std::string type;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> button;
  std::optional<std::string> key;
  std::optional<double> dx;
  std::optional<double> dy;
  std::optional<std::vector<std::string>> keys;
  std::optional<std::vector<std::string>> modifiers;
  std::optional<std::uint64_t> tap_id;
  std::optional<std::string> watch_token;
  std::optional<std::string> target_session_id;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint8_t> quality;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> text;
  bool operator==(const InputMessage&) const = default;
};

struct WebSocketSessionAuthMessage {
  std::string type;
  std::string token;
  // Absent or null: none. Kept as JSON text for ScreenConnectionRequest.
  std::optional<std::string> screen_connection;
  bool operator==(const WebSocketSessionAuthMessage&) const = default;
};

struct ScreenConnectionRequest {
  enum class Kind { Fresh, Recovery };
  Kind kind = Kind::Fresh;
  std::string revision;  // Recovery only
  bool operator==(const ScreenConnectionRequest&) const = default;
};

struct MessageParseError {
  std::string message;
};

std::expected<InputMessage, MessageParseError> parse_input_message(std::string_view text);
std::expected<WebSocketSessionAuthMessage, MessageParseError> parse_session_auth_message(
    std::string_view text);
std::expected<ScreenConnectionRequest, MessageParseError> parse_screen_connection_request(
    const nlohmann::json& value);
// From the JSON text kept in WebSocketSessionAuthMessage::screen_connection.
std::expected<ScreenConnectionRequest, MessageParseError> parse_screen_connection_request(
    std::string_view json_text);

}  // namespace virelant::session::viewer_messages

namespace virelant::session {
// The ws_handler's own auth and screen-connection records share this
// namespace, so only the input record is lifted here.
using viewer_messages::InputMessage;
using viewer_messages::parse_input_message;
}  // namespace virelant::session
