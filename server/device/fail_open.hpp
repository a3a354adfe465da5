#pragma once
// Where the live session switches Block Target Input and Privacy Screen off:
// the last authenticated Viewer leaving, a session that expired while its
// connection ran, and a quarantined roster. Kept here so the live session
// only calls in.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace virelant {
struct AppState;
}
namespace virelant::session {
class QuarantineHandler;
}

namespace virelant::device::fail_open {

// Under the roster lock, when the last session has left: the next
// reconciliation switches the block off.
void clear_input_block_wish(AppState& state);

// After an Admin hand-off to a remaining session: logs that an active block
// stays on.
void note_admin_handoff(AppState& state);

// The last authenticated session has left: Privacy Screen off, then Block
// Target Input reconciled, each on the blocking pool, awaited.
boost::asio::awaitable<void> switch_off_after_last_session(std::shared_ptr<AppState> state);

// A connection found its session invalid: when no connected Viewer holds a
// valid session any more, Block Target Input is switched off in the
// background.
void fail_open_after_auth_expiry(const std::shared_ptr<AppState>& state, bool auth_required);

// Quarantine, under the roster lock: the block is wished off and Privacy
// Screen can no longer be switched on.
void mark_quarantine(AppState& state);

// After the quarantining roster lock is released: both switched off in the
// background.
void schedule_poison_cleanup(AppState& state);

// The roster's quarantine handler: mark_quarantine, then
// schedule_poison_cleanup. Start-up installs it in AppState.
std::shared_ptr<session::QuarantineHandler> quarantine_handler();

}  // namespace virelant::device::fail_open
