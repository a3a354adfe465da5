#pragma once
// Secrets: 32 random bytes, shown once as URL-safe base64 without padding;
// stores keep only a labelled SHA-256 digest. Buffers are wiped when released.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace virelant::base {

inline constexpr std::size_t kSecretSize = 32;

// 32 bytes that are zeroed when destroyed or moved from. Copies are explicit.
class SecretBytes {
 public:
  SecretBytes();  // all zero
  explicit SecretBytes(std::span<const std::uint8_t, kSecretSize> bytes);
  ~SecretBytes();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  SecretBytes clone() const;
  void wipe() noexcept;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSecretSize; }
  std::span<const std::uint8_t, kSecretSize> span() const { return bytes_; }
  std::span<std::uint8_t, kSecretSize> mutable_span() { return bytes_; }

 private:
  std::array<std::uint8_t, kSecretSize> bytes_;
};

// Text that is wiped when destroyed, moved from or cleared. It never grows
// in place, so no unwiped copy is left behind by a reallocation.
class ZeroizingString {
 public:
  ZeroizingString() = default;
  explicit ZeroizingString(std::string_view text);
  // Takes the text and wipes the source string's buffer.
  explicit ZeroizingString(std::string&& text);
  ~ZeroizingString();

  ZeroizingString(const ZeroizingString&) = delete;
  ZeroizingString& operator=(const ZeroizingString&) = delete;
  ZeroizingString(ZeroizingString&& other) noexcept;
  ZeroizingString& operator=(ZeroizingString&& other) noexcept;

  ZeroizingString clone() const { return ZeroizingString(view()); }
  void clear() noexcept;

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// 32 bytes from the cryptographic generator.
SecretBytes random_secret();

// URL-safe base64 without padding: 43 characters.
std::string secret_text(const SecretBytes& secret);

// base64url-nopad(SHA-256(purpose_label || 0x00 || secret)).
std::string secret_digest(std::string_view purpose_label, std::span<const std::uint8_t> secret);

// Compares contents without an early exit; a length difference returns at once.
bool constant_time_equal(std::string_view a, std::string_view b);

// Uniform in [0, upper_bound); 0 when upper_bound < 2.
std::uint32_t random_uniform(std::uint32_t upper_bound);

void random_bytes(std::span<std::uint8_t> out);

// Initialises libsodium once, thread-safely. Every libsodium caller in base
// goes through it; other modules that call libsodium directly call it too.
void ensure_sodium();

}  // namespace virelant::base
