/*
 * Decides whether a process id belongs to the agent of the bundle that the calling program itself
 * runs from. The C entry point passes the caller's own executable link and pid to agent_pid_valid,
 * which runs self_check over the bundle and takes the verified agent record from it. Only with
 * that record are the target's running code and then its process state checked, so a failed
 * self-check rejects whatever pid was asked about. Failures collapse to an empty optional or
 * false, with no reason passed on.
 */
#include "apps/background-broker/agent_verification.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/code_signature/bundle_key.hpp"

namespace virelant::background_broker::verification {
namespace {

namespace fs = std::filesystem;
namespace cs = platform::code_signature;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The program passes the disk check as `identifier` of `team`, hardened.
std::optional<cs::SignedProgram> check_code(cs::CodeVerifier& verifier, const fs::path& path,
                                            std::string_view identifier, const std::string& team) {
  auto program = verifier.verify_file(path, identifier);
  // A program that passes the disk check under another team is refused here, which ties all three
  // programs to one Team ID.
  if (!program || program->team_id != team || !program->hardened) return std::nullopt;
  return std::move(*program);
}

}  // namespace

std::optional<Installation> self_check(const fs::path& own_executable, std::int64_t own_pid,
                                       cs::CodeVerifier& verifier) {
  std::error_code ec;
  // Resolves links, so /proc/self/exe becomes the real file and a link placed elsewhere is judged
  // by its target's folder. A missing file sets ec and fails.
  const fs::path own = fs::canonical(own_executable, ec);
  if (ec) return std::nullopt;
  const fs::path program_folder = own.parent_path();
  const fs::path contents = program_folder.parent_path();
  const fs::path bundle = contents.parent_path();
  // For /opt/Virelant.app/Contents/MacOS/virelant-desktop the three parents are MacOS, Contents
  // and Virelant.app.
  if (program_folder.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app") {
    return std::nullopt;
  }
  const fs::path desktop = program_folder / "virelant-desktop";
  const fs::path broker = program_folder / "virelant-background-broker";
  const fs::path agent = program_folder / "virelant-server";
  if (own != desktop && own != broker) return std::nullopt;

  // The Team ID comes from the manifest that vouches for our own file.
  const auto self = verifier.verify_file(own);
  if (!self || !cs::is_valid_team_id(self->team_id)) return std::nullopt;
  if (!check_code(verifier, desktop, kDesktopIdentifier, self->team_id)) return std::nullopt;
  if (!check_code(verifier, broker, kBrokerIdentifier, self->team_id)) return std::nullopt;
  auto agent_program = check_code(verifier, agent, kAgentIdentifier, self->team_id);
  if (!agent_program) return std::nullopt;
  // The disk checks say nothing about the process already running, so own_pid is matched against
  // the record of its own file as well.
  if (!cs::CodeVerifier::verify_running(own_pid, *self)) return std::nullopt;
  return Installation{std::move(*agent_program), self->team_id};
}

bool hardened_policy(std::int64_t pid, const cs::SignedProgram& agent) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const auto status = read_file(proc / "status");
  if (!status) return false;
  // Not traced: the stand-in for a denied debugging entitlement.
  if (status->find("\nTracerPid:\t0\n") == std::string::npos) return false;
  // No loader variables: the stand-in for library validation.
  const auto environ = read_file(proc / "environ");
  if (!environ) return false;
  std::string_view rest(*environ);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // Without a final NUL, end is npos and the entry is the whole remainder, which is still tested
    // before the loop breaks.
    const std::string_view entry = rest.substr(0, end);
    for (const std::string_view name : {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="}) {
      // The names include their '=' and must match from the start of the entry, so LD_AUDIT=/a.so
      // fails while XLD_PRELOAD=/x passes. An empty value such as LD_PRELOAD= fails too.
      if (entry.starts_with(name)) return false;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  struct stat st {};
  if (::stat(agent.path.c_str(), &st) != 0) return false;
  // Mode 0755 passes, 0775 fails on the group bit and 0757 on the bit for others.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool agent_pid_valid(std::int64_t pid, const fs::path& own_executable, std::int64_t own_pid,
                     cs::CodeVerifier& verifier) {
  if (pid < 1) return false;
  if (::geteuid() == 0 || ::geteuid() != ::getuid()) return false;
  const auto installation = self_check(own_executable, own_pid, verifier);
  if (!installation) return false;
  if (!cs::CodeVerifier::verify_running(pid, installation->agent)) return false;
  return hardened_policy(pid, installation->agent);
}

}  // namespace virelant::background_broker::verification

extern "C" int virelant_background_agent_pid_valid(std::int32_t pid) {
  namespace v = virelant::background_broker::verification;
  return v::agent_pid_valid(pid, "/proc/self/exe", ::getpid(),
                            virelant::platform::code_signature::bundle_code_verifier())
             ? 1
             : 0;
}
