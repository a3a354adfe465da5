#pragma once
// The error of the Target identity file and the reconnect store.
#include <string>
#include <string_view>
#include <system_error>

namespace virelant::identity {

struct StoreError {
  enum class Kind { Io, Invalid, Encoding };

  Kind kind = Kind::Io;
  // Io: the operating system's (or lock file's) error text; Invalid: the
  // fixed reason; Encoding: the JSON reader's or writer's error text.
  std::string detail;
  // Io only, when an operating-system error is behind it.
  std::error_code code;

  static StoreError io(std::error_code ec);
  static StoreError io(std::string text, std::error_code ec = {});
  static StoreError invalid(std::string reason);
  static StoreError encoding(std::string text);

  // "storage I/O failed: …", "invalid reconnect storage: …" or
  // "reconnect storage encoding failed: …".
  std::string to_string() const;
};

}  // namespace virelant::identity
