/*
 * Holds secret bytes and text in buffers that are zeroed through libsodium when they are released
 * or moved from, and generates, encodes, digests and compares secrets. The random, hash and
 * compare functions run ensure_sodium before their first libsodium call; the wipes do not.
 */
#include "shared/base/secret.hpp"

#include <sodium.h>

#include <cstdlib>
#include <utility>

#include "shared/base/base64.hpp"

namespace virelant::base {

void ensure_sodium() {
  // sodium_init is itself idempotent; the static makes the first call race-free.
  static const bool ready = [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();  // no usable random source
    return true;
  }();
  (void)ready;
}

SecretBytes::SecretBytes() : bytes_{} {}

SecretBytes::SecretBytes(std::span<const std::uint8_t, kSecretSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretBytes::~SecretBytes() { wipe(); }

// An array has no buffer to hand over: the move copies the 32 bytes, then zeroes the source.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(span()); }

// A plain memset of an object about to die may be optimised away; sodium_memzero is not.
void SecretBytes::wipe() noexcept { sodium_memzero(bytes_.data(), bytes_.size()); }

namespace {
void wipe_string(std::string& s) noexcept {
  // Must precede clear(), which sets the size to 0 but need not erase the characters.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}
}  // namespace

ZeroizingString::ZeroizingString(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text);
}

ZeroizingString::ZeroizingString(std::string&& text) {
  text_.reserve(text.size());
  text_.assign(text);
  wipe_string(text);
}

ZeroizingString::~ZeroizingString() { wipe_string(text_); }

ZeroizingString::ZeroizingString(ZeroizingString&& other) noexcept : text_(std::move(other.text_)) {
  // A short text lives inside the object, so the move copied it: wipe the source.
  wipe_string(other.text_);
}

ZeroizingString& ZeroizingString::operator=(ZeroizingString&& other) noexcept {
  if (this != &other) {
    // Wiped first, because the assignment may free or reuse the old buffer with its text still in
    // it.
    wipe_string(text_);
    text_ = std::move(other.text_);
    wipe_string(other.text_);
  }
  return *this;
}

void ZeroizingString::clear() noexcept { wipe_string(text_); }

SecretBytes random_secret() {
  SecretBytes secret;
  random_bytes(secret.mutable_span());
  return secret;
}

std::string secret_text(const SecretBytes& secret) { return base64url_encode(secret.span()); }

std::string secret_digest(std::string_view purpose_label, std::span<const std::uint8_t> secret) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(purpose_label.data()),
                            purpose_label.size());
  const unsigned char zero = 0;
  // The zero byte marks where the label ends: "ab" with "c" and "a" with "bc" would otherwise hash
  // the same bytes. This holds for labels without a zero byte of their own.
  crypto_hash_sha256_update(&state, &zero, 1);
  crypto_hash_sha256_update(&state, secret.data(), secret.size());
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  sodium_memzero(&state, sizeof state);
  return base64url_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // sodium_memcmp takes one length for both sides, so the sizes must match before it runs.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint32_t random_uniform(std::uint32_t upper_bound) {
  ensure_sodium();
  // Avoids the bias towards small values that a plain remainder of a random number would have.
  return randombytes_uniform(upper_bound);
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace virelant::base
