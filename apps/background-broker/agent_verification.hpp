#pragma once
// Whether a child the broker launched runs the bundle's own agent, checked
// more strictly than agent discovery does. The system's code signatures and
// trusted-application references have no Linux counterpart; the bundle's
// signed manifest stands for the signatures, and the installation
// self-check below for the trusted references:
// - the broker runs as an ordinary user (not root, effective = real user);
// - its own executable (links resolved) lies in Contents/MacOS of a ".app"
//   folder, is the broker or the desktop there, and the desktop lies there too;
// - the manifest names a Team ID of 10 characters [A-Z0-9];
// - desktop, broker and agent pass the disk check with their identifiers,
//   that Team ID and the hardened flag; the broker's running code is its file.
// The agent's pid then passes when its running code is the agent's file and
// the stand-in for the hardened policy holds: no tracer, none of
// LD_PRELOAD, LD_LIBRARY_PATH and LD_AUDIT in its environment, and an
// executable file that neither group nor others may write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/code_signature/code_signature.hpp"

extern "C" {
// 1 when the running code of `pid` is the bundle's agent and passes, else 0.
int virelant_background_agent_pid_valid(std::int32_t pid);
}

namespace virelant::background_broker::verification {

inline constexpr std::string_view kDesktopIdentifier = "com.virelant.desktop";
inline constexpr std::string_view kBrokerIdentifier = "com.virelant.background-broker";
inline constexpr std::string_view kAgentIdentifier = "com.virelant.server";

// The verified agent file of an installation that passed its self-check.
struct Installation {
  platform::code_signature::SignedProgram agent;
  std::string team_id;
};

// The self-check for the program at `own_executable` whose running code is
// process `own_pid` (the user checks aside).
std::optional<Installation> self_check(const std::filesystem::path& own_executable, std::int64_t own_pid,
                                       platform::code_signature::CodeVerifier& verifier);

// The hardened-policy stand-in for a running process of `agent`.
bool hardened_policy(std::int64_t pid, const platform::code_signature::SignedProgram& agent);

// The whole check of `pid` against the installation of `own_executable`.
bool agent_pid_valid(std::int64_t pid, const std::filesystem::path& own_executable, std::int64_t own_pid,
                     platform::code_signature::CodeVerifier& verifier);

}  // namespace virelant::background_broker::verification
