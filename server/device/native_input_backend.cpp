/*
 * Turns key names, buttons, moves and scrolls into events on a platform input synthesiser.
 * NativeInputBackend owns the synthesiser and takes one mutex around each operation, so a
 * combination of several key events is not interleaved with another thread's call.
 * InstrumentedInputBackend wraps a back end, passes each call through and adds its duration to the
 * mouse, scroll or keyboard counters. create_input_backend builds the synthesiser if none is
 * given, then puts the two layers together and records the back end's name in the metrics.
 */
#include "server/device/native_input_backend.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input::native {
namespace {

using platform::input::Direction;
using platform::input::Key;
using platform::input::NamedKey;
using platform::input::ScrollAxis;
using platform::input::SynthButton;

// Pairs one accepted spelling with its key; several spellings may share a key, as Enter and Return
// do.
struct NamedEntry {
  std::string_view name;
  Key key;
};

// Built once on first use, which C++ makes thread-safe for a local static, and constant
// afterwards, so lookups need no lock. Names match exactly, including case, which is why NumLock
// and Numlock both have an entry. The array size has to grow with each entry added.
const std::array<NamedEntry, 43>& named_keys() {
  static const std::array<NamedEntry, 43> table{{
      {"Enter", Key::of(NamedKey::Return)},
      {"Return", Key::of(NamedKey::Return)},
      {"Tab", Key::of(NamedKey::Tab)},
      {"Space", Key::of(NamedKey::Space)},
      {"Backspace", Key::of(NamedKey::Backspace)},
      {"Escape", Key::of(NamedKey::Escape)},
      {"Esc", Key::of(NamedKey::Escape)},
      {"Meta", Key::of(NamedKey::Command)},
      {"OS", Key::of(NamedKey::Command)},
      {"Command", Key::of(NamedKey::Command)},
      {"Windows", Key::of(NamedKey::Command)},
      {"Shift", Key::of(NamedKey::Shift)},
      {"ShiftLeft", Key::of(NamedKey::Shift)},
      {"ShiftRight", Key::of(NamedKey::Shift)},
      {"CapsLock", Key::of(NamedKey::CapsLock)},
      {"Alt", Key::of(NamedKey::Option)},
      {"AltLeft", Key::of(NamedKey::Option)},
      {"AltRight", Key::of(NamedKey::Option)},
      {"Option", Key::of(NamedKey::Option)},
      {"Control", Key::of(NamedKey::Control)},
      {"ControlLeft", Key::of(NamedKey::Control)},
      {"ControlRight", Key::of(NamedKey::Control)},
      {"Fn", Key::of(NamedKey::Function)},
      {"Function", Key::of(NamedKey::Function)},
      {"Help", Key::of(NamedKey::Help)},
      {"Home", Key::of(NamedKey::Home)},
      {"PageUp", Key::of(NamedKey::PageUp)},
      {"Delete", Key::of(NamedKey::ForwardDelete)},
      {"End", Key::of(NamedKey::End)},
      {"PageDown", Key::of(NamedKey::PageDown)},
      {"ArrowLeft", Key::of(NamedKey::LeftArrow)},
      {"ArrowRight", Key::of(NamedKey::RightArrow)},
      {"ArrowDown", Key::of(NamedKey::DownArrow)},
      {"ArrowUp", Key::of(NamedKey::UpArrow)},
      {"Insert", Key::raw_code(114)},
      {"PrintScreen", Key::raw_code(105)},
      {"PrintScr", Key::raw_code(105)},
      {"ScrollLock", Key::raw_code(111)},
      {"Pause", Key::raw_code(113)},
      {"NumLock", Key::raw_code(71)},
      {"Numlock", Key::raw_code(71)},
      {"ContextMenu", Key::raw_code(110)},
      {"/", Key::raw_code(44)},
  }};
  return table;
}

// Covers modifiers that were already parsed to the enum; key names sent as plain keys go through
// str_to_native_key instead.
Key modifier_key(backend::Modifier m) {
  switch (m) {
    case backend::Modifier::Meta:
      return Key::of(NamedKey::Command);
    case backend::Modifier::Control:
      return Key::of(NamedKey::Control);
    case backend::Modifier::Alt:
      return Key::of(NamedKey::Option);
    case backend::Modifier::Shift:
      return Key::of(NamedKey::Shift);
    case backend::Modifier::Fn:
      return Key::of(NamedKey::Function);
  }
  // Reached only if the value is none of the enumerators above; the function must still return a
  // key.
  return Key::of(NamedKey::Shift);
}

SynthButton synth_button(backend::MouseButton b) {
  switch (b) {
    case backend::MouseButton::Left:
      return SynthButton::Left;
    case backend::MouseButton::Right:
      return SynthButton::Right;
    case backend::MouseButton::Middle:
      return SynthButton::Middle;
  }
  return SynthButton::Left;
}

// Drops the synthesiser's result type: success becomes an empty Result, and an error keeps its
// text behind the name of the operation that failed.
backend::Result with_prefix(platform::input::SynthResult r, std::string_view prefix) {
  if (r) return {};
  return std::unexpected(std::string(prefix) + r.error());
}

}  // namespace

// Tries the table first, then a single byte as a character, then F plus a number. The order
// matters for "/", which has a table entry with a raw code and would otherwise be taken as a plain
// character. Names that fit none of these are logged without their text and give no key.
std::optional<Key> str_to_native_key(std::string_view name) {
  for (const auto& entry : named_keys())
    if (entry.name == name) return entry.key;
  if (name.size() == 1) return Key::of_char(name[0]);
  // Two or three bytes leave room for F and at most two digits, so value stays at or below 99 and
  // cannot overflow. A lone F has already returned as a character.
  if ((name.size() == 2 || name.size() == 3) && name[0] == 'F') {
    std::string_view rest = name.substr(1);
    // A plus sign before the digits is tolerated: F+5 is read as F5.
    if (rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;  // F+, F-, F1x: no key, no log line
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Relies on the enumerators F1 to F20 having consecutive values. F12 gives value 12, hence F1
    // + 11.
    if (value >= 1 && value <= 20)
      return Key::of(static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + static_cast<int>(value) - 1));
    return Key::raw_code(static_cast<std::uint16_t>(value));
  }
  // The key name itself is not logged: it may be typed content.
  // A Controller can send these as fast as it types: coalesced (the back end
  // knows no connection, so with every peer's).
  logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                       "Unknown key mapping; nothing posted");
  return std::nullopt;
}

NativeInputBackend::NativeInputBackend(std::unique_ptr<platform::input::InputSynthesizer> synthesizer)
    : synth_(std::move(synthesizer)) {}

backend::Result NativeInputBackend::mouse_move(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  return with_prefix(synth_->move_to(x, y), "mouse_move error: ");
}

backend::Result NativeInputBackend::mouse_down(backend::MouseButton b) {
  std::lock_guard lock(mutex_);
  return with_prefix(synth_->button(synth_button(b), Direction::Press), "mouse_down error: ");
}

backend::Result NativeInputBackend::mouse_up(backend::MouseButton b) {
  std::lock_guard lock(mutex_);
  return with_prefix(synth_->button(synth_button(b), Direction::Release), "mouse_up error: ");
}

// Position and button go to the synthesiser in one call under one lock, so another thread's
// mouse_move cannot land between them. The error prefix is the same as for mouse_down.
backend::Result NativeInputBackend::mouse_down_at(backend::MouseButton b, std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  return with_prefix(synth_->button_at(synth_button(b), Direction::Press, x, y), "mouse_down error: ");
}

backend::Result NativeInputBackend::mouse_up_at(backend::MouseButton b, std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  return with_prefix(synth_->button_at(synth_button(b), Direction::Release, x, y), "mouse_up error: ");
}

// Sends the vertical part first and returns at once if it fails, so the horizontal part is then
// not sent. An axis with 0 posts nothing, and 0, 0 succeeds without any event.
backend::Result NativeInputBackend::scroll(std::int32_t dx, std::int32_t dy) {
  std::lock_guard lock(mutex_);
  if (dy != 0) {
    auto r = with_prefix(synth_->scroll(ScrollAxis::Vertical, dy), "scroll vertical error: ");
    if (!r) return r;
  }
  if (dx != 0) return with_prefix(synth_->scroll(ScrollAxis::Horizontal, dx), "scroll horizontal error: ");
  return {};
}

// Shared by key_down and key_up. The name lookup touches no member, and doing it before the lock
// keeps its possible log line out of the locked section.
backend::Result NativeInputBackend::key_event(std::string_view key, Direction direction,
                                              std::string_view prefix) {
  const auto mapped = str_to_native_key(key);  // before the lock
  std::lock_guard lock(mutex_);
  // An unknown key counts as success: the caller gets no error, and the only trace is the log line
  // from str_to_native_key where it writes one.
  if (!mapped) return {};
  return with_prefix(synth_->key(*mapped, direction), prefix);
}

backend::Result NativeInputBackend::key_down(std::string_view key) {
  return key_event(key, Direction::Press, "key_down error: ");
}

backend::Result NativeInputBackend::key_up(std::string_view key) {
  return key_event(key, Direction::Release, "key_up error: ");
}

// Sends the text as a whole and does not go through the key name table.
backend::Result NativeInputBackend::text(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The synthesiser's own text could quote the typed characters.
  if (!synth_->text(text)) return std::unexpected(std::string("literal text injection failed"));
  return {};
}

// Presses the modifiers in order, clicks the key, then releases the modifiers in reverse, all
// under one lock. Other calls on this object therefore cannot type while the modifiers are held
// down.
backend::Result NativeInputBackend::key_combo(std::string_view key, backend::Modifiers modifiers) {
  const auto mapped = str_to_native_key(key);
  std::lock_guard lock(mutex_);
  // Declared outside the loop because the error path needs it: it counts the modifiers that went
  // down.
  std::size_t pressed = 0;
  for (; pressed < modifiers.size(); ++pressed) {
    auto r = synth_->key(modifier_key(modifiers[pressed]), Direction::Press);
    if (!r) {
      // Releases only what was pressed, last one first. With Control, Shift, Alt and a failure at
      // Alt, pressed is 2, so Shift and then Control go up. Without this the modifiers would stay
      // held on the desktop.
      for (std::size_t i = pressed; i-- > 0;)
        (void)synth_->key(modifier_key(modifiers[i]), Direction::Release);
      return std::unexpected("key_combo mod press error: " + r.error());
    }
  }
  platform::input::SynthResult clicked;
  // For an unmapped key no click is sent, yet the modifiers were pressed and are still released
  // below.
  if (mapped) clicked = synth_->key(*mapped, Direction::Click);
  // Runs whether or not the click worked, before its error is returned, so that a failed click
  // leaves no modifier down. The test i-- > 0 lets an unsigned index count down to 0 without
  // wrapping.
  for (std::size_t i = modifiers.size(); i-- > 0;)
    (void)synth_->key(modifier_key(modifiers[i]), Direction::Release);
  if (!clicked) return std::unexpected("key_combo action error: " + clicked.error());
  return {};
}

}  // namespace virelant::device::input::native

namespace virelant::device::input {

// Runs the call and books its duration under the counter group that kind points to, such as
// &M::mouse. Failed calls are counted like successful ones, and the result is returned unchanged.
// The time includes any wait for the inner back end's mutex.
template <class F>
backend::Result InstrumentedInputBackend::timed(
    media::InputBackendMetrics::Kind media::InputBackendMetrics::*kind, F&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  // Metrics may be null or switched off; the call itself has already run by then.
  if (metrics_ && metrics_->enabled) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    auto& k = (*metrics_).*kind;
    // These are separate atomic additions, so a reader on another thread can see calls raised
    // before samples. Durations are cut to whole microseconds: a call of 900 ns adds 0 to the sum
    // but still counts as a sample.
    metrics_->calls.fetch_add(1);
    k.latency_us_sum.fetch_add(static_cast<std::uint64_t>(us.count()));
    k.samples.fetch_add(1);
    k.operations.fetch_add(1);
  }
  return result;
}

using M = media::InputBackendMetrics;

backend::Result InstrumentedInputBackend::mouse_move(std::int32_t x, std::int32_t y) {
  return timed(&M::mouse, [&] { return inner_->mouse_move(x, y); });
}
backend::Result InstrumentedInputBackend::mouse_down(backend::MouseButton b) {
  return timed(&M::mouse, [&] { return inner_->mouse_down(b); });
}
backend::Result InstrumentedInputBackend::mouse_up(backend::MouseButton b) {
  return timed(&M::mouse, [&] { return inner_->mouse_up(b); });
}
backend::Result InstrumentedInputBackend::mouse_down_at(backend::MouseButton b, std::int32_t x,
                                                        std::int32_t y) {
  return timed(&M::mouse, [&] { return inner_->mouse_down_at(b, x, y); });
}
backend::Result InstrumentedInputBackend::mouse_up_at(backend::MouseButton b, std::int32_t x,
                                                      std::int32_t y) {
  return timed(&M::mouse, [&] { return inner_->mouse_up_at(b, x, y); });
}
// Forwarded as one call, so a press with its modifiers is booked as a single mouse sample.
backend::Result InstrumentedInputBackend::mouse_down_with_modifiers(backend::MouseButton b,
                                                                    backend::Modifiers m) {
  return timed(&M::mouse, [&] { return inner_->mouse_down_with_modifiers(b, m); });
}
backend::Result InstrumentedInputBackend::mouse_down_at_with_modifiers(backend::MouseButton b, std::int32_t x,
                                                                       std::int32_t y, backend::Modifiers m) {
  return timed(&M::mouse, [&] { return inner_->mouse_down_at_with_modifiers(b, x, y, m); });
}
backend::Result InstrumentedInputBackend::scroll(std::int32_t dx, std::int32_t dy) {
  return timed(&M::scroll, [&] { return inner_->scroll(dx, dy); });
}
backend::Result InstrumentedInputBackend::key_down(std::string_view key) {
  return timed(&M::keyboard, [&] { return inner_->key_down(key); });
}
backend::Result InstrumentedInputBackend::key_up(std::string_view key) {
  return timed(&M::keyboard, [&] { return inner_->key_up(key); });
}
backend::Result InstrumentedInputBackend::text(std::string_view t) {
  return timed(&M::keyboard, [&] { return inner_->text(t); });
}
backend::Result InstrumentedInputBackend::key_combo(std::string_view key, backend::Modifiers m) {
  return timed(&M::keyboard, [&] { return inner_->key_combo(key, m); });
}

// The synthesiser passed in is taken over and ends up owned by the native back end. Metrics may be
// null, here and in the wrapper.
std::expected<std::shared_ptr<backend::InputBackend>, std::string> create_input_backend(
    std::shared_ptr<media::InputBackendMetrics> metrics,
    std::unique_ptr<platform::input::InputSynthesizer> synthesizer) {
  if (!synthesizer) {
    auto created = platform::input::create_x11_synthesizer();
    if (!created) {
      const std::string message = "Failed to initialize native input: " + created.error();
      logging::log_error(
          "Native input back end failed to initialise; no fallback input back end is available",
          {{"error", logging::quote(message)}});
      if (metrics) metrics->set_backend_name("none");
      return std::unexpected(message);
    }
    synthesizer = std::move(*created);
  }
  logging::log_info("Input back end: native XTest");
  // Must come before the return below, which moves metrics into the wrapper and leaves this
  // pointer empty.
  if (metrics) metrics->set_backend_name(std::string(kNativeBackendName));
  auto native = std::make_shared<native::NativeInputBackend>(std::move(synthesizer));
  return std::make_shared<InstrumentedInputBackend>(std::move(native), std::move(metrics));
}

}  // namespace virelant::device::input
