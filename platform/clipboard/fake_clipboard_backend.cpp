/*
 * Keeps the clipboard in memory for tests, with each method holding the one mutex while it touches
 * the shared state. Calls are recorded first, then a scripted error is answered, and only then are
 * the contents used, so the records include calls that failed.
 */
#include "platform/clipboard/fake_clipboard_backend.hpp"

namespace virelant::platform::clipboard {

std::expected<std::string, ClipboardError> FakeClipboardBackend::read_text() {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (read_error_) return std::unexpected(*read_error_);
  if (!contents_)
    return std::unexpected(ClipboardError{ClipboardErrorCode::ReadFailed, "pasteboard read failed: no text"});
  return *contents_;
}

std::expected<void, ClipboardError> FakeClipboardBackend::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Recorded ahead of the error check: a failed write shows up in writes(), while contents_ and
  // the change count stay as they were.
  writes_.emplace_back(text);
  if (write_error_) return std::unexpected(*write_error_);
  contents_ = std::string(text);
  if (changes_) ++*changes_;
  return {};
}

void FakeClipboardBackend::set_contents(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  contents_ = std::move(text);
  // Moves even when the new text equals the old one.
  if (changes_) ++*changes_;
}

void FakeClipboardBackend::count_changes() {
  std::lock_guard lock(mutex_);
  // A repeated call keeps the running count instead of starting again at 0.
  if (!changes_) changes_ = 0;
}

std::optional<std::uint64_t> FakeClipboardBackend::change_count() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::optional<std::string> FakeClipboardBackend::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

void FakeClipboardBackend::fail_reads(std::optional<ClipboardError> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void FakeClipboardBackend::fail_writes(std::optional<ClipboardError> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

std::vector<std::string> FakeClipboardBackend::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::size_t FakeClipboardBackend::read_count() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace virelant::platform::clipboard
