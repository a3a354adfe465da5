/*
 * Gathers the setting declarations into two lists and writes the text of the settings document
 * from one of them. all_settings() holds a description of each declaration, and
 * settings_markdown() goes through that list twice by way of table(), once for the environment and
 * once for the settings file. Both lists live in static storage, so the spans handed out stay
 * valid after the call. The order of the entries is the order of the rows, so moving one changes
 * the text that the document test compares.
 */
#include "shared/base/settings.hpp"

#include <vector>

namespace virelant::base {
namespace {

// The bits are tested in a fixed order, so kBroker | kDesktop gives "desktop, broker" however the
// mask was put together, and a mask of 0 gives an empty cell.
std::string programs(unsigned mask) {
  std::string out;
  const auto add = [&](unsigned bit, std::string_view name) {
    if ((mask & bit) == 0) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(program::kAgent, "agent");
  add(program::kDesktop, "desktop");
  add(program::kBroker, "broker");
  return out;
}

// A table cell: no line breaks, and "|" does not end the cell.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else {
      // A line break inside the text would end the table row, so it becomes a space.
      out += c == '\n' ? ' ' : c;
    }
  }
  return out;
}

void table(std::string& out, SettingSource source) {
  out += "| name | meaning | accepted | default | read by | set for the agent by |\n";
  out += "|---|---|---|---|---|---|\n";
  for (const auto& d : all_settings()) {
    const Setting& s = *d.info;
    if (s.source != source) continue;
    std::string meaning(s.meaning);
    if (s.test_only) meaning += " Test builds only.";
    std::string set_by = programs(s.set_for_agent_by);
    // A launch-only setting that the desktop passes reads "desktop only". The word is appended to
    // the program list, so the mask must not be 0 here; the settings test checks that.
    if (s.launch_only) set_by += " only";
    out += "| `" + std::string(s.name) + "` | " + cell(meaning) + " | " + cell(d.accepted) + " | " +
           cell(d.fallback) + " | " + programs(s.read_by) + " | " + set_by + " |\n";
  }
}

}  // namespace

std::span<const SettingDescription> all_settings() {
  using namespace setting;
  // Built once, on the first call, and C++ makes that initialization thread-safe. A new
  // declaration has to be added here by hand to reach the document.
  static const std::vector<SettingDescription> all = {
      describe(access_mode),
      describe(allow_tailscale),
      describe(allow_lan),
      describe(bind_host),
      describe(port),
      describe(trusted_proxy_ips),
      describe(allowed_origins),
      describe(http_header_timeout_ms),
      describe(direct_access_enabled),
      describe(probe_enabled),
      describe(direct_access_config_enabled),
      describe(desktop_direct_access_bridge_enabled),
      describe(direct_access_store),
      describe(direct_access_config_store),
      describe(probe_store),
      describe(validator_store),
      describe(config),
      describe(target_id_file),
      describe(static_dir),
      describe(foreground_parent_pipe),
      describe(broker_pipe),
      describe(background_agent_launch),
      describe(session_idle_ttl_minutes),
      describe(session_ttl_minutes),
      describe(session_absolute_ttl_minutes),
      describe(idle_session_timeout_seconds),
      describe(controller_release_grace_seconds),
      describe(control_request_ttl_seconds),
      describe(upload_requires_controller),
      describe(target_fps),
      describe(jpeg_quality),
      describe(remote_perf),
      describe(capture_backend),
      describe(audio_backend),
      describe(feature_internal_audio),
      describe(input_debug),
      describe(rate_limit_mouse_move),
      describe(rate_limit_click),
      describe(rate_limit_scroll),
      describe(rate_limit_keyboard),
      describe(rate_limit_shortcut),
      describe(rate_limit_clipboard),
      describe(clipboard_max_bytes),
      describe(clipboard_poll_ms),
      describe(privacy_overlay_host),
      describe(reboot_reconnect_enabled),
      describe(reboot_reconnect_store),
      describe(upload_max_file_size_mb),
      describe(upload_max_files),
      describe(upload_dir),
      describe(download_dir),
      describe(log_file),
      describe(log_dir),
      describe(log),
      describe(account_origin),
      describe(file_access_mode),
      describe(file_audio_backend),
      describe(file_background_persistence_enabled),
  };
  return all;
}

std::span<const NumberSetting* const> number_settings() {
  using namespace setting;
  // Pointers keep each whole declaration, with its range and unit, within reach of the caller. The
  // test matches their info addresses against those in all_settings().
  static constexpr const NumberSetting* all[] = {
      &port,
      &http_header_timeout_ms,
      &session_idle_ttl_minutes,
      &session_ttl_minutes,
      &session_absolute_ttl_minutes,
      &idle_session_timeout_seconds,
      &controller_release_grace_seconds,
      &control_request_ttl_seconds,
      &target_fps,
      &jpeg_quality,
      &rate_limit_mouse_move,
      &rate_limit_click,
      &rate_limit_scroll,
      &rate_limit_keyboard,
      &rate_limit_shortcut,
      &rate_limit_clipboard,
      &clipboard_max_bytes,
      &clipboard_poll_ms,
      &upload_max_file_size_mb,
      &upload_max_files,
  };
  return all;
}

std::string settings_markdown() {
  std::string out;
  out += std::string(kSettingsDocBegin) + "\n\n";
  out += "### Environment\n\n";
  table(out, SettingSource::Environment);
  out += "\n### Settings file\n\n";
  table(out, SettingSource::SettingsFile);
  // The newline after the end marker is part of the text: the document test compares one character
  // past that marker.
  out += "\n" + std::string(kSettingsDocEnd) + "\n";
  return out;
}

}  // namespace virelant::base
