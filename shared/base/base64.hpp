#pragma once
// Base64 in the two alphabets the system uses. Decoders are strict: no white
// space, no characters of the other alphabet, canonical trailing bits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace virelant::base {

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Standard alphabet ("+" and "/"), padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace virelant::base
