/*
 * Carries out the panel's settings commands and opens the running agent's page. The two saving
 * commands follow one path: check the input, pass the commit point, then hand a change to
 * ServerProcessState::change_settings together with the Committed value. Refusals found by the
 * checks come before the commit point, so they change neither memory nor the file. open_viewer
 * saves nothing and reads the state and target URL from the shared ServerProcessState.
 */
#include "apps/desktop/supervision/settings_commands.hpp"

#include "shared/async/blocking_pool.hpp"
#include "shared/base/unicode.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

constexpr std::string_view kOpener = "xdg-open";
constexpr std::string_view kBadRecordText =
    "Invalid argument `cfg` for command `set_config`: not a settings record.";

}  // namespace

// Every word but "tailscale" gives "Same Network", so a caller must check the mode first, as
// set_access_mode does.
std::string_view access_mode_label(std::string_view mode) {
  return mode == "tailscale" ? "Tailscale" : "Same Network";
}

boost::asio::awaitable<std::expected<ServerStatusPayload, std::string>> set_access_mode(ServerProcessState& s,
                                                                                        std::string mode,
                                                                                        CommitPoint commit) {
  using Result = std::expected<ServerStatusPayload, std::string>;
  if (mode != "tailscale" && mode != "same-network") {
    co_return Result(std::unexpect, "Unknown access mode \"" + mode + "\". Allowed: tailscale, same-network");
  }
  const std::string word = s.state.get();
  // "error" counts as stopped here, since no start is under way; "starting", "running" and
  // "stopping" are refused by name.
  if (word != "stopped" && word != "error") {
    co_return Result(std::unexpect,
                     "Cannot change access mode while server is " + word + ". Stop the server first.");
  }
  const auto committed = commit.pass();
  if (!committed) co_return CommitPoint::refusal();
  // Memory first: it stays even when the file cannot be written.
  s.access_mode.set(mode);
  // The lambda refers to `mode` in this coroutine's frame, which lives until the save has been
  // awaited. When the save fails the caller gets its error, though the next start in this session
  // already uses the new mode.
  const auto saved = co_await s.change_settings(
      [&mode](settings::DesktopConfig& cfg) { cfg.access_mode = mode; }, *committed);
  if (!saved) co_return Result(std::unexpect, saved.error());
  s.add_log("[desktop] Access mode selected: " + std::string(access_mode_label(mode)));
  co_return s.to_payload();
}

boost::asio::awaitable<std::expected<void, std::string>> open_viewer(ServerProcessState& s) {
  using Result = std::expected<void, std::string>;
  if (s.state.get() != "running") co_return Result(std::unexpect, "Server is not running.");
  // The URL is copied out once, so the check and the run use the same value even if the state
  // changes in between.
  const auto url = s.target_url.get();
  if (!url) co_return Result(std::unexpect, "No target URL available yet. The server may still be starting.");
  Services& services = s.services();
  auto open = [&services, &url] { return services.run_program(std::string(kOpener), {*url}); };
  // run_program may block for as long as its two-minute limit, so it runs on the blocking pool.
  // `services` and `url` are captured by reference and stay valid because this coroutine waits for
  // the result.
  const auto ran = co_await async::run_blocking(open);
  if (!ran) co_return Result(std::unexpect, "Failed to open browser: " + ran.error());
  // The program ran but reported failure: an exit status of 3, for example, ends here with its
  // standard error as the reason. Those bytes need not be valid UTF-8, hence the lossy conversion.
  if (!ran->succeeded()) {
    co_return Result(std::unexpect, "Failed to open browser: " + base::utf8_lossy(ran->stderr_bytes));
  }
  co_return Result{};
}

boost::asio::awaitable<std::expected<void, std::string>> set_config(ServerProcessState& s, nlohmann::json cfg,
                                                                    CommitPoint commit) {
  using Result = std::expected<void, std::string>;
  std::optional<settings::Settings> read;
  // dump() throws when a string in the record is not valid UTF-8; that case gets the same refusal
  // as a record that parse() rejects.
  try {
    read = settings::parse(cfg.dump());
  } catch (const nlohmann::json::exception&) {
    read.reset();
  }
  if (!read) co_return Result(std::unexpect, std::string(kBadRecordText));
  const settings::DesktopConfig record = settings::DesktopConfig::from(*read);
  const auto committed = commit.pass();
  if (!committed) co_return CommitPoint::refusal();
  // The change replaces the whole record, so what the file held before does not survive in it,
  // unlike the single-field change of set_access_mode.
  const auto saved =
      co_await s.change_settings([&record](settings::DesktopConfig& file) { file = record; }, *committed);
  if (!saved) co_return Result(std::unexpect, saved.error());
  co_return Result{};
}

}  // namespace virelant::supervision
