/*
 * Turns JSON text into typed records by table. For each of the two message records, a static array
 * of Member entries gives a name, a required flag and a reader, and parse_record walks that array
 * over either the object or the array form. Readers return a Status whose text says only what is
 * wrong; parse_record adds the member and record names. ScreenConnectionRequest is read by hand
 * instead, because the members it allows depend on the value of `kind`.
 */
#include "server/session/viewer_messages.hpp"

#include <array>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "shared/base/strict_json.hpp"

namespace virelant::session::viewer_messages {
namespace {

using Json = nlohmann::json;
using Status = std::expected<void, std::string>;

// Names follow what the parser stored, so 70.0 is "floating point" though its value is whole.
// Whatever passes all the tests is called a map, which for parsed JSON text means an object.
std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number_unsigned()) return "integer";
  if (v.is_number_integer()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

Status invalid(const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + type_name(v) + ", expected " + std::string(expected));
}

Status read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid(v, "a string");
  out = v.get<std::string>();
  return {};
}

// Accepts integers as well as fractions, so `"x":10` gives 10.0. Integers beyond 2^53 may be
// rounded.
Status read_double(const Json& v, double& out) {
  if (!v.is_number()) return invalid(v, "f64");
  out = v.get<double>();
  return {};
}

// Widens to 64 bits before comparing with U's maximum, so 256 for a uint8_t is refused rather than
// wrapping to 0. Floating-point values are refused even when whole.
template <class U>
Status read_unsigned(const Json& v, U& out) {
  std::uint64_t value = 0;
  if (v.is_number_unsigned()) {
    value = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    // A signed integer can be negative, so the sign is tested before the cast; -1 would otherwise
    // become 18446744073709551615.
    const auto s = v.get<std::int64_t>();
    if (s < 0)
      return std::unexpected("invalid value: integer `" + std::to_string(s) +
                             "`, expected an unsigned integer");
    value = static_cast<std::uint64_t>(s);
  } else {
    return invalid(v, "an unsigned integer");
  }
  // For a 64-bit U this can't be true; it matters for the narrower fields.
  if (value > std::numeric_limits<U>::max())
    return std::unexpected("invalid value: integer `" + std::to_string(value) + "`, out of range");
  out = static_cast<U>(value);
  return {};
}

// Stops at the first element that isn't a string: `["a",1]` stores "a", then fails on the integer.
// After a failure `out` may thus hold part of the list.
Status read_strings(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid(v, "a sequence");
  out.clear();
  for (const auto& e : v) {
    if (!e.is_string()) return invalid(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Optional members: null is absent.
template <class T, class Reader>
Status read_optional(const Json& v, std::optional<T>& out, Reader reader) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Reads into a local first, so a failed reader leaves `out` as it was and a half-read list never
  // reaches the record.
  T value{};
  auto r = reader(v, value);
  if (!r) return r;
  out = std::move(value);
  return {};
}

// One row of a record's table. `read` checks the JSON value and stores it in the record.
// `required` is consulted only when an object lacks the name; a null that is present goes to
// `read`, and read_string refuses it.
template <class Record>
struct Member {
  std::string_view name;
  bool required;
  std::function<Status(const Json&, Record&)> read;
};

// N is deduced from the table, so the length demanded of the array form follows the number of
// rows. The record is returned only when every member read has succeeded.
template <class Record, std::size_t N>
std::expected<Record, MessageParseError> parse_record(std::string_view text,
                                                      const std::array<Member<Record>, N>& members,
                                                      std::string_view record_name) {
  auto doc = base::parse_json_strict(text);
  if (!doc) return std::unexpected(MessageParseError{doc.error().message});
  Record record{};
  const Json& value = *doc;
  // Adds the place to a reader's text, as in "invalid type: integer, expected a string at `key` of
  // struct InputMessage".
  auto fail = [&](std::string_view member, const std::string& why) {
    return std::unexpected(
        MessageParseError{why + " at `" + std::string(member) + "` of " + std::string(record_name)});
  };
  if (value.is_array()) {
    // Values are matched by position alone, so optional members need a placeholder null here.
    // Checking the length first also keeps value[i] within bounds.
    if (value.size() != N)
      return std::unexpected(MessageParseError{"invalid length " + std::to_string(value.size()) +
                                               ", expected " + std::string(record_name) + " with " +
                                               std::to_string(N) + " elements"});
    for (std::size_t i = 0; i < N; ++i) {
      auto r = members[i].read(value[i], record);
      if (!r) return fail(members[i].name, r.error());
    }
    return record;
  }
  if (!value.is_object())
    return std::unexpected(
        MessageParseError{"invalid type: " + type_name(value) + ", expected " + std::string(record_name)});
  // parse_json_strict has already refused a member given twice.
  for (const auto& m : members) {
    // The loop follows the table, not the text, so the first error reported is the first in table
    // order: `{"key":5,"x":"a"}` complains about `x`.
    const auto it = value.find(std::string(m.name));
    if (it == value.end()) {
      if (m.required)
        return std::unexpected(MessageParseError{"missing field `" + std::string(m.name) + "`"});
      // The field keeps its default from `Record record{}`, an empty optional.
      continue;
    }
    auto r = m.read(*it, record);
    if (!r) return fail(m.name, r.error());
  }
  return record;
}

using IM = InputMessage;

// Builds a non-required row from a pointer to the field. T comes from the field's optional, so the
// reader must write exactly that type: a uint8_t field needs read_unsigned<std::uint8_t>.
template <class T, class Reader>
auto optional_member(std::string_view name, std::optional<T> IM::*field, Reader reader) {
  return Member<IM>{name, false,
                    [field, reader](const Json& v, IM& m) { return read_optional(v, m.*field, reader); }};
}

// Row order is the array form's wire order, so moving a row changes which value lands in which
// field. The count must match the rows: a spare slot would hold an empty `read`, which throws when
// the array form calls it. The table is built once, on first use.
const std::array<Member<IM>, 17>& input_members() {
  static const std::array<Member<IM>, 17> members{
      Member<IM>{"type", true, [](const Json& v, IM& m) { return read_string(v, m.type); }},
      optional_member("x", &IM::x, read_double),
      optional_member("y", &IM::y, read_double),
      optional_member("button", &IM::button, read_string),
      optional_member("key", &IM::key, read_string),
      optional_member("dx", &IM::dx, read_double),
      optional_member("dy", &IM::dy, read_double),
      optional_member("keys", &IM::keys, read_strings),
      optional_member("modifiers", &IM::modifiers, read_strings),
      optional_member("tapId", &IM::tap_id, read_unsigned<std::uint64_t>),
      optional_member("watchToken", &IM::watch_token, read_string),
      optional_member("targetSessionId", &IM::target_session_id, read_string),
      optional_member("width", &IM::width, read_unsigned<std::uint32_t>),
      optional_member("height", &IM::height, read_unsigned<std::uint32_t>),
      optional_member("quality", &IM::quality, read_unsigned<std::uint8_t>),
      optional_member("generation", &IM::generation, read_unsigned<std::uint64_t>),
      optional_member("text", &IM::text, read_string),
  };
  return members;
}

using WA = WebSocketSessionAuthMessage;

// `type` may be any string here; its meaning is left to the caller. The three rows also fix the
// array form as type, token, screenConnection.
const std::array<Member<WA>, 3>& auth_members() {
  static const std::array<Member<WA>, 3> members{
      Member<WA>{"type", true, [](const Json& v, WA& m) { return read_string(v, m.type); }},
      Member<WA>{"token", true, [](const Json& v, WA& m) { return read_string(v, m.token); }},
      Member<WA>{"screenConnection", false,
                 [](const Json& v, WA& m) -> Status {
                   // Null is handled apart because dump() would turn it into the text "null" and
                   // leave the optional filled. Other values are kept without checking their
                   // shape, which parse_screen_connection_request does later.
                   if (v.is_null()) {
                     m.screen_connection.reset();
                   } else {
                     m.screen_connection = v.dump();
                   }
                   return {};
                 }},
  };
  return members;
}

}  // namespace

// Checks shape and number ranges only. Any string passes as `type`, and members that don't belong
// to that type are still read and checked.
std::expected<InputMessage, MessageParseError> parse_input_message(std::string_view text) {
  return parse_record(text, input_members(), "struct InputMessage");
}

std::expected<WebSocketSessionAuthMessage, MessageParseError> parse_session_auth_message(
    std::string_view text) {
  return parse_record(text, auth_members(), "struct WebSocketSessionAuthMessage");
}

// Takes a value that is already parsed. `kind` is settled first, since it decides which other
// members may appear.
std::expected<ScreenConnectionRequest, MessageParseError> parse_screen_connection_request(const Json& value) {
  if (!value.is_object())
    return std::unexpected(MessageParseError{"invalid type: " + type_name(value) +
                                             ", expected internally tagged enum ScreenConnectionRequest"});
  const auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(MessageParseError{"missing field `kind`"});
  if (!kind->is_string())
    return std::unexpected(
        MessageParseError{"invalid type: " + type_name(*kind) + ", expected variant identifier"});
  const auto& name = kind->get_ref<const std::string&>();
  // Returns before the other members are looked at, so `{"kind":"fresh","anything":1}` is accepted
  // while recovery refuses extras.
  if (name == "fresh") return ScreenConnectionRequest{};
  if (name != "recovery")
    return std::unexpected(
        MessageParseError{"unknown variant `" + name + "`, expected `fresh` or `recovery`"});
  ScreenConnectionRequest request{ScreenConnectionRequest::Kind::Recovery, {}};
  bool have_revision = false;
  // Walks the object's own members so that any name besides `kind` and `revision` is refused.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "kind") continue;
    if (it.key() != "revision")
      return std::unexpected(
          MessageParseError{"unknown field `" + it.key() +
                            "`, expected `revision` in struct variant ScreenConnectionRequest::Recovery"});
    auto r = read_string(it.value(), request.revision);
    if (!r) return std::unexpected(MessageParseError{r.error()});
    have_revision = true;
  }
  // Tests presence, not content: an empty `revision` string passes.
  if (!have_revision)
    return std::unexpected(
        MessageParseError{"missing field `revision` in struct variant ScreenConnectionRequest::Recovery"});
  return request;
}

// nlohmann::json also converts implicitly from strings, so callers pass a std::string_view
// explicitly to select this overload.
std::expected<ScreenConnectionRequest, MessageParseError> parse_screen_connection_request(
    std::string_view json_text) {
  auto doc = base::parse_json_strict(json_text);
  if (!doc) return std::unexpected(MessageParseError{doc.error().message});
  return parse_screen_connection_request(*doc);
}

}  // namespace virelant::session::viewer_messages
