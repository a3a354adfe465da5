#pragma once
// The account commands of the control panel: the sign-in ceremony, session
// restore and sign-out, and the panel's revalidation.
#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::desktop_shell {

void add_account_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state,
                          desktop_login::DesktopLoginState& login);

// The `AccountUser` object: `id` (lower-case hyphenated), `email`.
Value account_user_value(const desktop_login::AccountUser& user);

}  // namespace virelant::desktop_shell
