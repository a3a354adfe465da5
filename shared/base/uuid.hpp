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
  // The two high bits of octet 8 are 10 (RFC 4122); the nil UUID has not.
  bool rfc4122_variant() const { return (bytes[8] & 0xC0) == 0x80; }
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

// Only lower-case hyphenated text, as to_string() writes it.
std::optional<Uuid> parse_canonical_uuid(std::string_view text);

// What makes a UUID "version 7" for the record that holds it.
enum class V7Rule {
  // The high four bits of octet 6 are 0111; any variant.
  VersionNibble,
  // That, and the RFC 4122 variant.
  VersionAndVariant,
};
bool is_uuid_v7(const Uuid& uuid, V7Rule rule);

}  // namespace virelant::base
