#pragma once
// UUIDs: version 7 generation and parsing of every standard textual form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The version nibble (0-15).
  int version() const { return bytes[6] >> 4; }
  // Lower-case hyphenated, 36 characters.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A new version 7 UUID: 48-bit Unix milliseconds, then random bits. Within
// the process each value is greater than the one before.
Uuid new_uuid_v7();

// new_uuid_v7() in lower-case hyphenated text.
std::string uuid_v7();

// Hyphenated, 32 plain hex digits, braced "{hyphenated}" or
// "urn:uuid:hyphenated"; hex letters of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace virelant::base
