/*
 * Decides which folder under the home directory downloads may go to, and keeps that decision in a
 * JSON record next to a source file. PermissionStore::read() builds a Permissions from the record
 * and, when that has no active override, adds the older selection stored in the source file
 * itself. Permissions::effective() then picks the grant, the selection or the fallback that
 * counts. write() replaces the whole record atomically. Neither read() nor write() takes the lock,
 * so a caller that reads, changes and writes back has to hold lock() around all three steps.
 * Parsing is strict: one malformed known field refuses the whole file.
 */
#include "shared/downloads/download_permissions.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "shared/base/env.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/base/unicode.hpp"
#include "shared/store/atomic_write.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::download_permissions {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The three fixed codes keep causes apart: bad_message for file content, invalid_argument for a
// path or record the caller passed, permission_denied for a file whose owner, mode, type or link
// count is wrong.
std::error_code invalid_data() { return std::make_error_code(std::errc::bad_message); }
std::error_code invalid_input() { return std::make_error_code(std::errc::invalid_argument); }
std::error_code denied() { return std::make_error_code(std::errc::permission_denied); }
// Reads errno at the moment of the call, so it must come directly after the failed system call,
// before a destructor or another call can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Folds A to Z alone, so the result doesn't depend on the locale and bytes of non-ASCII letters
// must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Regular, owned by us, one link, nothing for group or others.
bool store_file_ok(const struct stat& st) {
  // The mask 077 covers all group and other bits: mode 0600 passes, 0640 and 0604 do not.
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// A store file read whole under the checks; none when it does not exist.
std::expected<std::optional<std::string>, std::error_code> read_store_file(
    const std::filesystem::path& path) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  // O_NOFOLLOW makes a symbolic link as the last component fail, and O_NONBLOCK keeps the open
  // from hanging on a FIFO. The checks then run on the open descriptor, so they hold for the very
  // file that is read.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // A missing file is a normal state and gives an empty optional. Other open failures are
    // errors, so an unreadable record isn't mistaken for an absent one.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!store_file_ok(st)) return std::unexpected(denied());
  std::string data;
  char buf[16384];
  // The condition is "at most", so a file of exactly kMaxFileBytes gets one more read to find its
  // end. A larger one stops the loop after overshooting by no more than one buffer and is refused
  // below.
  while (data.size() <= kMaxFileBytes) {
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxFileBytes) return std::unexpected(invalid_data());
  return std::optional<std::string>(std::move(data));
}

// Strict field readers; a shape error is reported by returning none.
std::optional<std::uint64_t> read_u64(const json& j) {
  // The JSON library marks non-negative integers as unsigned, so -1 and 1.0 are both refused here.
  if (!j.is_number_unsigned()) return std::nullopt;
  return j.get<std::uint64_t>();
}

std::optional<base::Uuid> read_uuid(const json& j) {
  if (!j.is_string()) return std::nullopt;
  return base::parse_uuid(j.get_ref<const std::string&>());
}

std::optional<Components> read_components(const json& j) {
  // Checks shape alone: an empty array or a name like ".." passes. The parse functions below apply
  // allowed_root or allowed_name afterwards.
  if (!j.is_array()) return std::nullopt;
  Components out;
  for (const auto& item : j) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<SystemTime> read_time(const json& j) {
  if (!j.is_object() || !j.contains("secs_since_epoch") || !j.contains("nanos_since_epoch"))
    return std::nullopt;
  auto secs = read_u64(j.at("secs_since_epoch"));
  auto nanos = read_u64(j.at("nanos_since_epoch"));
  // 999999999 is the last valid value, one short of a full second. The bound also makes the cast
  // to 32 bits lossless.
  if (!secs || !nanos || *nanos > 999'999'999) return std::nullopt;
  return SystemTime{*secs, static_cast<std::uint32_t>(*nanos)};
}

std::optional<DirectoryIdentity> read_identity(const json& j) {
  if (!j.is_object() || !j.contains("device") || !j.contains("inode")) return std::nullopt;
  DirectoryIdentity out;
  auto device = read_u64(j.at("device"));
  auto inode = read_u64(j.at("inode"));
  if (!device || !inode) return std::nullopt;
  out.device = *device;
  out.inode = *inode;
  // A missing creation time and an explicit null both mean unknown, but one that is present and
  // malformed refuses the identity.
  if (auto it = j.find("created"); it != j.end() && !it->is_null()) {
    auto created = read_time(*it);
    if (!created) return std::nullopt;
    out.created = *created;
  }
  return out;
}

std::optional<Grant> read_grant(const json& j) {
  if (!j.is_object() || !j.contains("id") || !j.contains("path") || !j.contains("identity"))
    return std::nullopt;
  auto id = read_uuid(j.at("id"));
  auto path = read_components(j.at("path"));
  auto identity = read_identity(j.at("identity"));
  if (!id || !path || !identity) return std::nullopt;
  return Grant{*id, std::move(*path), *identity};
}

std::optional<RequestTarget> read_target(const json& j) {
  // The target is an object with exactly one key that names its kind, as in
  // {"location":"downloads"}. Having both kinds, or an extra key, is refused.
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  if (auto it = j.find("location"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    auto location = parse_location(it->get_ref<const std::string&>());
    if (!location) return std::nullopt;
    return RequestTarget{*location};
  }
  if (auto it = j.find("subfolder"); it != j.end()) {
    if (!it->is_object() || !it->contains("path") || !it->contains("identity")) return std::nullopt;
    auto path = read_components(it->at("path"));
    auto identity = read_identity(it->at("identity"));
    if (!path || !identity) return std::nullopt;
    return RequestTarget{SubfolderTarget{std::move(*path), *identity}};
  }
  return std::nullopt;
}

std::optional<AccessRequest> read_request(const json& j) {
  if (!j.is_object()) return std::nullopt;
  // The keys are checked first because at() throws on a missing one, while these readers report
  // problems by returning none.
  for (const char* key : {"id", "target", "state", "created"}) {
    if (!j.contains(key)) return std::nullopt;
  }
  auto id = read_uuid(j.at("id"));
  auto target = read_target(j.at("target"));
  auto created = read_time(j.at("created"));
  const json& state = j.at("state");
  if (!id || !target || !created || !state.is_string()) return std::nullopt;
  RequestState parsed_state;
  if (state == "pending") {
    parsed_state = RequestState::Pending;
  } else if (state == "denied") {
    parsed_state = RequestState::Denied;
  } else {
    return std::nullopt;
  }
  return AccessRequest{*id, std::move(*target), parsed_state, *created};
}

std::optional<ActiveOverride> read_active(const json& j) {
  // A revoked override is read in two spellings, "revoked" and {"revoked":null}. serialize()
  // writes the first.
  if (j.is_string()) {
    if (j == "revoked") return ActiveOverride{ActiveRevoked{}};
    return std::nullopt;
  }
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  if (auto it = j.find("revoked"); it != j.end()) {
    if (!it->is_null()) return std::nullopt;
    return ActiveOverride{ActiveRevoked{}};
  }
  if (auto it = j.find("folder"); it != j.end()) {
    auto grant = read_grant(*it);
    if (!grant) return std::nullopt;
    return ActiveOverride{std::move(*grant)};
  }
  return std::nullopt;
}

// The ordered JSON type keeps keys in insertion order, so the same record gives the same bytes
// each time.
ordered_json time_json(const SystemTime& t) {
  ordered_json out;
  out["secs_since_epoch"] = t.secs;
  out["nanos_since_epoch"] = t.nanos;
  return out;
}

ordered_json grant_json(const Grant& g) {
  ordered_json out;
  out["id"] = g.id.to_string();
  out["path"] = g.path;
  out["identity"] = identity_json(g.identity);
  return out;
}

ordered_json target_json(const RequestTarget& target) {
  ordered_json out;
  if (const auto* location = std::get_if<Location>(&target.value)) {
    out["location"] = std::string(location_text(*location));
  } else {
    // std::get throws if the variant holds something else, so a third kind of target would need
    // its own branch here and in RequestTarget::label().
    const auto& sub = std::get<SubfolderTarget>(target.value);
    ordered_json inner;
    inner["path"] = sub.path;
    inner["identity"] = identity_json(sub.identity);
    out["subfolder"] = std::move(inner);
  }
  return out;
}

// One row ties a location to its stored text and its shown label. The text is what files contain,
// so changing it makes existing records unreadable; the label can change freely.
struct LocationRow {
  Location location;
  std::string_view text;
  std::string_view label;
};
constexpr LocationRow kLocations[] = {
    {Location::VireLant, "vire_lant", "Virelant Downloads"},
    {Location::Downloads, "downloads", "Downloads"},
    {Location::Documents, "documents", "Documents"},
    {Location::Desktop, "desktop", "Desktop"},
    {Location::Other, "other", "Another folder"},
};

std::string join(const Components& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

DirectoryIdentity DirectoryIdentity::from_metadata(const struct stat& st, std::optional<SystemTime> birth) {
  return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           birth};
}

// The return after the loop covers a value with no row in the table. A new Location therefore
// needs a row, or it would be stored as "other" and read back as Location::Other.
std::string_view location_text(Location location) {
  for (const auto& row : kLocations) {
    if (row.location == location) return row.text;
  }
  return "other";
}

std::optional<Location> parse_location(std::string_view text) {
  for (const auto& row : kLocations) {
    // The match is exact, so "Downloads" is not a location text although it is a label.
    if (row.text == text) return row.location;
  }
  return std::nullopt;
}

std::string_view location_label(Location location) {
  for (const auto& row : kLocations) {
    if (row.location == location) return row.label;
  }
  return "Another folder";
}

// A subfolder is shown relative to home: the components "Music" and "in" give "~/Music/in".
std::string RequestTarget::label() const {
  if (const auto* location = std::get_if<Location>(&value)) return std::string(location_label(*location));
  return "~/" + join(std::get<SubfolderTarget>(value).path);
}

bool allowed_name(std::string_view component) {
  // Refusing a leading dot covers "." and ".." as well as hidden names, so a checked path can't
  // climb out of its root.
  if (component.empty() || component.front() == '.') return false;
  for (const char c : component) {
    // Without the unsigned cast, UTF-8 bytes of 0x80 and up would be negative where char is
    // signed, and would be refused as control characters.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  // Applied to each component in any letter case, so "Library" is refused deep inside a path as
  // well as directly under home.
  for (std::string_view refused : {"desktop.ini", "thumbs.db", "library"}) {
    if (iequals_ascii(component, refused)) return false;
  }
  return true;
}

// An empty list would mean the home folder itself and is refused. "Virelant" alone is refused too,
// while a folder below it, such as Virelant/Downloads, passes.
bool allowed_root(const Components& components) {
  if (components.empty()) return false;
  if (components.size() == 1 && iequals_ascii(components.front(), "virelant")) return false;
  return std::ranges::all_of(components, [](const std::string& c) { return allowed_name(c); });
}

// An active override decides first, then an older selection, then the fallback. The grant and
// selection in the result are pointers into this record, so they hold only while it lives
// unchanged.
EffectiveSource Permissions::effective(const std::optional<Components>& fallback) const {
  EffectiveSource out;
  auto fall_back = [&] {
    if (fallback) {
      out.kind = EffectiveSource::Kind::Fallback;
      out.fallback = *fallback;
    }
    return out;
  };
  if (active) {
    if (const auto* grant = std::get_if<Grant>(&*active)) {
      out.kind = EffectiveSource::Kind::Grant;
      out.grant = grant;
      return out;
    }
    // The override is a revocation here. It hides any older selection but still lets the fallback
    // apply.
    return fall_back();
  }
  if (selection) {
    bool matches = false;
    if (selection->grant_id) {
      // The id alone is not enough: path and folder identity must match the same grant, so a
      // folder that was replaced at the same path no longer counts.
      matches = std::ranges::any_of(grants, [&](const Grant& g) {
        return g.id == *selection->grant_id && g.path == selection->root &&
               g.identity == selection->root_identity;
      });
    } else {
      // A selection without a grant id rests on the fallback folder, and stops counting once that
      // fallback is revoked or points elsewhere. The comparison is exact, letter case included.
      matches = fallback && *fallback == selection->root;
    }
    if (matches) {
      out.kind = EffectiveSource::Kind::Legacy;
      out.selection = &*selection;
    }
    // A selection that no longer matches does not turn into the fallback: the result goes back
    // without a folder.
    return out;
  }
  return fall_back();
}

std::optional<Components> fallback_folder(const Permissions& record, bool override_set,
                                          const std::optional<Components>& builtin,
                                          const std::optional<Components>& override_root) {
  // Once an override is set, the built-in folder is out of the picture, even if the override has
  // no usable root. Each source has its own revoked flag.
  if (override_set) return record.legacy_revoked ? std::nullopt : override_root;
  return record.builtin_revoked ? std::nullopt : builtin;
}

ordered_json identity_json(const DirectoryIdentity& identity) {
  ordered_json out;
  out["device"] = identity.device;
  out["inode"] = identity.inode;
  // An unknown creation time is written as null instead of being left out; read_identity takes
  // both.
  out["created"] = identity.created ? time_json(*identity.created) : ordered_json(nullptr);
  return out;
}

// The older selection is not written, since it belongs to the source file. A record with no active
// override gets it back from there in read().
std::string serialize(const Permissions& record) {
  ordered_json out;
  if (!record.active) {
    out["active"] = nullptr;
  } else if (const auto* grant = std::get_if<Grant>(&*record.active)) {
    // The nested braces build an object with the single key "folder", the shape read_active
    // expects.
    out["active"] = ordered_json{{"folder", grant_json(*grant)}};
  } else {
    out["active"] = "revoked";
  }
  if (record.replacement) {
    const auto& r = *record.replacement;
    ordered_json request;
    request["id"] = r.id.to_string();
    request["target"] = target_json(r.target);
    request["state"] = r.state == RequestState::Pending ? "pending" : "denied";
    request["created"] = time_json(r.created);
    out["replacement"] = std::move(request);
  } else {
    out["replacement"] = nullptr;
  }
  out["grants"] = ordered_json::array();
  for (const auto& g : record.grants) out["grants"].push_back(grant_json(g));
  out["builtin_revoked"] = record.builtin_revoked;
  out["legacy_revoked"] = record.legacy_revoked;
  // dump() throws on strings that are not valid UTF-8, so paths must be checked before they enter
  // a record, as relative_root() does.
  return out.dump();
}

// Absent keys keep their defaults, so an empty object is a valid record. The field readers check
// shape first; the folder rules are applied to all paths after the loop.
std::expected<Permissions, std::error_code> parse_permissions(std::string_view text) {
  auto parsed = base::parse_json_object_strict(text);
  if (!parsed) return std::unexpected(invalid_data());
  const json& j = *parsed;
  Permissions out;
  for (const auto& [key, value] : j.items()) {
    if (key == "active") {
      if (value.is_null()) continue;
      auto active = read_active(value);
      if (!active) return std::unexpected(invalid_data());
      out.active = std::move(*active);
    } else if (key == "replacement") {
      if (value.is_null()) continue;
      auto request = read_request(value);
      if (!request) return std::unexpected(invalid_data());
      out.replacement = std::move(*request);
    } else if (key == "grants") {
      // The count is checked before any grant is built, so an oversized list costs no further
      // work.
      if (!value.is_array() || value.size() > kMaxGrants) return std::unexpected(invalid_data());
      for (const auto& item : value) {
        auto grant = read_grant(item);
        if (!grant) return std::unexpected(invalid_data());
        out.grants.push_back(std::move(*grant));
      }
    } else if (key == "builtin_revoked" || key == "legacy_revoked") {
      if (!value.is_boolean()) return std::unexpected(invalid_data());
      (key == "builtin_revoked" ? out.builtin_revoked : out.legacy_revoked) = value.get<bool>();
    } else if (key != "requests") {
      // The key "requests" is accepted and ignored. Any other unknown key refuses the file, so
      // content this code doesn't understand isn't dropped by the next write.
      return std::unexpected(invalid_data());
    }
  }
  // The readers accept any string as a component, so this is where a stored path such as ["..",
  // "x"] is stopped.
  for (const auto& g : out.grants) {
    if (!allowed_root(g.path)) return std::unexpected(invalid_data());
  }
  if (out.active) {
    if (const auto* grant = std::get_if<Grant>(&*out.active); grant && !allowed_root(grant->path)) {
      return std::unexpected(invalid_data());
    }
  }
  if (out.replacement) {
    // A location target carries no path, so there is nothing to check for it.
    if (const auto* sub = std::get_if<SubfolderTarget>(&out.replacement->target.value);
        sub && !allowed_root(sub->path)) {
      return std::unexpected(invalid_data());
    }
  }
  return out;
}

// Requires all five keys but ignores unknown ones, unlike parse_permissions(). A missing or null
// grant_id means the selection was made without a grant.
std::expected<Selection, std::error_code> parse_selection(std::string_view text) {
  auto parsed = base::parse_json_object_strict(text);
  if (!parsed) return std::unexpected(invalid_data());
  const json& j = *parsed;
  for (const char* key : {"revision", "root", "path", "root_identity", "folder_identity"}) {
    if (!j.contains(key)) return std::unexpected(invalid_data());
  }
  auto revision = read_uuid(j.at("revision"));
  auto root = read_components(j.at("root"));
  auto path = read_components(j.at("path"));
  auto root_identity = read_identity(j.at("root_identity"));
  auto folder_identity = read_identity(j.at("folder_identity"));
  if (!revision || !root || !path || !root_identity || !folder_identity)
    return std::unexpected(invalid_data());
  Selection out{*revision,      std::move(*root), std::move(*path),
                *root_identity, *folder_identity, std::nullopt};
  if (auto it = j.find("grant_id"); it != j.end() && !it->is_null()) {
    auto grant_id = read_uuid(*it);
    if (!grant_id) return std::unexpected(invalid_data());
    out.grant_id = *grant_id;
  }
  // The root must name a folder, but the path may be empty, as all_of holds for an empty list.
  if (!allowed_root(out.root) ||
      !std::ranges::all_of(out.path, [](const auto& c) { return allowed_name(c); })) {
    return std::unexpected(invalid_data());
  }
  return out;
}

// Finds which letter case the built-in folder has, because paths are later compared exactly.
Components builtin_path(const std::optional<std::filesystem::path>& home, const Permissions* record) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  // A selection without a grant id has to equal the fallback in effective(). Returning its own
  // spelling keeps that comparison true when this path serves as the fallback.
  if (record && record->selection && !record->selection->grant_id) {
    const auto& root = record->selection->root;
    if (root == Components{"Virelant", "downloads"} || root == Components{"Virelant", "Downloads"})
      return root;
  }
  const Components lower{"Virelant", "downloads"};
  const Components upper{"Virelant", "Downloads"};
  if (!home) return lower;
  std::error_code ec;
  std::filesystem::directory_iterator it(*home / "Virelant", ec);
  // With no Virelant folder yet, the lower-case name is used. If the folder exists but can't be
  // listed, the answer is the upper-case one.
  if (ec) return ec == std::errc::no_such_file_or_directory ? lower : upper;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Compares the name as the directory lists it. An existence test would succeed for both
    // spellings on a file system that ignores case.
    if (it->path().filename() == "Downloads") return upper;
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error shows up only here.
  if (ec) return upper;
  return lower;
}

// Turns an absolute folder into components below home, by text alone and without touching the
// disk. For home "/home/u", the folder "/home/u/Music/in" gives "Music" and "in".
std::optional<Components> relative_root(std::string_view home, std::string_view folder) {
  const std::filesystem::path home_path(home);
  const std::filesystem::path folder_path(folder);
  if (!home_path.is_absolute()) return std::nullopt;
  auto h = home_path.begin();
  auto f = folder_path.begin();
  for (; h != home_path.end(); ++h) {
    if (h->empty()) continue;  // a trailing separator
    // Comparing whole components keeps "/home/user2" from counting as inside "/home/u", which a
    // plain prefix test would allow.
    if (f == folder_path.end() || *f != *h) return std::nullopt;
    ++f;
  }
  Components out;
  for (; f != folder_path.end(); ++f) {
    if (f->empty()) continue;
    const std::string text = f->string();
    // These names end up in JSON, which can't hold text that isn't UTF-8.
    if (!base::is_valid_utf8(text)) return std::nullopt;
    out.push_back(text);
  }
  // Also refuses the home folder itself, which leaves no components, and any ".." left in the
  // path, since nothing is resolved here.
  if (!allowed_root(out)) return std::nullopt;
  return out;
}

// Both files sit beside the source: "downloads.json" gets "downloads-permissions.json". The lock
// is a separate file because write() replaces the record, and a lock on a replaced file would no
// longer cover the new one.
PermissionStore PermissionStore::for_source(const std::filesystem::path& source) {
  PermissionStore store;
  store.source_ = source;
  // The stem as text: bytes that are not UTF-8 become U+FFFD.
  const std::string stem = base::utf8_lossy(source.stem().string());
  store.permissions_ = source.parent_path() / (stem + "-permissions.json");
  store.lock_ = store::with_extension(source, "lock");
  return store;
}

// Tries once and reports operation_would_block if another holder is in the way, so waiting or
// retrying is up to the caller. The returned StoreLock owns the descriptor, and the lock lasts as
// long as that stays open.
std::expected<StoreLock, std::error_code> PermissionStore::lock(LockKind kind) const {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  const auto parent = lock_.parent_path();
  // A bare file name has no parent, so there is no folder to create or check.
  if (parent.empty()) return std::unexpected(invalid_input());
  if (auto made = store::create_private_folder(parent); !made) return std::unexpected(made.error());
  const int raw =
      ::open(lock_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (raw < 0) return std::unexpected(last_error());
  // Ownership passes to the holder before the checks, so each early return below closes the
  // descriptor.
  StoreLock held{base::UniqueFd(raw)};
  struct stat st {};
  if (::fstat(raw, &st) != 0) return std::unexpected(last_error());
  // A newly created file has mode 0600 and passes. The check matters for one that was already
  // there with wider access or a second link.
  if (!store_file_ok(st)) return std::unexpected(denied());
  const int op = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(raw, op) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    return std::unexpected(last_error());
  }
  return held;
}

// A missing record is not an error and leaves a default Permissions.
std::expected<Permissions, std::error_code> PermissionStore::read() const {
  auto text = read_store_file(permissions_);
  if (!text) return std::unexpected(text.error());
  Permissions record;
  if (*text) {
    auto parsed = parse_permissions(**text);
    if (!parsed) return std::unexpected(parsed.error());
    record = std::move(*parsed);
  }
  // The older file is opened only while no override is active. Until then, a malformed older file
  // fails the whole read; afterwards its content has no effect.
  if (!record.active) {
    auto older = read_store_file(source_);
    if (!older) return std::unexpected(older.error());
    if (*older) {
      auto selection = parse_selection(**older);
      if (!selection) return std::unexpected(selection.error());
      record.selection = std::move(*selection);
    }
  }
  return record;
}

std::expected<void, std::error_code> PermissionStore::write(const Permissions& record) const {
  if (permissions_.parent_path().empty()) return std::unexpected(invalid_input());
  const std::string bytes = serialize(record);
  // The same limit as in read_store_file, so a record that is too big is refused now instead of
  // being written and then unreadable.
  if (bytes.size() > kMaxFileBytes) return std::unexpected(invalid_input());
  store::AtomicOptions opts;
  // read_store_file refuses a file with group or other access, so a wider mode would lock the
  // store out of its own record.
  opts.mode = 0600;
  // A fresh identifier in the temporary name keeps two writers from using the same file. Just the
  // file name is passed on, without its folder.
  opts.temp_name = store::with_extension(permissions_, base::uuid_v7() + ".tmp").filename().string();
  return store::atomic_replace(permissions_, bytes, opts);
}

}  // namespace virelant::download_permissions
