/*
 * Lets the user see, approve, deny and revoke the folder used for downloads, kept in a permission
 * record on disk. Reads take a shared lock; changes go through update, which locks exclusively,
 * reads the record, applies the change and writes it back. An approval first shows the native
 * picker with no lock held, then validates the chosen folder, and the pending request is checked
 * again under the exclusive lock. Failures are fixed sentences that reach the panel as the
 * command's error value.
 */
#include "apps/desktop/shell/download_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "apps/desktop/account/registration.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/base/settings.hpp"
#include "shared/identity/target_identity.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::desktop_shell::download_folders {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr std::string_view kFolderPickerOpen = "A folder picker is already open.";
constexpr std::string_view kNoTargetIdentity = "Could not read this Mac\u2019s Virelant Target identity.";
constexpr std::string_view kInProgress = "A download or folder change is in progress. Try again shortly.";
constexpr std::string_view kStorageFailed = "Could not read or save the local download permissions.";
constexpr std::string_view kNoHome = "Could not open the home folder on this Mac.";
constexpr std::string_view kNotPending = "This request is no longer pending. Refresh and try again.";
constexpr std::string_view kInvalidPath = "Invalid folder path.";
constexpr std::string_view kInvalidLabel = "Invalid folder label.";
constexpr std::string_view kPickerNotPosted = "Could not open the native folder picker.";
constexpr std::string_view kPickerClosed = "The folder picker closed unexpectedly.";
constexpr std::string_view kRefused =
    "Choose an accessible folder in your home folder, outside protected locations.";
constexpr std::string_view kNotRequested = "Select the exact folder named in the Viewer\u2019s request.";
constexpr std::string_view kRequestedChanged =
    "The requested folder changed. Deny this request so the Viewer can try again.";
constexpr std::string_view kActiveChanged = "The active folder changed. Refresh and try again.";
// How long a request stays pending, in seconds, which is 15 minutes; is_pending treats the limit
// itself as expired.
constexpr std::uint64_t kPendingSeconds = 900;

template <class T>
std::expected<T, Sentence> fail(std::string_view sentence) {
  return std::unexpected(Sentence(sentence));
}

// PICKER: one approval at a time in this process, only ever tried.
std::atomic<bool> picker_taken{false};

// Holds the picker flag for as long as an approval runs. It can be moved but not copied, so one
// owner at most clears the flag.
class PickerPermit {
 public:
  static std::optional<PickerPermit> try_take() {
    // The exchange returns the previous value, so of two callers at the same moment only one sees
    // false and gets the permit; the other is turned away without waiting.
    if (picker_taken.exchange(true)) return std::nullopt;
    return PickerPermit();
  }
  // The source gives up its hold. Without this, the temporary returned through the optional in
  // try_take would clear the flag on destruction while the permit is still in use.
  PickerPermit(PickerPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PickerPermit& operator=(PickerPermit&&) = delete;
  ~PickerPermit() {
    if (held_) picker_taken.store(false);
  }

 private:
  PickerPermit() = default;
  bool held_ = true;
};

// Keeps an unset variable (none) apart from one set to an empty string, and copies the value out
// of the environment.
std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Joins components for display: {"Documents", "Work"} gives "~/Documents/Work", and an empty list
// gives "~/".
std::string home_label(const dp::Components& components) {
  std::string out = "~/";
  for (std::size_t i = 0; i < components.size(); ++i) out += (i != 0 ? "/" : "") + components[i];
  return out;
}

// A folder's status as the agent reads it: statx, with the birth time when
// the file system has one (before 1970 counts as none).
struct FolderStatus {
  // An errno value, or 0 on success; the other fields keep their defaults when it is set.
  int error = 0;
  mode_t mode = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<dp::SystemTime> created;
};

FolderStatus folder_status(const std::string& path, bool follow) {
  struct statx sx {};
  FolderStatus out;
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    out.error = errno;
    return out;
  }
  out.mode = sx.stx_mode;
  out.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.inode = sx.stx_ino;
  // The mask tells whether the file system really filled in the birth time. The sign check comes
  // before the cast, which would turn a negative time into a huge one.
  if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec >= 0) {
    out.created = dp::SystemTime{static_cast<std::uint64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec};
  }
  return out;
}

// The path's non-empty components as texts.
std::vector<std::string> path_parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    // A trailing slash yields an empty last part; dropping it makes "/a/b/" and "/a/b" compare
    // equal.
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// Strictly later, with nanoseconds deciding when the seconds are equal; equal times give false.
bool after(const dp::SystemTime& a, const dp::SystemTime& b) {
  return a.secs > b.secs || (a.secs == b.secs && a.nanos > b.nanos);
}

Value folder_json(const std::string& id, const std::string& label) {
  Value out = Value::object();
  out["id"] = id;
  out["label"] = label;
  return out;
}

CommandResult sentence_error(const Sentence& sentence) { return std::unexpected(Value(sentence)); }

// Short blocking file work, made directly in the command's task.
CommandResult get_download_permissions() {
  auto source = store();
  if (!source) return sentence_error(source.error());
  // Held until the function returns, so the record is not read halfway through a change made under
  // the exclusive lock.
  auto lock = source->lock(dp::LockKind::Shared);
  if (!lock) return sentence_error(storage_error(lock.error()));
  auto record = source->read();
  if (!record) return sentence_error(storage_error(record.error()));
  Value out = Value::object();
  const auto active = active_folder(*record, Environment::current());
  // Both keys are present in every successful answer, with null standing for no folder or no
  // pending request.
  out["active"] = active ? folder_json(active->id, active->label) : Value(nullptr);
  const auto pending = pending_folder(*record, system_now());
  out["pending"] = pending ? folder_json(pending->id.to_string(), pending->label) : Value(nullptr);
  return out;
}

// Runs the approval from picker to written record. A request id ties it to that pending request;
// without one the user picks freely. The chooser is a reference and must outlive the wait, while
// the other arguments live in the coroutine frame.
awaitable<CommandResult> approve_download_folder(FolderChooserSlot& chooser,
                                                 std::optional<std::string> request_id, CommitPoint commit) {
  const auto refusal = [] { return CommandResult(std::unexpect, Value(CommitPoint::refusal().error())); };
  // Kept in a named variable so that it lasts across the wait for the user; every return path
  // below gives the permit back.
  const auto permit = PickerPermit::try_take();
  if (!permit) co_return sentence_error(Sentence(kFolderPickerOpen));
  auto source = store();
  if (!source) co_return sentence_error(source.error());
  const auto home_raw = env_raw("HOME");
  std::error_code ec;
  // Resolves links in the home path once, so the containment checks and the canonical comparison
  // in validate_folder start from a real path.
  const fs::path home_path = home_raw ? fs::canonical(*home_raw, ec) : fs::path();
  if (!home_raw || ec) co_return sentence_error(Sentence(kNoHome));
  const std::string home = home_path.string();

  std::optional<dp::Components> expected;
  if (request_id) {
    // No lock is held while the chooser is open; the change checks again.
    auto lock = source->lock(dp::LockKind::Shared);
    if (!lock) co_return sentence_error(storage_error(lock.error()));
    auto record = source->read();
    if (!record) co_return sentence_error(storage_error(record.error()));
    // Points into the record read above, so it is used only inside this block; what is needed
    // later is copied into expected.
    auto request = pending_request(*record, *request_id, system_now());
    if (!request) co_return sentence_error(request.error());
    expected = expected_folder(**request, home, *record);
  }
  const auto place = chooser_place(home, expected);
  auto chosen = co_await pick_folder(chooser, place.start, place.label);
  if (!chosen) co_return sentence_error(chosen.error());
  // A cancel changes nothing.
  if (!*chosen) co_return Value(nullptr);
  auto folder = validate_folder(home, **chosen);
  if (!folder) co_return sentence_error(folder.error());
  // Compared by components under home. When the request names no definite folder, expected is
  // empty and any valid folder passes.
  if (expected && folder->path != *expected) co_return sentence_error(Sentence(kNotRequested));
  // Passed only after the picker and the validation, so a cancelled or refused choice never
  // commits. From here only the short locked update remains.
  const auto committed = commit.pass();
  if (!committed) co_return refusal();
  // The clock is read again, so a request that ran out while the picker was open is refused in
  // apply.
  auto done = update(*source, Approve{std::move(request_id), std::move(*folder)}, Environment::current(),
                     system_now(), *committed);
  if (!done) co_return sentence_error(done.error());
  co_return Value(nullptr);
}

// Shared by deny and revoke, which have nothing to wait for and so arrive already committed.
CommandResult change_record(const Change& change, const Committed& committed) {
  auto source = store();
  if (!source) return sentence_error(source.error());
  auto done = update(*source, change, Environment::current(), system_now(), committed);
  if (!done) return sentence_error(done.error());
  return Value(nullptr);
}

}  // namespace

Environment Environment::current() {
  return Environment{env_raw("HOME"), base::read(base::setting::download_dir)};
}

dp::SystemTime system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives the zero time instead of a wrapped one. Otherwise 1,500,000,000
  // ns splits into 1 second and 500,000,000 ns.
  if (ns < 0) return {};
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// The record's file name carries the target id, so each identity has its own record. A failed load
// and a text that is not a UUID end in the same sentence.
std::expected<dp::PermissionStore, Sentence> store() {
  const auto text = identity::load_or_create_target_id(desktop_login::identity_path());
  const auto id = text ? base::parse_uuid(*text) : std::nullopt;
  if (!id) return fail<dp::PermissionStore>(kNoTargetIdentity);
  return dp::PermissionStore::for_source(settings::DesktopConfig::config_dir() /
                                         ("download-source-" + id->to_string() + ".json"));
}

Sentence storage_error(std::error_code error) {
  // A lock held elsewhere shows up as would-block and is worth trying again; other errors count as
  // a storage failure.
  return Sentence(error == std::errc::operation_would_block ? kInProgress : kStorageFailed);
}

// Works out which folder is in force and gives it an id that revoke must send back. A configured
// download directory takes the place of the built-in folder, even when there is no home to resolve
// it against.
std::optional<ActiveFolder> active_folder(const dp::Permissions& record, const Environment& env) {
  const bool override_set = env.download_dir.has_value();
  std::optional<dp::Components> builtin;
  std::optional<dp::Components> override_root;
  if (!override_set) {
    const auto home = env.home ? std::optional<fs::path>(*env.home) : std::nullopt;
    builtin = dp::builtin_path(home, &record);
  } else if (env.home) {
    override_root = dp::relative_root(*env.home, *env.download_dir);
  }
  const auto source = record.effective(dp::fallback_folder(record, override_set, builtin, override_root));
  switch (source.kind) {
    case dp::EffectiveSource::Kind::Grant:
      return ActiveFolder{source.grant->id.to_string(), home_label(source.grant->path)};
    case dp::EffectiveSource::Kind::Legacy: {
      // The label needs the whole path, so the selection's path is appended to its root:
      // {"Documents"} and {"Work"} show as "~/Documents/Work".
      dp::Components all = source.selection->root;
      all.insert(all.end(), source.selection->path.begin(), source.selection->path.end());
      return ActiveFolder{source.selection->revision.to_string(), home_label(all)};
    }
    case dp::EffectiveSource::Kind::Fallback:
      // A fallback has no record of its own to name, so it goes by this fixed id, which the panel
      // can revoke like any other.
      return ActiveFolder{"implicit", home_label(source.fallback)};
    case dp::EffectiveSource::Kind::Revoked:
      break;
  }
  return std::nullopt;
}

bool is_pending(const dp::AccessRequest& request, dp::SystemTime now) {
  // A creation time in the future counts as not pending, which also keeps the unsigned subtraction
  // below from wrapping.
  if (request.state != dp::RequestState::Pending || after(request.created, now)) return false;
  std::uint64_t whole = now.secs - request.created.secs;
  // Counts only full seconds. Created at 100.9 and asked at 1000.8, the difference of 900 drops to
  // 899 and the request is still pending; at 1000.9 it stays 900 and has expired.
  if (now.nanos < request.created.nanos) --whole;
  return whole < kPendingSeconds;
}

// An unparsable id, an absent request, another id and an expired or decided request all give the
// same sentence. The pointer refers into the record and is valid only while that record is
// unchanged.
std::expected<const dp::AccessRequest*, Sentence> pending_request(const dp::Permissions& record,
                                                                  std::string_view id, dp::SystemTime now) {
  const auto wanted = base::parse_uuid(id);
  const auto& request = record.replacement;
  if (!wanted || !request || request->id != *wanted || !is_pending(*request, now)) {
    return fail<const dp::AccessRequest*>(kNotPending);
  }
  return &*request;
}

std::optional<PendingFolder> pending_folder(const dp::Permissions& record, dp::SystemTime now) {
  if (!record.replacement || !is_pending(*record.replacement, now)) return std::nullopt;
  return PendingFolder{record.replacement->id, record.replacement->target.label()};
}

// Accepts a folder only if it lies under home, is reached through real directories on home's
// device, and can be opened. The answer carries the identity of the directory as well as its path,
// so a later swap under the same name can be noticed.
std::expected<ValidatedFolder, Sentence> validate_folder(const std::string& home, const std::string& folder) {
  auto components = dp::relative_root(home, folder);
  if (!components) return fail<ValidatedFolder>(kRefused);
  // Home itself may be reached through a link, so this status follows it; the components below are
  // read without following.
  const auto home_status = folder_status(home, true);
  if (home_status.error != 0) {
    return std::unexpected(storage_error({home_status.error, std::generic_category()}));
  }
  fs::path partial(home);
  FolderStatus last;
  for (const auto& component : *components) {
    partial /= component;
    last = folder_status(partial.string(), false);
    // A link reports its own mode and fails the directory test, and a mount point inside home
    // fails the device test. After the loop, last describes the chosen folder itself.
    if (last.error != 0 || !S_ISDIR(last.mode) || last.device != home_status.device) {
      return fail<ValidatedFolder>(kRefused);
    }
  }
  std::error_code ec;
  const auto resolved = fs::canonical(folder, ec);
  // The resolved path must be spelled as the one given, so a folder whose path changes on
  // resolution is refused.
  if (ec || path_parts(resolved) != path_parts(fs::path(folder))) return fail<ValidatedFolder>(kRefused);
  // Opening tries the real read permission, which the status alone does not show; the descriptor
  // is not kept.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail<ValidatedFolder>(kRefused);
  ::close(fd);
  return ValidatedFolder{std::move(*components),
                         dp::DirectoryIdentity{home_status.device, last.inode, last.created}};
}

// Any earlier grants and the pending request go together with the old source, so approving a
// freely chosen folder also drops a waiting request.
void replace_source(dp::Permissions& record, dp::ActiveOverride active) {
  record.active = std::move(active);
  record.replacement.reset();
  record.grants.clear();
}

// Changes the record in memory only. Each branch makes its checks before its first assignment, so
// on an error the record is as it was.
std::expected<void, Sentence> apply(dp::Permissions& record, const Change& change, const Environment& env,
                                    dp::SystemTime now) {
  if (const auto* approve = std::get_if<Approve>(&change)) {
    if (approve->request_id) {
      auto request = pending_request(record, *approve->request_id, now);
      if (!request) return std::unexpected(request.error());
      const auto* sub = std::get_if<dp::SubfolderTarget>(&(*request)->target.value);
      // Same path but a different directory, for example one deleted and created anew since the
      // request, is refused. Only subfolder targets carry an identity to compare.
      if (sub && sub->identity != approve->folder.identity) return fail<void>(kRequestedChanged);
    }
    replace_source(record, dp::Grant{base::new_uuid_v7(), approve->folder.path, approve->folder.identity});
    return {};
  }
  if (const auto* deny = std::get_if<Deny>(&change)) {
    auto request = pending_request(record, deny->request_id, now);
    if (!request) return std::unexpected(request.error());
    // The request stays in the record as denied, so is_pending turns it down from now on.
    record.replacement->state = dp::RequestState::Denied;
    return {};
  }
  const auto& revoke = std::get<Revoke>(change);
  // The id must still name the folder in force; otherwise a panel showing an old state could
  // revoke a folder the user has not seen.
  const auto active = active_folder(record, env);
  if (!active || active->id != revoke.id) return fail<void>(kActiveChanged);
  replace_source(record, dp::ActiveRevoked{});
  // The folder the agent falls back to must not serve either.
  (env.download_dir ? record.legacy_revoked : record.builtin_revoked) = true;
  return {};
}

// The exclusive lock spans read, apply and write, so no other holder of the lock can change the
// record in between. The unnamed argument has no use inside; it makes callers show that the commit
// point is behind them.
std::expected<void, Sentence> update(const dp::PermissionStore& store, const Change& change,
                                     const Environment& env, dp::SystemTime now,
                                     const supervision::Committed&) {
  auto lock = store.lock(dp::LockKind::Exclusive);
  if (!lock) return std::unexpected(storage_error(lock.error()));
  auto record = store.read();
  if (!record) return std::unexpected(storage_error(record.error()));
  // Returns before the write, so a refused change leaves the file untouched.
  if (auto applied = apply(*record, change, env, now); !applied) return applied;
  if (auto written = store.write(*record); !written) return std::unexpected(storage_error(written.error()));
  return {};
}

// The folder the user has to pick for this request, as components under home, or none when the
// request fixes no folder.
std::optional<dp::Components> expected_folder(const dp::AccessRequest& request, const std::string& home,
                                              const dp::Permissions& record) {
  if (const auto* sub = std::get_if<dp::SubfolderTarget>(&request.target.value)) return sub->path;
  switch (std::get<dp::Location>(request.target.value)) {
    case dp::Location::VireLant:
      return dp::builtin_path(fs::path(home), &record);
    case dp::Location::Downloads:
      return dp::Components{"Downloads"};
    case dp::Location::Documents:
      return dp::Components{"Documents"};
    case dp::Location::Desktop:
      return dp::Components{"Desktop"};
    case dp::Location::Other:
      break;
  }
  return std::nullopt;
}

// Opens the picker in the parent of the expected folder, so that the folder itself can be
// selected. {"Documents", "Work"} starts in Documents under home with the label
// "~/Documents/Work"; without an expectation it starts in home and has no label.
ChooserPlace chooser_place(const std::string& home, const std::optional<dp::Components>& expected) {
  ChooserPlace out{home, std::nullopt};
  if (!expected) return out;
  fs::path start(home);
  // Written as i + 1 < size so that an empty list does not wrap around; a single component leaves
  // the start at home.
  for (std::size_t i = 0; i + 1 < expected->size(); ++i) start /= (*expected)[i];
  out.start = start.string();
  out.label = home_label(*expected);
  return out;
}

// Three outcomes: an error sentence, an empty optional when the user cancels, or the chosen path.
awaitable<std::expected<std::optional<std::string>, Sentence>> pick_folder(FolderChooserSlot& chooser,
                                                                           std::string start,
                                                                           std::optional<std::string> label) {
  using Answer = std::expected<std::optional<std::string>, Sentence>;
  // A C string ends at its first NUL, so such text could be cut short on the way to a native
  // picker.
  if (start.find('\0') != std::string::npos) co_return fail<std::optional<std::string>>(kInvalidPath);
  if (label && label->find('\0') != std::string::npos)
    co_return fail<std::optional<std::string>>(kInvalidLabel);
  auto [sender, receiver] = async::oneshot<std::optional<std::string>>();
  // Shared so that the callback below can be copied, which a move-only sender in its capture would
  // prevent.
  auto shared_sender = std::make_shared<async::OneshotSender<std::optional<std::string>>>(std::move(sender));
  const ChooserShown shown{std::string(kChooserTitle), std::move(start), chooser_message(label)};
  const bool shown_ok = chooser.show(
      shown, [shared_sender](std::optional<std::string> chosen) { shared_sender->send(std::move(chosen)); });
  // Leaves the callback as the only owner. If it is dropped unanswered, the sender goes with it
  // and recv ends without a value; with this reference kept, the wait would not end.
  shared_sender.reset();
  if (!shown_ok) co_return fail<std::optional<std::string>>(kPickerNotPosted);
  auto chosen = co_await receiver.recv();
  if (!chosen) co_return fail<std::optional<std::string>>(kPickerClosed);
  co_return Answer(std::move(*chosen));
}

// Approve takes the commit point itself because it waits for the user first, while deny and revoke
// are called with a point already passed.
void add_download_folder_commands(CommandDispatcher& dispatcher, std::shared_ptr<FolderChooserSlot> chooser) {
  dispatcher.add(
      {"get_download_permissions", Thread::Task, {}, nullptr, [](nlohmann::json) -> awaitable<CommandResult> {
         co_return get_download_permissions();
       }});
  dispatcher.add({"approve_download_folder",
                  Thread::Task,
                  {{"requestId", ArgType::TextOrNull}},
                  nullptr,
                  [chooser](nlohmann::json args, CommitPoint commit) -> awaitable<CommandResult> {
                    std::optional<std::string> id;
                    // A null or absent id leaves the optional empty, which means an approval not
                    // tied to a request.
                    if (auto it = args.find("requestId"); it != args.end() && it->is_string()) id = *it;
                    co_return co_await approve_download_folder(*chooser, std::move(id), std::move(commit));
                  }});
  dispatcher.add({"deny_download_folder_request",
                  Thread::Task,
                  {{"requestId", ArgType::Text}},
                  nullptr,
                  [](nlohmann::json args, const Committed& committed) -> awaitable<CommandResult> {
                    const Change deny = Deny{args.at("requestId").get<std::string>()};
                    co_return change_record(deny, committed);
                  }});
  dispatcher.add({"revoke_download_folder",
                  Thread::Task,
                  {{"id", ArgType::Text}},
                  nullptr,
                  [](nlohmann::json args, const Committed& committed) -> awaitable<CommandResult> {
                    const Change revoke = Revoke{args.at("id").get<std::string>()};
                    co_return change_record(revoke, committed);
                  }});
}

}  // namespace virelant::desktop_shell::download_folders
