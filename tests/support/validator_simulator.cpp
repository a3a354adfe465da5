/*
 * Holds an Ed25519 key pair made by libsodium on construction and signs with its secret half; the
 * public key and signatures are also given as base64url text.
 */
#include "tests/support/validator_simulator.hpp"

#include <sodium.h>

#include <stdexcept>

#include "shared/base/base64.hpp"
#include "shared/base/secret.hpp"

namespace virelant::testkit {

ValidatorSimulator::ValidatorSimulator() {
  // libsodium has to be initialised before its key generation is used.
  base::ensure_sodium();
  if (crypto_sign_keypair(public_key_.data(), secret_key_.data()) != 0)
    throw std::runtime_error("validator simulator: key generation failed");
}

// Unlike a plain memset before destruction, sodium_memzero is not optimised away.
ValidatorSimulator::~ValidatorSimulator() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

std::string ValidatorSimulator::public_key_text() const {
  return base::base64url_encode(std::span<const std::uint8_t>(public_key_));
}

std::string ValidatorSimulator::fingerprint() const {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, public_key_.data(), public_key_.size());
  std::string out;
  for (unsigned char b : digest) {
    // High half first: 0xa7 gives 10, then 7, so "a7".
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

std::array<std::uint8_t, 64> ValidatorSimulator::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  // No length is asked for, as an Ed25519 signature is always 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return signature;
}

std::string ValidatorSimulator::sign_text(std::span<const std::uint8_t> message) const {
  const auto signature = sign(message);
  return base::base64url_encode(std::span<const std::uint8_t>(signature));
}

}  // namespace virelant::testkit
