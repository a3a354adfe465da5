#pragma once
// An input synthesiser for tests: records every event as one text line; an
// operation can be told to fail.
#include <mutex>
#include <utility>

#include "platform/input/input_synthesis.hpp"

namespace virelant::platform::input {

class FakeInputSynthesizer final : public InputSynthesizer {
 public:
  SynthResult move_to(std::int32_t x, std::int32_t y) override;
  SynthResult button(SynthButton button, Direction direction) override;
  SynthResult button_at(SynthButton button, Direction direction, std::int32_t x, std::int32_t y) override;
  SynthResult scroll(ScrollAxis axis, std::int32_t n) override;
  SynthResult key(const Key& key, Direction direction) override;
  SynthResult text(std::string_view text) override;

  // Lines such as "move 10,20", "button left press", "button_at left click 3,4",
  // "scroll vertical -3", "key Shift press", "text 5 bytes" (never the text).
  std::vector<std::string> events() const;
  void clear();
  // Every later event whose line starts with `prefix` fails with `error`.
  void fail_when(std::string prefix, std::string error = "injected failure");
  std::vector<std::uint64_t> markers() const;

 private:
  SynthResult record(std::string line);
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::uint64_t> markers_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

}  // namespace virelant::platform::input
