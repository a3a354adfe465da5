/*
 * Builds storage errors of three kinds and renders them as a fixed prefix for the kind followed by
 * the detail.
 */
#include "shared/identity/store_error.hpp"

namespace virelant::identity {

// The code is kept beside its message, so callers can still compare it.
StoreError StoreError::io(std::error_code ec) { return StoreError{Kind::Io, ec.message(), ec}; }

StoreError StoreError::io(std::string text, std::error_code ec) {
  return StoreError{Kind::Io, std::move(text), ec};
}

StoreError StoreError::invalid(std::string reason) {
  return StoreError{Kind::Invalid, std::move(reason), {}};
}

StoreError StoreError::encoding(std::string text) { return StoreError{Kind::Encoding, std::move(text), {}}; }

std::string StoreError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "storage I/O failed: " + detail;
    case Kind::Invalid:
      return "invalid reconnect storage: " + detail;
    case Kind::Encoding:
      return "reconnect storage encoding failed: " + detail;
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return detail;
}

}  // namespace virelant::identity
