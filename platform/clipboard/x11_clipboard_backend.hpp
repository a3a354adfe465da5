#pragma once
// The clipboard on the X11 CLIPBOARD selection.
//
// An X selection owner must answer other clients' requests for as long as it
// owns the selection, so the back end runs its own thread with its own display
// connection and an unmapped window. read_text/write_text hand their work to
// that thread and wait at most `timeout` (plus a short grace): a foreign owner
// that never answers costs one failed read, never a hung agent.
//
// Serving: TARGETS, TIMESTAMP, UTF8_STRING, TEXT (as UTF8_STRING) and STRING
// (Latin-1, refused when the text has characters beyond U+00FF). Texts larger
// than `serve_chunk_bytes` go by INCR. MULTIPLE is refused.
// Reading: UTF8_STRING only, directly or by INCR, at most `max_read_bytes`;
// anything else is read_failed. While the agent owns the selection a read
// answers its own text without a round trip.
//
// Change count: where the server has XFixes, every change of the selection's
// owner (a copy in any program, a write of ours, an owner going away) moves
// it; X clients take the selection anew for every copy.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "platform/clipboard/clipboard_backend.hpp"

namespace virelant::platform::clipboard {

struct X11ClipboardOptions {
  // How long one read or write may take on the clipboard thread.
  std::chrono::milliseconds timeout{1000};
  // An INCR transfer to a requestor that stops reading is dropped after this.
  std::chrono::milliseconds serve_stall_timeout{5000};
  // Larger foreign texts are refused rather than buffered.
  std::size_t max_read_bytes = 64u * 1024 * 1024;
  // Texts above this are served by INCR in chunks of this size (also capped
  // by the server's request size).
  std::size_t serve_chunk_bytes = 256u * 1024;
};

class X11ClipboardBackend final : public ClipboardBackend {
 public:
  // `display_name` null or empty: DISPLAY. Fails with code `unavailable`.
  static std::expected<std::unique_ptr<X11ClipboardBackend>, ClipboardError> create(
      const char* display_name = nullptr, X11ClipboardOptions options = {});

  ~X11ClipboardBackend() override;
  X11ClipboardBackend(const X11ClipboardBackend&) = delete;
  X11ClipboardBackend& operator=(const X11ClipboardBackend&) = delete;

  std::expected<std::string, ClipboardError> read_text() override;
  std::expected<void, ClipboardError> write_text(std::string_view text) override;
  std::string_view name() const override { return "x11-clipboard-selection"; }
  std::optional<std::uint64_t> change_count() const override;

 private:
  struct Impl;
  explicit X11ClipboardBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace virelant::platform::clipboard
