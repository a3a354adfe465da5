#pragma once
// The Target's plain-text clipboard (the pasteboard stand-in). On Linux it is
// the X11 CLIPBOARD selection; without a display the unavailable back end
// answers every call with `unavailable`; tests use the in-memory fake.
//
// Only UTF-8 text travels. Contents that are not UTF-8 text (images, files,
// another encoding) are a read failure, never an empty text.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::platform::clipboard {

// Also the codes the clipboard write path answers to a Viewer.
enum class ClipboardErrorCode {
  Unavailable,
  ReadFailed,
  WriteFailed,
  TooLarge,
  Malformed,
  Unauthorized,
  Unsupported,
  RateLimited,
};

// "unavailable", "read_failed", ...: the code as it travels to a Viewer.
std::string_view as_str(ClipboardErrorCode code);

struct ClipboardError {
  ClipboardErrorCode code = ClipboardErrorCode::Unavailable;
  std::string message;

  // "<code>: <message>".
  std::string to_string() const;
};

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The clipboard's current UTF-8 text.
  virtual std::expected<std::string, ClipboardError> read_text() = 0;
  // Replaces the clipboard's contents with `text` as plain text.
  virtual std::expected<void, ClipboardError> write_text(std::string_view text) = 0;
  // Fixed short name for the start-up log.
  virtual std::string_view name() const = 0;
  // A number that moves whenever the clipboard may have changed, as the
  // pasteboard's change count does, when the back end can tell without
  // blocking; nothing when it cannot. While it stays put, a read answers
  // what the last one did.
  virtual std::optional<std::uint64_t> change_count() const { return std::nullopt; }
};

// Used when the clipboard cannot be opened: every call fails with
// `unavailable` and "clipboard backend is unavailable".
class UnavailableClipboardBackend final : public ClipboardBackend {
 public:
  std::expected<std::string, ClipboardError> read_text() override;
  std::expected<void, ClipboardError> write_text(std::string_view text) override;
  std::string_view name() const override { return "unavailable"; }
};

// The X11 back end on DISPLAY; logs "Clipboard backend: <name>", or warns
// "Clipboard backend unavailable: <error>" and answers the unavailable back
// end. Never fails.
std::shared_ptr<ClipboardBackend> create_clipboard_backend();

}  // namespace virelant::platform::clipboard
