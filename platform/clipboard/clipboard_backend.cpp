#include "platform/clipboard/clipboard_backend.hpp"

#include "platform/clipboard/x11_clipboard_backend.hpp"
#include "shared/log/log.hpp"

namespace virelant::platform::clipboard {

std::string_view as_str(ClipboardErrorCode code) {
  switch (code) {
    case ClipboardErrorCode::Unavailable:
      return "unavailable";
    case ClipboardErrorCode::ReadFailed:
      return "read_failed";
    case ClipboardErrorCode::WriteFailed:
      return "write_failed";
    case ClipboardErrorCode::TooLarge:
      return "too_large";
    case ClipboardErrorCode::Malformed:
      return "malformed";
    case ClipboardErrorCode::Unauthorized:
      return "unauthorized";
    case ClipboardErrorCode::Unsupported:
      return "unsupported";
    case ClipboardErrorCode::RateLimited:
      return "rate_limited";
  }
  // Reached only by a value outside the enumerators.
  return "unavailable";
}

// Gives, for example, "unavailable: clipboard backend is unavailable".
std::string ClipboardError::to_string() const { return std::string(as_str(code)) + ": " + message; }

namespace {
ClipboardError unavailable() { return {ClipboardErrorCode::Unavailable, "clipboard backend is unavailable"}; }
}  // namespace

std::expected<std::string, ClipboardError> UnavailableClipboardBackend::read_text() {
  return std::unexpected(unavailable());
}

std::expected<void, ClipboardError> UnavailableClipboardBackend::write_text(std::string_view) {
  return std::unexpected(unavailable());
}

std::shared_ptr<ClipboardBackend> create_clipboard_backend() {
  auto created = X11ClipboardBackend::create();
  if (!created) {
    // The cause is kept only in this log line; later reads and writes give the general message
    // instead.
    logging::log_warn("Clipboard backend unavailable: " + created.error().to_string());
    return std::make_shared<UnavailableClipboardBackend>();
  }
  // Moves the pointer out of the expected, so from here on only backend may be used, not created.
  std::shared_ptr<ClipboardBackend> backend = std::move(*created);
  logging::log_info("Clipboard backend: " + std::string(backend->name()));
  return backend;
}

}  // namespace virelant::platform::clipboard
