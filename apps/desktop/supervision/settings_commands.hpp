#pragma once
// The access mode for the next start, opening the agent's page in the
// default browser, and saving the whole settings record. None of them
// takes command_lock; the two that save meet the quit at `commit`, right
// before their change.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/commit_point.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"

namespace virelant::supervision {

boost::asio::awaitable<std::expected<ServerStatusPayload, std::string>> set_access_mode(ServerProcessState& s,
                                                                                        std::string mode,
                                                                                        CommitPoint commit);

// Runs `xdg-open` (found on the search path) with the listener URL.
boost::asio::awaitable<std::expected<void, std::string>> open_viewer(ServerProcessState& s);

// `cfg` is read with the settings file's rules; a record that breaks them
// is refused and nothing is saved. The access mode in memory stays.
boost::asio::awaitable<std::expected<void, std::string>> set_config(ServerProcessState& s, nlohmann::json cfg,
                                                                    CommitPoint commit);

// "Tailscale" or "Same Network".
std::string_view access_mode_label(std::string_view mode);

}  // namespace virelant::supervision
