#include "shared/settings/desktop_config.hpp"

#include <unistd.h>

#include <chrono>

#include "shared/store/atomic_write.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::settings {

std::filesystem::path DesktopConfig::config_dir() { return settings_folder(); }

DesktopConfig DesktopConfig::load() { return load_from(config_dir()); }

DesktopConfig DesktopConfig::load_from(const std::filesystem::path& folder) {
  return from(read_file(folder / kSettingsFileName));
}

nlohmann::ordered_json DesktopConfig::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_mode"] = access_mode ? nlohmann::ordered_json(*access_mode) : nlohmann::ordered_json(nullptr);
  out["audio_backend"] =
      audio_backend ? nlohmann::ordered_json(*audio_backend) : nlohmann::ordered_json(nullptr);
  out["background_persistence_enabled"] = background_persistence_enabled;
  return out;
}

std::string DesktopConfig::file_text() const {
  // dump() escapes only what JSON requires, so UTF-8 text stays as it is;
  // invalid UTF-8 cannot come from the reader, and is replaced rather than thrown.
  return to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> DesktopConfig::save() const { return save_to(config_dir()); }

std::expected<void, std::string> DesktopConfig::save_to(const std::filesystem::path& folder) const {
  // Private whatever the umask: lock files in this folder refuse a folder
  // that group or others may write.
  if (auto made = store::create_private_folder(folder); !made) return std::unexpected(made.error().message());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(std::string("System clock is before the Unix epoch"));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  store::AtomicOptions opts;
  opts.mode = 0600;
  opts.temp_name =
      std::string(kSettingsFileName) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
  if (auto written = store::atomic_replace(folder / kSettingsFileName, file_text(), opts); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

}  // namespace virelant::settings
