/*
 * Starts the agent as a child process on a free port under a shared X display and gives tests ways
 * to reach it. LocalAgent::start returns once the port accepts connections, so connect_viewer can
 * follow directly; that opens a WebSocket and takes messages up to the end of the handshake.
 * next_of_type is the filter on incoming messages that connect_viewer and own_id build on.
 */
#include "tests/support/local_agent.hpp"

#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/xvfb.hpp"

namespace virelant::testkit {

namespace fs = std::filesystem;

std::optional<LocalAgent> LocalAgent::start(std::string* why, const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& launcher) {
  auto xvfb = Xvfb::shared();
  if (!xvfb) {
    if (why) *why = "no X display: " + xvfb.error();
    return std::nullopt;
  }
  const auto binary = server_binary();
  if (!binary) {
    if (why) *why = "agent binary not found";
    return std::nullopt;
  }
  const auto port = free_port();
  ChildOptions opts;
  opts.program = *binary;
  // The launcher becomes the program and the agent its last argument: {"prlimit",
  // "--nofile=1024:1024"} runs prlimit with that option followed by the agent's path.
  if (!launcher.empty()) {
    opts.program = launcher.front();
    opts.args.assign(launcher.begin() + 1, launcher.end());
    opts.args.push_back(binary->string());
  }
  // Cleared so that settings in the developer's own shell don't change what the agent does.
  opts.unset_env = {"VIRELANT_ACCESS_MODE", "VIRELANT_ALLOW_TAILSCALE",
                    "VIRELANT_ALLOW_LAN",   "VIRELANT_FOREGROUND_PARENT_PIPE",
                    "VIRELANT_BROKER_PIPE", "VIRELANT_LOG_FILE",
                    "VIRELANT_LOG_DIR",     "VIRELANT_BIND_HOST",
                    "VIRELANT_CONFIG",      "VIRELANT_TARGET_ID_FILE",
                    "VIRELANT_LOG",         "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED",
                    "VIRELANT_INPUT_DEBUG"};
  opts.set_env["VIRELANT_ACCESS_MODE"] = "local";
  opts.set_env["VIRELANT_PORT"] = std::to_string(port);
  opts.set_env["NO_COLOR"] = "1";
  opts.set_env["DISPLAY"] = (*xvfb)->display();
  // Last, so that a caller's value replaces a default above. VIRELANT_PORT should stay as set,
  // since the wait below uses `port`.
  for (const auto& [k, v] : env) opts.set_env[k] = v;
  auto child = ChildProcess::start(std::move(opts));
  if (!child) {
    if (why) *why = child.error();
    return std::nullopt;
  }
  if (!wait_until_listening(port, 20s)) {
    if (why) *why = "the agent never listened";
    return std::nullopt;
  }
  return LocalAgent(std::move(*child), port, (*xvfb)->display());
}

std::string LocalAgent::logs() const {
  std::string all;
  std::error_code ec;
  // With `ec` passed, a folder that does not exist yet gives an empty range instead of a throw.
  for (const auto& entry : fs::directory_iterator(child_.home() / "Library/Logs/Virelant", ec)) {
    if (auto text = read_file(entry.path())) all += *text;
  }
  return all;
}

bool LocalAgent::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout) const {
  // Reads the logs afresh on each try, so lines written meanwhile are found.
  return wait_until([&] { return logs().find(needle) != std::string::npos; }, timeout, 50ms);
}

std::optional<WsClient> LocalAgent::connect_viewer(std::string* why, const std::string& target) {
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  auto ws = WsClient::connect("127.0.0.1", port_, target, {{"Origin", "http://" + authority}});
  if (!ws) {
    if (why) *why = ws.error().message;
    return std::nullopt;
  }
  if (!next_of_type(*ws, "session_auth_ok")) {
    if (why) *why = "no session_auth_ok";
    return std::nullopt;
  }
  return std::move(*ws);
}

std::optional<nlohmann::json> next_of_type(WsClient& ws, std::string_view type,
                                           std::chrono::milliseconds timeout) {
  auto message = ws.wait_for_message(
      [&](const WsMessage& m) {
        if (m.binary) return false;
        const auto json = m.json();
        // value() throws on JSON that is not an object, hence the check before it.
        return json.is_object() && json.value("type", std::string()) == type;
      },
      timeout);
  if (!message) return std::nullopt;
  return message->json();
}

std::string own_id(WsClient& ws) {
  auto presence = next_of_type(ws, "presence_update");
  if (!presence) return {};
  for (const auto& s : (*presence)["sessions"])
    if (s.value("isCurrent", false)) return s.value("id", "");
  return {};
}

}  // namespace virelant::testkit
