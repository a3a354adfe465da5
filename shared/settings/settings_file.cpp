/*
 * Turns the text of config.json into a Settings record and finds the folder that holds it.
 * read_file checks the file type, loads a bounded amount of text and hands it to parse, which
 * accepts or rejects the record as a whole. A rejection becomes a default Settings in read_file,
 * so its callers cannot tell a bad file from a missing one.
 */
#include "shared/settings/settings_file.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "shared/base/env.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/store/atomic_write.hpp"

namespace virelant::settings {
namespace {

// A file of exactly 16 MiB is still read; one byte more makes store::read_file fail, and the
// defaults apply.
constexpr std::size_t kMaxSettingsFileBytes = 16u * 1024 * 1024;
constexpr std::string_view kAccessMode = base::setting::file_access_mode.info.name;
constexpr std::string_view kAudioBackend = base::setting::file_audio_backend.info.name;
constexpr std::string_view kPersistence = base::setting::file_background_persistence_enabled.info.name;
// The flag's second name.
constexpr std::string_view kAutoStart = "auto_start";

}  // namespace

std::optional<Settings> parse(std::string_view text) {
  // Keys not read here may come twice; a field read here may not, counting
  // both names of the flag as one field.
  std::set<std::string, std::less<>> seen;
  base::JsonReadOptions options;
  options.allow_duplicate_keys = true;
  // A returned text rejects the document, nullopt lets the key through. Since auto_start is
  // renamed before the set is consulted, auto_start followed by background_persistence_enabled
  // inserts the same name twice and is refused.
  options.top_level_key = [&seen](std::string_view key) -> std::optional<std::string> {
    if (key == kAutoStart) key = kPersistence;
    if (key != kAccessMode && key != kAudioBackend && key != kPersistence) return std::nullopt;
    if (seen.emplace(key).second) return std::nullopt;
    return "duplicate field `" + std::string(key) + "`";
  };
  const auto parsed = base::parse_json_strict(text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;

  Settings out;
  // False means a wrong type. A missing key and an explicit null both leave the field empty and
  // count as success.
  auto read_text = [&](std::string_view key, std::optional<std::string>& field) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (!read_text(kAccessMode, out.access_mode) || !read_text(kAudioBackend, out.audio_backend)) {
    return std::nullopt;
  }
  // At most one of the two names can be present here, because the key check above refused a
  // document with both, so the loop order does not matter. Unlike the text fields, the flag may
  // not be null.
  for (const std::string_view key : {kPersistence, kAutoStart}) {
    const auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    out.background_persistence_enabled = it->get<bool>();
  }
  return out;
}

Settings read_file(const std::filesystem::path& path) {
  // Only a regular file: a FIFO or device at the path must not hang or flood the reader.
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto text = store::read_file(path, kMaxSettingsFileBytes);
  if (!text) return {};
  return parse(*text).value_or(Settings{});
}

std::filesystem::path settings_folder(const std::optional<std::string>& home) {
  const bool usable = home && base::is_valid_utf8(*home);
  const std::filesystem::path base = usable ? std::filesystem::path(*home) : std::filesystem::path(".");
  return base / "Library" / "Application Support" / "Virelant";
}

std::filesystem::path settings_folder() {
  const char* home = std::getenv("HOME");
  // A null pointer must be caught before the std::string is built from it; an unset HOME thus
  // becomes nullopt and leads to ".".
  return settings_folder(home != nullptr ? std::optional<std::string>(home) : std::nullopt);
}

}  // namespace virelant::settings
