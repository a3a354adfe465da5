/*
 * Turns Viewer input into native mouse and key calls while keeping a shared record of what is held
 * and by which owner. A press takes the held mutex, checks authority, releases what a stale owner
 * left, writes the button or key into the record and only then calls the inner back end, so a
 * failed call finds it there to release. Releasing a button or key skips the authority check and
 * asks only about ownership. Moves, scrolls and text share one path that records nothing. The
 * mutex stays locked through the native call, which keeps record and device in step across
 * senders.
 */
#include "server/device/authorized_backend.hpp"

#include <algorithm>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/device/input_validation.hpp"
#include "server/session/roster_lock.hpp"

namespace virelant::device::input::lifecycle {
namespace {

backend::Result fail(std::string_view text) { return std::unexpected(std::string(text)); }

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::ranges::find(list, value) != list.end();
}

template <class T>
void append_unique(std::vector<T>& list, const T& value) {
  if (!contains(list, value)) list.push_back(value);
}

// A button press or release, at a position when one is given.
backend::Result press(backend::InputBackend& inner, backend::MouseButton b,
                      const std::optional<std::pair<std::int32_t, std::int32_t>>& position, bool down) {
  if (position) {
    return down ? inner.mouse_down_at(b, position->first, position->second)
                : inner.mouse_up_at(b, position->first, position->second);
  }
  return down ? inner.mouse_down(b) : inner.mouse_up(b);
}

}  // namespace

// The part of authorized() that needs neither the session nor the roster. The generation must
// equal the one stored in owner_: a back end made under generation 4 is refused as soon as the
// authority counts 5.
bool AuthorizedBackend::quick_checks() const {
  if (lifecycle_.shutting_down()) return false;
  if (owner_.abandoned->load(std::memory_order_acquire)) return false;
  if (owner_.authority->is_revoked() || receiver_ended(owner_.authority)) return false;
  return owner_.authority->role_work_generation() == owner_.generation;
}

// The session is looked at only when session_check_ is set; the roster is always consulted. One
// roster entry must match token, connection id and authority object together, so a matching token
// on another connection is not enough.
bool AuthorizedBackend::authorized() const {
  if (!quick_checks()) return false;
  if (session_check_ && !validate_session(token_, state_)) return false;
  if (!state_.roster) return false;
  auto roster = session::lock_roster(state_);
  if (roster->quarantined || roster->controller_session_id != token_) return false;
  const bool present = std::ranges::any_of(roster->sessions, [&](const session::ConnectedSession& s) {
    return s.session_key == token_ && s.connection_id == owner_.connection_id &&
           s.authority.get() == owner_.authority.get();
  });
  // Asked a second time because authority can be revoked, or shutdown begin, while this thread
  // waits for the roster lock.
  return present && quick_checks();
}

// Does nothing when the side has no owner or its owner is still live for this connection and
// generation. The caller must hold the held mutex, since the record is read and changed here.
backend::Result AuthorizedBackend::clear_stale(Side side, Held& held) {
  const auto& owner = side == Side::Mouse ? held.mouse_owner : held.keyboard_owner;
  if (owner && !owner->live_for(owner_.connection_id, owner_.generation)) {
    auto r = side == Side::Mouse ? release_mouse(held, lifecycle_.backend())
                                 : release_keys(held, lifecycle_.backend());
    if (!r) return r;
    // The release above takes time, so the authority seen before it may be gone by now.
    if (!authorized()) return fail(kAuthorityRevoked);
  }
  return {};
}

// Results are dropped on purpose: callers are already returning an earlier error, which must not
// be replaced.
void AuthorizedBackend::release_side(Side side, Held& held) {
  if (side == Side::Mouse) {
    (void)release_mouse(held, lifecycle_.backend());
  } else {
    (void)release_keys(held, lifecycle_.backend());
  }
}

// The failure path releases the whole side, not just this call's effect: a failed mouse_move also
// lets go of held buttons, and a failed text of held keys.
template <class Call>
backend::Result AuthorizedBackend::single_call(Side side, Call call) {
  std::lock_guard lock(lifecycle_.held_mutex());
  auto& held = lifecycle_.held();
  if (!authorized()) return fail(kAuthorityRevoked);
  if (auto r = clear_stale(side, held); !r) return r;
  auto r = native([&] { return call(lifecycle_.backend()); });
  if (!r) release_side(side, held);
  return r;
}

backend::Result AuthorizedBackend::mouse_move(std::int32_t x, std::int32_t y) {
  return single_call(Side::Mouse, [&](backend::InputBackend& b) { return b.mouse_move(x, y); });
}

backend::Result AuthorizedBackend::scroll(std::int32_t dx, std::int32_t dy) {
  return single_call(Side::Mouse, [&](backend::InputBackend& b) { return b.scroll(dx, dy); });
}

backend::Result AuthorizedBackend::text(std::string_view t) {
  return single_call(Side::Keyboard, [&](backend::InputBackend& b) { return b.text(t); });
}

// Both sides are cleared because a click is affected by held keys as well as buttons. If the
// keyboard cannot be cleared, the mouse side is released too before the error goes back.
backend::Result AuthorizedBackend::begin_press(Held& held) {
  if (!authorized()) return fail(kAuthorityRevoked);
  if (auto r = clear_stale(Side::Mouse, held); !r) return r;
  if (auto r = clear_stale(Side::Keyboard, held); !r) return released(Side::Mouse, held, r);
  return {};
}

// Owner and button are recorded before the native press, so that a press that fails is still
// covered by the release in released(). Pressing a button already held adds no second entry but is
// still sent.
backend::Result AuthorizedBackend::finish_press(Held& held, backend::MouseButton b, Position position) {
  held.mouse_owner = owner_;
  append_unique(held.buttons, b);
  auto r = native([&] { return press(lifecycle_.backend(), b, position, true); });
  if (!r) return released(Side::Mouse, held, r);
  return {};
}

backend::Result AuthorizedBackend::released(Side side, Held& held, backend::Result error) {
  release_side(side, held);
  return error;
}

backend::Result AuthorizedBackend::button_down(backend::MouseButton b, Position position) {
  std::lock_guard lock(lifecycle_.held_mutex());
  auto& held = lifecycle_.held();
  if (auto r = begin_press(held); !r) return r;
  // A drag button with no buttons held means modifiers from an earlier modified press are still
  // recorded. They go up first, or this plain click would be taken with them down.
  if (held.buttons.empty() && held.drag_button) {
    auto r = release_drag_modifiers(held, lifecycle_.backend(), owner_.connection_id, owner_.generation);
    if (!r) return released(Side::Mouse, held, r);
  }
  return finish_press(held, b, position);
}

backend::Result AuthorizedBackend::button_down_with_modifiers(backend::MouseButton b, Position position,
                                                              backend::Modifiers modifiers) {
  std::lock_guard lock(lifecycle_.held_mutex());
  auto& held = lifecycle_.held();
  auto& inner = lifecycle_.backend();
  if (auto r = begin_press(held); !r) return r;
  auto failed = [&](backend::Result error) { return released(Side::Mouse, held, std::move(error)); };
  if (auto r = release_drag_modifiers(held, inner, owner_.connection_id, owner_.generation); !r)
    return failed(r);
  // Checked again because the release of the former drag's modifiers came after the check in
  // begin_press.
  if (!authorized()) return failed(fail(kAuthorityRevoked));
  held.keyboard_owner = owner_;
  std::vector<std::string> names;
  // Duplicate modifiers collapse here, so a list of two equal ones needs one slot under the limit
  // and one press.
  for (auto m : modifiers) append_unique(names, std::string(backend::modifier_key_name(m)));
  if (names.size() + held.keys.size() > kMaxHeldKeys) return failed(fail(kHeldKeyLimit));
  for (const auto& name : names) {
    // A key that is already down is not pressed again.
    if (contains(held.keys, name)) continue;
    if (!authorized()) return failed(fail(kAuthorityRevoked));
    held.keys.push_back(name);
    auto r = native([&] { return inner.key_down(name); });
    if (!r) return failed(fail("native modifier press failed"));
  }
  // Set before the button goes down, so that button_up for b finds drag_button and lets the
  // modifiers go after the button.
  held.drag_modifiers = names;
  held.drag_button = b;
  return finish_press(held, b, position);
}

// Has no authority check, so a Controller who lost the role can still let go. When another
// connection owns the mouse this answers success and touches nothing, which keeps a late release
// from lifting someone else's button.
backend::Result AuthorizedBackend::button_up(backend::MouseButton b, Position position) {
  std::lock_guard lock(lifecycle_.held_mutex());
  auto& held = lifecycle_.held();
  auto& inner = lifecycle_.backend();
  if (held.mouse_owner && !held.mouse_owner->same_connection(owner_.connection_id, owner_.generation))
    return {};
  auto release_drag = [&]() -> backend::Result {
    auto r = release_drag_modifiers(held, inner, owner_.connection_id, owner_.generation);
    if (!r) (void)release_mouse(held, inner);
    return r;
  };
  if (held.mouse_owner && contains(held.buttons, b)) {
    auto r = native([&] { return press(inner, b, position, false); });
    if (!r) {
      (void)release_mouse(held, inner);
      return r;
    }
    // Forgotten only after the native release worked; the owner goes with the last button. If b
    // began a drag, its modifiers follow, even when other buttons stay down.
    std::erase(held.buttons, b);
    if (held.buttons.empty()) held.mouse_owner.reset();
    if (held.drag_button == b) return release_drag();
    return {};
  }
  // The button is no longer recorded but its drag modifiers are, so only those remain to be
  // released.
  if (held.drag_button == b) return release_drag();
  return {};
}

backend::Result AuthorizedBackend::key_down(std::string_view key) {
  std::lock_guard lock(lifecycle_.held_mutex());
  auto& held = lifecycle_.held();
  auto& inner = lifecycle_.backend();
  if (!authorized()) return fail(kAuthorityRevoked);
  if (auto r = clear_stale(Side::Keyboard, held); !r) return r;
  const std::string name(key);
  // A repeat of a held key takes no new slot and skips the limit, yet still reaches the native
  // call below. A new key at the limit releases all held keys before it is refused.
  if (!contains(held.keys, name)) {
    if (held.keys.size() >= kMaxHeldKeys) {
      (void)release_keys(held, inner);
      return fail(kHeldKeyLimit);
    }
    held.keys.push_back(name);
  }
  held.keyboard_owner = owner_;
  auto r = native([&] { return inner.key_down(key); });
  if (!r) (void)release_keys(held, inner);
  return r;
}

backend::Result AuthorizedBackend::key_up(std::string_view key) {
  std::lock_guard lock(lifecycle_.held_mutex());
  auto& held = lifecycle_.held();
  auto& inner = lifecycle_.backend();
  // A release from a connection that does not own the keyboard, or for a key not recorded, counts
  // as done without a native call.
  if (!held.keyboard_owner || !held.keyboard_owner->same_connection(owner_.connection_id, owner_.generation))
    return {};
  const std::string name(key);
  if (!contains(held.keys, name)) return {};
  auto r = native([&] { return inner.key_up(key); });
  if (!r) {
    (void)release_keys(held, inner);
    return r;
  }
  std::erase(held.keys, name);
  if (held.keys.empty()) held.keyboard_owner.reset();
  return {};
}

backend::Result AuthorizedBackend::key_combo(std::string_view key, backend::Modifiers modifiers) {
  if (const auto reason = validation::validate_key(key)) return fail(*reason);
  std::lock_guard lock(lifecycle_.held_mutex());
  auto& held = lifecycle_.held();
  auto& inner = lifecycle_.backend();
  if (!authorized()) return fail(kAuthorityRevoked);
  if (auto r = clear_stale(Side::Keyboard, held); !r) return r;
  auto failed = [&](backend::Result error) {
    (void)release_keys(held, inner);
    return error;
  };
  // Leaves room for five more names before anything is pressed, so a combo does not run into the
  // limit halfway.
  if (held.keys.size() > kMaxHeldKeys - 5) return failed(fail(kHeldKeyLimit));
  held.keyboard_owner = owner_;
  std::vector<std::string> pressed;
  for (auto m : modifiers) {
    const std::string name(backend::modifier_key_name(m));
    if (contains(pressed, name)) continue;
    // Authority is asked before each press, so a revocation in mid-combo stops the rest, and
    // failed() releases what is already down.
    if (!authorized()) return failed(fail(kAuthorityRevoked));
    append_unique(held.keys, name);
    auto r = native([&] { return inner.key_down(name); });
    if (!r) return failed(r);
    pressed.push_back(name);
  }
  if (!authorized()) return failed(fail(kAuthorityRevoked));
  const std::string main_key(key);
  append_unique(held.keys, main_key);
  if (auto r = native([&] { return inner.key_down(key); }); !r) return failed(r);
  // No authority check stands between press and release, as a refusal here would leave the key
  // down.
  if (auto r = native([&] { return inner.key_up(key); }); !r) return failed(r);
  std::erase(held.keys, main_key);
  // Modifiers go up in reverse: pressed as control, shift, they are released as shift, control.
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    // When the main key is itself one of the modifiers, it was released and erased above and must
    // not be released twice.
    if (!contains(held.keys, *it)) continue;
    const std::string& name = *it;
    auto r = native([&] { return inner.key_up(name); });
    if (!r) return failed(r);
    std::erase(held.keys, name);
  }
  // Keys held from before the combo keep the owner in place.
  if (held.keys.empty()) held.keyboard_owner.reset();
  return {};
}

}  // namespace virelant::device::input::lifecycle
