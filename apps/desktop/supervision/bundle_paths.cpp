/*
 * Locates the bundled agent and web folder by going up from an executable path to its folder and
 * that folder's parent, then testing fixed places below them. The versions without an argument
 * read the running program's own path and pass it to the "_from" versions, which do the lookup for
 * whatever path they get. The last part turns a start profile's mode into the access variable that
 * agent_environment applies.
 */
#include "apps/desktop/supervision/bundle_paths.hpp"

#include <sys/stat.h>

namespace virelant::supervision::server_process {
namespace {

namespace fs = std::filesystem;

// Any stat failure counts as absent, a dangling link or an unreadable parent folder included.
// Files and folders are not told apart.
bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::expected<fs::path, std::string> own_executable() {
  std::error_code ec;
  // The error_code overload turns a failure into a message for the caller instead of an exception.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return self;
}

struct BundleFolders {
  fs::path app;
  fs::path contents;
};

// The parent of a path, none for the root and the empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  // parent_path gives the root back for the root and an empty path for an empty one, so without
  // this check the walk up would not notice that it had run out.
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// For /X/Contents/MacOS/virelant-desktop, app is /X/Contents/MacOS and contents is /X/Contents.
// For /virelant-desktop, app is the root, which has no parent, so the second error is returned.
std::expected<BundleFolders, std::string> folders_of(const fs::path& executable) {
  const auto app = parent_of(executable);
  if (!app) return std::unexpected(std::string("Cannot determine app directory"));
  const auto contents = parent_of(*app);
  if (!contents) return std::unexpected(std::string("Cannot determine Resources directory"));
  return BundleFolders{*app, *contents};
}

}  // namespace

std::expected<fs::path, std::string> resolve_server_binary_path_from(const fs::path& desktop_executable) {
  const auto folders = folders_of(desktop_executable);
  if (!folders) return std::unexpected(folders.error());
  const fs::path first = folders->contents / "Resources" / "bin" / "virelant-server";
  // The copy under Resources wins when both exist; the one beside the executable is only a
  // fallback.
  if (has_metadata(first)) return first;
  const fs::path second = folders->app / "virelant-server";
  if (has_metadata(second)) return second;
  return std::unexpected("Bundled Agent not found at " + first.string() + " or " + second.string());
}

std::expected<fs::path, std::string> resolve_server_binary_path() {
  const auto self = own_executable();
  if (!self) return std::unexpected(self.error());
  return resolve_server_binary_path_from(*self);
}

std::expected<fs::path, std::string> resource_dir_from(const fs::path& desktop_executable) {
  const auto folders = folders_of(desktop_executable);
  if (!folders) return std::unexpected(folders.error());
  const fs::path web = folders->contents / "Resources" / "web";
  if (has_metadata(web)) return web;
  return std::unexpected("Bundled remote web assets not found at " + web.string());
}

std::expected<fs::path, std::string> resource_dir() {
  const auto self = own_executable();
  if (!self) return std::unexpected(self.error());
  return resource_dir_from(*self);
}

}  // namespace virelant::supervision::server_process

namespace virelant::supervision {

std::expected<std::optional<std::pair<std::string, std::string>>, std::string>
AgentStartProfile::legacy_access_environment() const {
  using Pair = std::pair<std::string, std::string>;
  // Success with an empty optional means "no variable to set", which callers must keep apart from
  // the error for an unknown mode.
  if (!mode_) return std::optional<Pair>();
  if (*mode_ == "tailscale") return std::optional<Pair>(Pair{"VIRELANT_ALLOW_TAILSCALE", "1"});
  if (*mode_ == "same-network") return std::optional<Pair>(Pair{"VIRELANT_ALLOW_LAN", "1"});
  // The comparisons are exact, so "Tailscale" ends here too.
  return std::unexpected("Unknown access mode \"" + *mode_ + "\". Allowed: tailscale, same-network");
}

}  // namespace virelant::supervision
