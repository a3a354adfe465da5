#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace virelant::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Lower-case hex of the digest, 64 characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace virelant::base
