/*
 * Wraps libsodium's Base64 functions for the URL-safe unpadded and the standard padded alphabet.
 * The public functions pick a variant and pass it to one shared encoder or decoder; text input is
 * first viewed as bytes. Decoding yields an empty optional for malformed text, which keeps it
 * apart from a valid empty result.
 */
#include "shared/base/base64.hpp"

#include <sodium.h>

#include "shared/base/secret.hpp"

namespace virelant::base {
namespace {

std::string encode(std::span<const std::uint8_t> bytes, int variant) {
  ensure_sodium();
  // The length includes the terminating NUL: two bytes need 4 unpadded (three characters and the
  // NUL) or 5 padded.
  const std::size_t cap = sodium_base64_encoded_len(bytes.size(), variant);
  std::string out(cap, '\0');
  // An empty span may have a null pointer; libsodium never reads it then.
  static const unsigned char kEmpty = 0;
  const unsigned char* in = bytes.empty() ? &kEmpty : bytes.data();
  sodium_bin2base64(out.data(), cap, in, bytes.size(), variant);
  out.resize(cap - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, int variant) {
  ensure_sodium();
  // Four characters give three bytes, and the extra 3 covers a leftover group of two or three
  // characters. "Zm8" gets 0 * 3 + 3 = 3 bytes of room and uses 2.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Empty text is the valid encoding of no bytes, so it gives an empty vector, not nullopt.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // No characters are set to be ignored, so white space ends the decoding. Because an end pointer
  // is passed, stopping early is not reported as an error: "Zm9v!" succeeds with three bytes and
  // end at the "!", so the check below is needed as well.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) !=
      0) {
    return std::nullopt;
  }
  // libsodium stops at the first byte outside the alphabet; all must be used.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// The span points into the caller's text and must not outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

}  // namespace virelant::base
