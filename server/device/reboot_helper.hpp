#pragma once
// The agent's client of the privileged restart service
// (virelant-reboot-helper): turns the service's integer replies into the
// outcome the restart route acts on.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace virelant::device::reboot {

enum class HelperError { NotReady, ApprovalRequired, Unavailable, PermissionDenied, RequestFailed };

// The variant name ("NotReady", …).
std::string_view helper_error_name(HelperError error);

using HelperResult = std::expected<void, HelperError>;

// Raw replies: 0 ready, 1 restart started, 2 not ready, 3 approval required,
// 4 unavailable (made here), 5 not root, 6 restart command failed.
inline constexpr std::uint32_t kReplyUnavailable = 4;

HelperResult map_status_reply(std::uint32_t reply);
HelperResult map_restart_reply(std::uint32_t reply);

class RebootHelper {
 public:
  virtual ~RebootHelper() = default;
  // Both block for up to about 2 seconds: run them on the blocking pool.
  virtual HelperResult status() = 0;
  virtual HelperResult restart_machine() = 0;
};

struct HelperLocation {
  std::filesystem::path helper_file;  // the service's program, beside the agent
  std::filesystem::path socket_path;
};

// The helper beside this process's own executable (/proc/self/exe, not the
// caller-chosen argv[0]) and the build's socket path.
HelperLocation default_helper_location();

// One call: the raw reply, or 4 when the helper file is not a root-owned
// file that only root may change, or the call failed or went unanswered.
std::uint32_t call_helper(const HelperLocation& location, bool restart);

class SystemRebootHelper : public RebootHelper {
 public:
  explicit SystemRebootHelper(HelperLocation location) : location_(std::move(location)) {}
  HelperResult status() override;
  HelperResult restart_machine() override;

 private:
  HelperLocation location_;
};

}  // namespace virelant::device::reboot
