#pragma once
// Tests only in spirit: an in-memory clipboard with scripted failures and a
// record of the calls made on it. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard_backend.hpp"

namespace virelant::platform::clipboard {

class FakeClipboardBackend final : public ClipboardBackend {
 public:
  // Reading an empty clipboard fails with read_failed, as an empty
  // pasteboard has no plain text.
  std::expected<std::string, ClipboardError> read_text() override;
  std::expected<void, ClipboardError> write_text(std::string_view text) override;
  std::string_view name() const override { return "fake"; }

  // Another program changed the clipboard.
  void set_contents(std::optional<std::string> text);
  std::optional<std::string> contents() const;

  // Every later read (write) fails with `error` until cleared with nullopt.
  void fail_reads(std::optional<ClipboardError> error);
  void fail_writes(std::optional<ClipboardError> error);

  // From now on change_count() counts the changes of the contents, as a
  // back end that can tell them does; before, it answers nothing.
  void count_changes();
  std::optional<std::uint64_t> change_count() const override;

  // Texts written through write_text, successful or not, in order.
  std::vector<std::string> writes() const;
  std::size_t read_count() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> contents_;
  std::optional<ClipboardError> read_error_;
  std::optional<ClipboardError> write_error_;
  std::vector<std::string> writes_;
  std::size_t reads_ = 0;
  std::optional<std::uint64_t> changes_;
};

}  // namespace virelant::platform::clipboard
