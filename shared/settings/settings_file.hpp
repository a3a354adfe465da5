#pragma once
// The settings file config.json: the owner's access mode, audio back end and
// Background Startup preference. The desktop writes it; the desktop, the
// broker and the agent read it with this one reader, so that a file one of
// them rejects is rejected by all.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::settings {

struct Settings {
  std::optional<std::string> access_mode;
  std::optional<std::string> audio_backend;
  bool background_persistence_enabled = false;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "config.json";

// Strict reader of the file's text: one JSON object (only white space after
// it); `access_mode` and `audio_backend` text or null, the flag a boolean
// (also named `auto_start`); other keys are skipped. nullopt for anything
// else: bad JSON, text that is not UTF-8, a wrong type, one of the three
// fields given twice (both names of the flag count as one field).
std::optional<Settings> parse(std::string_view text);

// The record in `path`; the defaults when it is missing, not a regular file,
// unreadable or invalid. Never reports why.
Settings read_file(const std::filesystem::path& path);

// "<home>/Library/Application Support/Virelant"; "." stands in for a home
// that is unset or not valid UTF-8.
std::filesystem::path settings_folder(const std::optional<std::string>& home);
// The same from the process's HOME.
std::filesystem::path settings_folder();

}  // namespace virelant::settings
