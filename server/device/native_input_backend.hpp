#pragma once
// The native input back end over the platform's event synthesiser, the
// timing wrapper that feeds the performance counters, and the start-up
// constructor. There is no fallback back end: without a synthesiser the
// agent does not start.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input/input_synthesis.hpp"
#include "server/device/input_backend.hpp"
#include "server/media/remote_perf_metrics.hpp"

namespace virelant::device::input::native {

// The key a Viewer's key name presses. Nothing for a name that maps to no
// key: such a name posts nothing (a raw code 0 would type a letter).
std::optional<platform::input::Key> str_to_native_key(std::string_view name);

class NativeInputBackend final : public backend::InputBackend {
 public:
  explicit NativeInputBackend(std::unique_ptr<platform::input::InputSynthesizer> synthesizer);

  backend::Result mouse_move(std::int32_t x, std::int32_t y) override;
  backend::Result mouse_down(backend::MouseButton button) override;
  backend::Result mouse_up(backend::MouseButton button) override;
  backend::Result mouse_down_at(backend::MouseButton button, std::int32_t x, std::int32_t y) override;
  backend::Result mouse_up_at(backend::MouseButton button, std::int32_t x, std::int32_t y) override;
  backend::Result scroll(std::int32_t dx, std::int32_t dy) override;
  backend::Result key_down(std::string_view key) override;
  backend::Result key_up(std::string_view key) override;
  backend::Result text(std::string_view text) override;
  backend::Result key_combo(std::string_view key, backend::Modifiers modifiers) override;

 private:
  backend::Result key_event(std::string_view key, platform::input::Direction direction,
                            std::string_view prefix);
  std::mutex mutex_;
  std::unique_ptr<platform::input::InputSynthesizer> synth_;
};

}  // namespace virelant::device::input::native

namespace virelant::device::input {

class InstrumentedInputBackend final : public backend::InputBackend {
 public:
  InstrumentedInputBackend(std::shared_ptr<backend::InputBackend> inner,
                           std::shared_ptr<media::InputBackendMetrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  backend::Result mouse_move(std::int32_t x, std::int32_t y) override;
  backend::Result mouse_down(backend::MouseButton button) override;
  backend::Result mouse_up(backend::MouseButton button) override;
  backend::Result mouse_down_at(backend::MouseButton button, std::int32_t x, std::int32_t y) override;
  backend::Result mouse_up_at(backend::MouseButton button, std::int32_t x, std::int32_t y) override;
  backend::Result mouse_down_with_modifiers(backend::MouseButton button,
                                            backend::Modifiers modifiers) override;
  backend::Result mouse_down_at_with_modifiers(backend::MouseButton button, std::int32_t x, std::int32_t y,
                                               backend::Modifiers modifiers) override;
  backend::Result scroll(std::int32_t dx, std::int32_t dy) override;
  backend::Result key_down(std::string_view key) override;
  backend::Result key_up(std::string_view key) override;
  backend::Result text(std::string_view text) override;
  backend::Result key_combo(std::string_view key, backend::Modifiers modifiers) override;

 private:
  template <class F>
  backend::Result timed(media::InputBackendMetrics::Kind media::InputBackendMetrics::*kind, F&& call);
  std::shared_ptr<backend::InputBackend> inner_;
  std::shared_ptr<media::InputBackendMetrics> metrics_;
};

inline constexpr std::string_view kNativeBackendName = "xtest";

// Builds the instrumented native back end over `synthesizer` (the X display
// when null). On failure logs the error, records the name "none" and returns
// the text for "Agent startup blocked: ".
std::expected<std::shared_ptr<backend::InputBackend>, std::string> create_input_backend(
    std::shared_ptr<media::InputBackendMetrics> metrics,
    std::unique_ptr<platform::input::InputSynthesizer> synthesizer = nullptr);

}  // namespace virelant::device::input
