#pragma once
// The owner's side of the Free Download folder: reads the permission store
// the agent shares, approves a folder (through the folder chooser), denies
// a Viewer's request and revokes the active folder. Nothing of the store is
// kept between commands; every change happens under its exclusive lock.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/folder_chooser.hpp"
#include "shared/downloads/download_permissions.hpp"

namespace virelant::desktop_shell::download_folders {

namespace dp = download_permissions;

// Every failure is one of the user-facing sentences below.
using Sentence = std::string;

struct ActiveFolder {
  std::string id;  // grant id, older selection's revision, or "implicit"
  std::string label;
};

struct PendingFolder {
  base::Uuid id;
  std::string label;
};

struct ValidatedFolder {
  dp::Components path;
  dp::DirectoryIdentity identity;
};

// HOME (unchanged) and VIRELANT_DOWNLOAD_DIR (empty counts as unset), as
// the desktop's own environment holds them.
struct Environment {
  std::optional<std::string> home;
  std::optional<std::string> download_dir;
  static Environment current();
};

dp::SystemTime system_now();

std::expected<dp::PermissionStore, Sentence> store();
Sentence storage_error(std::error_code error);

std::optional<ActiveFolder> active_folder(const dp::Permissions& record, const Environment& env);

// Pending, and created at most 899 whole seconds before `now`.
bool is_pending(const dp::AccessRequest& request, dp::SystemTime now);
std::expected<const dp::AccessRequest*, Sentence> pending_request(const dp::Permissions& record,
                                                                  std::string_view id, dp::SystemTime now);
std::optional<PendingFolder> pending_folder(const dp::Permissions& record, dp::SystemTime now);

std::expected<ValidatedFolder, Sentence> validate_folder(const std::string& home, const std::string& folder);

void replace_source(dp::Permissions& record, dp::ActiveOverride active);

struct Approve {
  std::optional<std::string> request_id;
  ValidatedFolder folder;
};
struct Deny {
  std::string request_id;
};
struct Revoke {
  std::string id;
};
using Change = std::variant<Approve, Deny, Revoke>;

// Applies `change` to the record in memory; on a failure the record is left
// as it was.
std::expected<void, Sentence> apply(dp::Permissions& record, const Change& change, const Environment& env,
                                    dp::SystemTime now);
// Lock (exclusive, never waiting), read, apply, write; only past a commit
// point.
std::expected<void, Sentence> update(const dp::PermissionStore& store, const Change& change,
                                     const Environment& env, dp::SystemTime now,
                                     const supervision::Committed& committed);

// The components of the folder a request names, when it names one.
std::optional<dp::Components> expected_folder(const dp::AccessRequest& request, const std::string& home,
                                              const dp::Permissions& record);

// The folder the chooser opens in and its label, for a request's expected
// folder (components below `home`), or none.
struct ChooserPlace {
  std::string start;
  std::optional<std::string> label;
};
ChooserPlace chooser_place(const std::string& home, const std::optional<dp::Components>& expected);

// Asks the owner for a folder: the chosen absolute path, none when the owner
// cancels, or a sentence.
boost::asio::awaitable<std::expected<std::optional<std::string>, Sentence>> pick_folder(
    FolderChooserSlot& chooser, std::string start, std::optional<std::string> label);

// The four commands; they read the store of this Target, in the per-user
// folder.
void add_download_folder_commands(CommandDispatcher& dispatcher, std::shared_ptr<FolderChooserSlot> chooser);

}  // namespace virelant::desktop_shell::download_folders
