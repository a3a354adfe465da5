/*
 * Computes SHA-256 digests with libsodium. The text and hex forms both go through the span
 * overload, which calls ensure_sodium() before it hashes.
 */
#include "shared/base/sha256.hpp"

#include <sodium.h>

#include "shared/base/secret.hpp"

namespace virelant::base {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Sha256Digest out{};
  // An empty span may have a null data(), so empty input is hashed from this byte's address with
  // length 0.
  static const unsigned char kEmpty = 0;
  crypto_hash_sha256(out.data(), bytes.empty() ? &kEmpty : bytes.data(), bytes.size());
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(bytes);
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // High nibble first: 0xAF gives "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace virelant::base
