#pragma once
// The back end every Viewer input message goes through: each call re-checks
// that the sender still holds live authority as the Controller, records what
// it presses, releases what a stale owner left pressed, and releases this
// connection's holdings when a native call fails. Releases of this
// connection's own holdings still run after it lost its authority.
#include <memory>
#include <optional>
#include <string>

#include "server/device/input_lifecycle.hpp"

namespace virelant::device::input::lifecycle {

class AuthorizedBackend final : public backend::InputBackend {
 public:
  AuthorizedBackend(InputLifecycle& lifecycle, AppState& state, std::string session_token, Owner owner,
                    bool session_check)
      : lifecycle_(lifecycle),
        state_(state),
        token_(std::move(session_token)),
        owner_(std::move(owner)),
        session_check_(session_check) {}

  // The caller holds the held lock.
  bool authorized() const;

  backend::Result mouse_move(std::int32_t x, std::int32_t y) override;
  backend::Result mouse_down(backend::MouseButton b) override { return button_down(b, std::nullopt); }
  backend::Result mouse_up(backend::MouseButton b) override { return button_up(b, std::nullopt); }
  backend::Result mouse_down_at(backend::MouseButton b, std::int32_t x, std::int32_t y) override {
    return button_down(b, std::pair{x, y});
  }
  backend::Result mouse_up_at(backend::MouseButton b, std::int32_t x, std::int32_t y) override {
    return button_up(b, std::pair{x, y});
  }
  backend::Result mouse_down_with_modifiers(backend::MouseButton b, backend::Modifiers m) override {
    return button_down_with_modifiers(b, std::nullopt, m);
  }
  backend::Result mouse_down_at_with_modifiers(backend::MouseButton b, std::int32_t x, std::int32_t y,
                                               backend::Modifiers m) override {
    return button_down_with_modifiers(b, std::pair{x, y}, m);
  }
  backend::Result scroll(std::int32_t dx, std::int32_t dy) override;
  backend::Result key_down(std::string_view key) override;
  backend::Result key_up(std::string_view key) override;
  backend::Result text(std::string_view text) override;
  backend::Result key_combo(std::string_view key, backend::Modifiers modifiers) override;

 private:
  using Position = std::optional<std::pair<std::int32_t, std::int32_t>>;
  backend::Result button_down(backend::MouseButton b, Position position);
  backend::Result button_up(backend::MouseButton b, Position position);
  backend::Result button_down_with_modifiers(backend::MouseButton b, Position position, backend::Modifiers m);
  enum class Side { Mouse, Keyboard };
  // Releases a stale owner of one side; an error or lost authority fails.
  backend::Result clear_stale(Side side, Held& held);
  // Releases everything held on one side (after a failed native call).
  void release_side(Side side, Held& held);
  // One native call that holds nothing: authorise, clear a stale owner,
  // call, and release the side when the call fails.
  template <class Call>
  backend::Result single_call(Side side, Call call);
  // A button press: authorise and clear stale owners first; press and own
  // the button last. Every failure releases the mouse side.
  backend::Result begin_press(Held& held);
  backend::Result finish_press(Held& held, backend::MouseButton b, Position position);
  backend::Result released(Side side, Held& held, backend::Result error);
  bool quick_checks() const;

  InputLifecycle& lifecycle_;
  AppState& state_;
  std::string token_;
  Owner owner_;
  bool session_check_;
};

inline constexpr std::string_view kAuthorityRevoked = "input authority revoked";
inline constexpr std::string_view kHeldKeyLimit = "held key limit reached";

}  // namespace virelant::device::input::lifecycle
