#pragma once
// Background Startup as the control panel's card sees it: the status object
// (the broker login item, the older agent item, the ownership decision and
// whether the broker and its agent run), and Turn On / Turn Off with the
// saved preference written only after the change succeeded.
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/commit_point.hpp"
#include "apps/desktop/supervision/revalidation.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "shared/async/async_mutex.hpp"

namespace virelant::supervision {

// The account side's answer before agent work: the revalidation status
// with the account operation lock, which the caller holds until its
// command ends.
struct Revalidation {
  RevalidationStatus status = RevalidationStatus::Unavailable;
  async::AsyncMutex::Guard account_lock;
};
// It meets the quit at the command's point before it changes anything.
using PreAgentRevalidate = std::function<boost::asio::awaitable<std::expected<Revalidation, std::string>>(
    ServerProcessState&, const CommitPoint&)>;

namespace background_broker_control {
// The status object, keys in alphabetical order. Blocking (lock files,
// process lists): run it on the blocking pool.
nlohmann::ordered_json status(const Services& services, bool user_preference);
}  // namespace background_broker_control

namespace server_process {
// The status object for the saved preference; keeps `persistent` in line
// with the broker item.
boost::asio::awaitable<nlohmann::ordered_json> persistence_payload(ServerProcessState& s);
}  // namespace server_process

// The `get_persistence_status` command; it never fails.
boost::asio::awaitable<nlohmann::ordered_json> get_persistence_status(ServerProcessState& s);

// The `set_persistence` command: the status object after the change, or the
// error text. It meets the quit at `commit` once it holds its locks.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> set_persistence(
    ServerProcessState& s, bool enabled, bool consent, const PreAgentRevalidate& revalidate,
    CommitPoint commit);

}  // namespace virelant::supervision
