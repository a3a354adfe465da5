#pragma once
// The desktop's view of the settings file: where it lives, reading it with
// the shared reader, and writing it (the desktop is its only writer).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/settings/settings_file.hpp"

namespace virelant::settings {

struct DesktopConfig {
  std::optional<std::string> access_mode;
  std::optional<std::string> audio_backend;
  bool background_persistence_enabled = false;

  bool operator==(const DesktopConfig&) const = default;

  // The per-user folder from HOME; never fails, creates nothing.
  static std::filesystem::path config_dir();
  static std::filesystem::path config_path() { return config_dir() / kSettingsFileName; }

  // The record in config_dir(); the defaults on any failure.
  static DesktopConfig load();
  static DesktopConfig load_from(const std::filesystem::path& folder);

  // Replaces config.json in config_dir() atomically with mode 0600, making
  // the folder (0700) when missing. The error is the system's description of
  // the failing step.
  std::expected<void, std::string> save() const;
  std::expected<void, std::string> save_to(const std::filesystem::path& folder) const;

  // The three keys in their fixed order, `null` for an absent text.
  nlohmann::ordered_json to_json() const;
  // The on-disk form: two-space indent, UTF-8 unescaped, no final newline.
  std::string file_text() const;

  static DesktopConfig from(const Settings& s) {
    return {s.access_mode, s.audio_backend, s.background_persistence_enabled};
  }
};

}  // namespace virelant::settings
