#pragma once
// A stand-in for the Trusted Validator's browser page: an Ed25519 key pair
// that signs challenge messages as the validator client would.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace virelant::testkit {

class ValidatorSimulator {
 public:
  ValidatorSimulator();  // a fresh key pair
  ~ValidatorSimulator();
  ValidatorSimulator(const ValidatorSimulator&) = delete;
  ValidatorSimulator& operator=(const ValidatorSimulator&) = delete;

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // URL-safe base64 without padding, as the page submits it.
  std::string public_key_text() const;
  // The lower-case hex SHA-256 of the public key, as the desktop shows it.
  std::string fingerprint() const;
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  std::string sign_text(std::span<const std::uint8_t> message) const;

 private:
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace virelant::testkit
