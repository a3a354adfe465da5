#pragma once
// Bringing every agent of the bundle to rest before account work at sign-out:
// closes the account-logout gate first (it stays closed whatever happens;
// only the account side opens it), turns Background Startup off when it
// owns the agent (the saved preference stays), removes the older agent
// login item, stops the desktop's own agent, and succeeds only when no
// agent process of the bundle is left.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

// The error is a reason code (for example "broker_busy") or a sentence.
boost::asio::awaitable<std::expected<void, std::string>> quiesce_for_account_logout(
    ServerProcessState& s, const Committed& committed);

}  // namespace virelant::supervision
