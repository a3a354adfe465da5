/*
 * Holds the settings as compile-time constants that carry both the rules for a read (fallback,
 * range, unit, accepted words) and the wording for the document. A program passes a declaration to
 * a reader such as read(), read_optional() or read_duration(), while the same object feeds the
 * lists and the Markdown text, so a changed limit reaches both. The constants are inline, which
 * gives each one a single address across a program; the lists and their test identify a setting by
 * that address. Fields left out take the defaults of their type, and those written must follow the
 * order of the type's members, as designated initializers require.
 */
#pragma once
// Every setting the programs read from the environment or the settings file,
// each declared once: read through these declarations (shared/base/setting.hpp)
// and listed by all_settings(), from which docs/settings.md is written.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared/base/setting.hpp"

namespace virelant::base {
namespace setting {

using program::kAgent;
using program::kBroker;
using program::kDesktop;
// Both programs in one mask, printed as "desktop, broker" in the document. Settings that only one
// of them passes to the agent name that program alone.
inline constexpr unsigned kLaunchers = program::kDesktop | program::kBroker;

// The longest duration a setting may ask for: ten years outlasts any run of
// the programs and stays far inside what the steady clock's nanoseconds count
// (about 292 years), so no deadline computed from it can overflow.
inline constexpr std::uint64_t kLongestSeconds = 10ULL * 365 * 24 * 60 * 60;
// The same ten years in minutes: 315,360,000 s / 60 = 5,256,000 with no remainder, so settings in
// minutes and in seconds share one ceiling.
inline constexpr std::uint64_t kLongestMinutes = kLongestSeconds / 60;

// ---- listening and access ----

inline constexpr std::string_view kAccessModes[] = {"local", "tailscale", "same-network", "lan"};
// The fallback and the default note say different things on purpose: "local" is the value the
// declaration itself yields, while the note lists the other sources tried when the variable is
// unset. A mode added to kAccessModes also needs handling where the mode is used.
inline constexpr ChoiceSetting access_mode{
    .info = {.name = "VIRELANT_ACCESS_MODE",
             .meaning = "Fixes the access mode; \"lan\" is a second name of \"same-network\".",
             .set_for_agent_by = kLaunchers,
             .accepted_note = "white space around it ignored; any other value is a configuration error (exit "
                              "status 78)",
             .default_note =
                 "unset: the settings file's access_mode, the hints below, or the terminal picker"},
    .choices = kAccessModes,
    .fallback = "local"};
// Passed on by the desktop alone, unlike access_mode, which both launchers set. Because the hint
// counts only while access_mode is unset, setting both leaves this one without effect.
inline constexpr FlagSetting allow_tailscale{
    .info = {.name = "VIRELANT_ALLOW_TAILSCALE",
             .meaning = "Access-mode hint: allow Tailscale. Read only while VIRELANT_ACCESS_MODE is unset.",
             .set_for_agent_by = program::kDesktop}};
inline constexpr FlagSetting allow_lan{
    .info = {
        .name = "VIRELANT_ALLOW_LAN",
        .meaning = "Access-mode hint: allow Same Network. Read only while VIRELANT_ACCESS_MODE is unset.",
        .set_for_agent_by = program::kDesktop}};
// Every entry names the loopback interface, which is what keeps this setting from opening the
// listener to the network. An entry for a reachable interface would undo that.
inline constexpr std::string_view kBindHosts[] = {"127.0.0.1", "localhost", "::1"};
inline constexpr ChoiceSetting bind_host{
    .info = {.name = "VIRELANT_BIND_HOST",
             .meaning = "Loopback host to listen on when no network address is chosen."},
    .choices = kBindHosts,
    .fallback = "127.0.0.1"};
// A port beyond the range gives the fallback and not the nearest bound: 70000 yields 19826, since
// a listener on 65535 would be a port nobody asked for. The read also leaves one warning.
inline constexpr NumberSetting port{.info = {.name = "VIRELANT_PORT", .meaning = "Main listener's TCP port."},
                                    .fallback = 19826,
                                    .max = 65535,
                                    .out_of_range = OutOfRange::Fallback};
// The declaration hands over plain text; the format in the note is enforced by the code that
// splits the list. A change to that parsing has to be repeated in the note, because the document
// is written from it.
inline constexpr TextSetting trusted_proxy_ips{
    .info = {.name = "VIRELANT_TRUSTED_PROXY_IPS",
             .meaning = "Proxies whose forwarding headers count.",
             .accepted_note = "comma-separated exact IPv4 or IPv6 literals, white space around each ignored; "
                              "empty or only white space: no proxies; an empty entry (such as a trailing "
                              "comma), anything but a literal, or a value that is not valid UTF-8 is a "
                              "configuration error (exit status 78)",
             .default_note = "none"},
    .raw = true};
inline constexpr TextSetting allowed_origins{
    .info = {.name = "VIRELANT_ALLOWED_ORIGINS",
             .meaning = "Extra allowed browser origins, appended as written.",
             .accepted_note = "comma-separated origins",
             .default_note = "none"}};
// Zero is marked as a request for the fallback, so 0 stands for 10,000 ms and is not treated as
// just another number below the 100 ms minimum.
inline constexpr NumberSetting http_header_timeout_ms{
    .info = {.name = "VIRELANT_HTTP_HEADER_TIMEOUT_MS",
             .meaning = "How long a client may take to send a request's header."},
    .fallback = 10'000,
    .min = 100,
    .max = 600'000,
    .unit = Unit::Milliseconds,
    .zero_means_fallback = true};

// ---- Direct Access ----

inline constexpr FlagSetting direct_access_enabled{
    .info = {.name = "VIRELANT_DIRECT_ACCESS_ENABLED",
             .meaning = "Direct Access switch (entrance and proxy ingress).",
             .set_for_agent_by = kLaunchers}};
// A switch of its own beside direct_access_enabled, so either can be turned on without the other.
// Neither states a fallback, so both take the one FlagSetting defines.
inline constexpr FlagSetting probe_enabled{.info = {.name = "VIRELANT_PROBE_ENABLED",
                                                    .meaning = "Endpoint probe switch.",
                                                    .set_for_agent_by = kLaunchers}};
inline constexpr FlagSetting direct_access_config_enabled{
    .info = {.name = "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED",
             .meaning = "Verified direct-access configuration switch.",
             .set_for_agent_by = kLaunchers}};
inline constexpr FlagSetting desktop_direct_access_bridge_enabled{
    .info = {.name = "VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED",
             .meaning = "Desktop file bridge and credential socket switch.",
             .set_for_agent_by = kLaunchers}};
// The default note is wording for the document only, and no fallback path is given here. Code that
// finds the setting unset has to work out the per-user path itself, and the two must be kept in
// agreement; the same goes for the other store files below.
inline constexpr TextSetting direct_access_store{
    .info = {.name = "VIRELANT_DIRECT_ACCESS_STORE",
             .meaning = "Entrance store file.",
             .accepted_note = "path, used as written",
             .default_note = "direct-access.json in the per-user folder"}};
inline constexpr TextSetting direct_access_config_store{
    .info = {.name = "VIRELANT_DIRECT_ACCESS_CONFIG_STORE",
             .meaning = "Verified direct-access configuration store file.",
             .accepted_note = "path, used as written",
             .default_note = "direct-access-config.json in the per-user folder"}};
inline constexpr TextSetting probe_store{.info = {.name = "VIRELANT_PROBE_STORE",
                                                  .meaning = "Endpoint probe store file.",
                                                  .accepted_note = "path, used as written",
                                                  .default_note = "probe.json in the per-user folder"}};
inline constexpr TextSetting validator_store{
    .info = {.name = "VIRELANT_VALIDATOR_STORE",
             .meaning = "Trusted Validator store file.",
             .accepted_note = "path, used as written",
             .default_note = "validator.json in the per-user folder"}};

// ---- files, identity, launch ----

inline constexpr TextSetting config{
    .info = {
        .name = "VIRELANT_CONFIG",
        .meaning =
            "Settings file the agent reads (the desktop and the broker always use the per-user folder's).",
        .accepted_note = "path, used as written",
        .default_note = "config.json in the per-user folder"}};
// An empty value is meant to reach the programs, which treat it differently, so .empty_is_unset is
// left off. Turning it on would make an empty value look like an unset one, and the agent would go
// on with the default file where it now stops.
inline constexpr TextSetting target_id_file{
    .info = {.name = "VIRELANT_TARGET_ID_FILE",
             .meaning = "Target identity file.",
             .read_by = kAgent | program::kDesktop,
             .accepted_note = "path, used as written; an empty value stops the agent with an error that "
                              "names this setting (exit status 1), and the desktop ignores it",
             .default_note = "target-identity.json in the per-user folder"}};
inline constexpr TextSetting static_dir{.info = {.name = "VIRELANT_STATIC_DIR",
                                                 .meaning = "Web client folder.",
                                                 .set_for_agent_by = kLaunchers,
                                                 .accepted_note = "path, used as written",
                                                 .default_note = "the bundle's web folder"}};
// These two lists narrow a flag to the exact words "1" and "0", in place of the words FlagSetting
// accepts by default. The two pipe markers and input_debug use them.
inline constexpr std::string_view kMarkerOn[] = {"1"};
inline constexpr std::string_view kMarkerOff[] = {"0"};
// The meaning of standard input depends on this marker, so it describes how the agent was started
// and is not a preference. The launch_only mark turns the document's last column into "desktop
// only".
inline constexpr FlagSetting foreground_parent_pipe{
    .info = {.name = "VIRELANT_FOREGROUND_PARENT_PIPE",
             .meaning =
                 "Standard input is the desktop's pipe: its end shuts the agent down, with a 12 s backstop.",
             .set_for_agent_by = program::kDesktop,
             .launch_only = true},
    .on = kMarkerOn,
    .off = kMarkerOff};
// The counterpart of foreground_parent_pipe for an agent started by the broker. Standard input can
// belong to one parent only, so a launcher must set its own marker and make sure the other is
// absent from the environment it passes on.
inline constexpr FlagSetting broker_pipe{
    .info = {.name = "VIRELANT_BROKER_PIPE",
             .meaning = "Standard input is the broker's pipe: its end shuts the agent down. Together with "
                        "VIRELANT_FOREGROUND_PARENT_PIPE the agent refuses to start.",
             .set_for_agent_by = program::kBroker,
             .launch_only = true},
    .on = kMarkerOn,
    .off = kMarkerOff};
// Unlike the two pipe markers, this one keeps FlagSetting's default words, because it names no
// lists of its own.
inline constexpr FlagSetting background_agent_launch{
    .info = {.name = "VIRELANT_BACKGROUND_AGENT_LAUNCH",
             .meaning = "Reported by the status API as a Background Startup launch.",
             .set_for_agent_by = program::kBroker,
             .launch_only = true}};

// ---- sessions and presence ----

inline constexpr NumberSetting session_idle_ttl_minutes{
    .info = {.name = "VIRELANT_SESSION_IDLE_TTL_MINUTES",
             .meaning = "Session idle lifetime.",
             .default_note = "VIRELANT_SESSION_TTL_MINUTES"},
    .min = 1,
    .max = kLongestMinutes,
    .unit = Unit::Minutes};
// Second step of a chain. session_idle_ttl_minutes has no fallback, so its reader must be able to
// tell "unset" from a number and then come here. With 30 there and 600 here the idle lifetime is
// 30 minutes; with only 600 here it is 600; with neither it is 1440, one day.
inline constexpr NumberSetting session_ttl_minutes{
    .info = {.name = "VIRELANT_SESSION_TTL_MINUTES",
             .meaning = "Session idle lifetime when VIRELANT_SESSION_IDLE_TTL_MINUTES is unset or unusable."},
    .fallback = 1440,
    .min = 1,
    .max = kLongestMinutes,
    .unit = Unit::Minutes};
// The default is seven days (7 * 1440 = 10080). The raise to the idle lifetime compares two
// settings, so it cannot be expressed in this declaration and falls to the code that reads both:
// an idle lifetime of 20000 minutes makes the absolute one 20000 as well.
inline constexpr NumberSetting session_absolute_ttl_minutes{
    .info = {.name = "VIRELANT_SESSION_ABSOLUTE_TTL_MINUTES",
             .meaning = "Session absolute lifetime; raised to the idle lifetime when smaller."},
    .fallback = 10080,
    .max = kLongestMinutes,
    .unit = Unit::Minutes};
// The ceiling matters for typed-in extremes. 10,000,000,000 s would be 10^19 ns, more than a
// signed 64-bit count holds (about 9.22 * 10^18), so it must be stopped before it becomes a
// deadline.
inline constexpr NumberSetting idle_session_timeout_seconds{
    .info = {.name = "VIRELANT_IDLE_SESSION_TIMEOUT_SECONDS", .meaning = "Idle Viewer timeout."},
    .fallback = 3600,
    .max = kLongestSeconds,
    .unit = Unit::Seconds};
// During this time the reserved control is not free for others, so a larger value lets a
// Controller survive longer connection losses at the price of a longer wait for everyone else.
inline constexpr NumberSetting controller_release_grace_seconds{
    .info = {.name = "VIRELANT_CONTROLLER_RELEASE_GRACE_SECONDS",
             .meaning = "How long control stays reserved for a Controller that lost its connection."},
    .fallback = 10,
    .max = kLongestSeconds,
    .unit = Unit::Seconds};
inline constexpr NumberSetting control_request_ttl_seconds{
    .info = {.name = "VIRELANT_CONTROL_REQUEST_TTL_SECONDS",
             .meaning = "How long a control request stays open."},
    .fallback = 60,
    .max = kLongestSeconds,
    .unit = Unit::Seconds};
// The fallback is the stricter choice: with the variable unset, uploads stay with the Controller.
// Changing it to false would open uploads to other Viewers on each installation that never set the
// variable.
inline constexpr FlagSetting upload_requires_controller{
    .info = {.name = "VIRELANT_UPLOAD_REQUIRES_CONTROLLER", .meaning = "Only the Controller may upload."},
    .fallback = true,
    .trimmed = true};

// ---- screen, audio, input, clipboard ----

inline constexpr NumberSetting target_fps{
    .info = {.name = "VIRELANT_TARGET_FPS", .meaning = "Capture and send rate."},
    .fallback = 10,
    .min = 1,
    .max = 30,
    .unit = Unit::PerSecond};
// The declared range is wider than the range in use. 95 passes the read unchanged and without a
// warning, yet images are sent at 85; 40 is likewise accepted and then raised to 65. The second
// step happens where images are made, so the note has to follow any change there.
inline constexpr NumberSetting jpeg_quality{
    .info = {.name = "VIRELANT_JPEG_QUALITY",
             .meaning =
                 "JPEG quality that each Viewer's image updates start from, until it asks for its own.",
             .accepted_note = "image updates use it held to 65 to 85 (lower while a Viewer's connection "
                              "lags), as they do a Viewer's own choice"},
    .fallback = 85,
    .min = 1,
    .max = 100,
    .unit = Unit::Quality};
inline constexpr FlagSetting remote_perf{
    .info = {.name = "VIRELANT_REMOTE_PERF", .meaning = "Performance recording and reports to Viewers."}};
// Six words for three behaviours: the synonyms stay separate entries here, and the code that
// selects the back end has to map each of them. A word added here alone would be accepted by the
// read without selecting anything new.
inline constexpr std::string_view kCaptureBackends[] = {
    "auto", "sck", "native", "screencapturekit", "legacy", "screencapture"};
// The only choice setting here that asks for .folded; access_mode and bind_host leave it at its
// default.
inline constexpr ChoiceSetting capture_backend{
    .info = {.name = "VIRELANT_CAPTURE_BACKEND",
             .meaning =
                 "Screen capture back end: the native stream (\"sck\", \"native\", \"screencapturekit\"), "
                 "the screenshot program (\"legacy\", \"screencapture\"), or the native one with the "
                 "other as its fallback (\"auto\")."},
    .choices = kCaptureBackends,
    .fallback = "auto",
    .folded = true};
// A text and not a choice, so the declaration itself turns no name away. The lookup order is this
// variable, then file_audio_backend, then the built-in name; the reader walks those steps, as the
// declaration carries no fallback.
inline constexpr TextSetting audio_backend{
    .info = {.name = "VIRELANT_AUDIO_BACKEND",
             .meaning = "System-audio back end name.",
             .default_note = "the settings file's audio_backend, else \"macos-screencapturekit\""}};
// On unless switched off, so the fallback has to be spelled out, as for
// upload_requires_controller.
inline constexpr FlagSetting feature_internal_audio{
    .info = {.name = "VIRELANT_FEATURE_INTERNAL_AUDIO", .meaning = "System audio offered to Viewers."},
    .fallback = true};
inline constexpr FlagSetting input_debug{
    .info = {.name = "VIRELANT_INPUT_DEBUG",
             .meaning = "Click diagnostics: each Viewer click is logged and checked."},
    .on = kMarkerOn,
    .off = kMarkerOff};
// Each kind of input has a limit of its own, so the settings can be tuned apart. The minimum of 1
// keeps a limit from being set to 0, which would admit nothing at all. No maximum is stated, so
// the type's default applies.
inline constexpr NumberSetting rate_limit_mouse_move{
    .info = {.name = "VIRELANT_RATE_LIMIT_MOUSE_MOVE_PER_SECOND",
             .meaning = "Mouse moves admitted per connection."},
    .fallback = 1000,
    .min = 1,
    .unit = Unit::PerSecond};
// 20 per second averages one click every 50 ms, far below the mouse-move limit, since a hand
// produces far fewer clicks than moves.
inline constexpr NumberSetting rate_limit_click{
    .info = {.name = "VIRELANT_RATE_LIMIT_CLICK_PER_SECOND", .meaning = "Clicks admitted per connection."},
    .fallback = 20,
    .min = 1,
    .unit = Unit::PerSecond};
inline constexpr NumberSetting rate_limit_scroll{
    .info = {.name = "VIRELANT_RATE_LIMIT_SCROLL_PER_SECOND",
             .meaning = "Scroll events admitted per connection."},
    .fallback = 100,
    .min = 1,
    .unit = Unit::PerSecond};
inline constexpr NumberSetting rate_limit_keyboard{
    .info = {.name = "VIRELANT_RATE_LIMIT_KEYBOARD_PER_SECOND",
             .meaning = "Key and text events admitted per connection."},
    .fallback = 500,
    .min = 1,
    .unit = Unit::PerSecond};
inline constexpr NumberSetting rate_limit_shortcut{.info = {.name = "VIRELANT_RATE_LIMIT_SHORTCUT_PER_SECOND",
                                                            .meaning = "Shortcuts admitted per connection."},
                                                   .fallback = 60,
                                                   .min = 1,
                                                   .unit = Unit::PerSecond};
inline constexpr NumberSetting rate_limit_clipboard{
    .info = {.name = "VIRELANT_RATE_LIMIT_CLIPBOARD_PER_SECOND",
             .meaning = "Clipboard writes admitted per connection."},
    .fallback = 20,
    .min = 1,
    .unit = Unit::PerSecond};
// 1,048,576 bytes is 1 MiB. Zero is marked to mean that fallback, so it is neither a way to switch
// the clipboard off nor a way to lift the limit.
inline constexpr NumberSetting clipboard_max_bytes{
    .info = {.name = "VIRELANT_CLIPBOARD_MAX_BYTES", .meaning = "Largest clipboard text exchanged."},
    .fallback = 1'048'576,
    .unit = Unit::Bytes,
    .zero_means_fallback = true};
// Both ends of the range guard something: below 50 ms the clipboard would be polled more than 20
// times a second, and above 2000 ms a copied text would take over two seconds to be noticed. The
// default looks a little over three times a second.
inline constexpr NumberSetting clipboard_poll_ms{
    .info = {.name = "VIRELANT_CLIPBOARD_POLL_MS",
             .meaning = "How often the Target's clipboard is looked at."},
    .fallback = 300,
    .min = 50,
    .max = 2000,
    .unit = Unit::Milliseconds};
inline constexpr TextSetting privacy_overlay_host{
    .info = {.name = "VIRELANT_PRIVACY_OVERLAY_HOST",
             .meaning = "Privacy Screen overlay program; it must be an executable only its owner may change.",
             .accepted_note = "path, taken as bytes as written",
             .default_note = "virelant-privacy-overlay-host beside the agent"},
    .raw = true};
// Declared although it changes nothing, because a name that appears in the programs' sources must
// be in the list; the settings test fails otherwise.
inline constexpr FlagSetting reboot_reconnect_enabled{
    .info = {.name = "VIRELANT_REBOOT_RECONNECT_ENABLED",
             .meaning = "Automatic reconnect after a restart. Read but without effect: it stays off."}};
inline constexpr TextSetting reboot_reconnect_store{
    .info = {.name = "VIRELANT_REBOOT_RECONNECT_STORE",
             .meaning = "Reconnect store file (never read or written while reconnect is off).",
             .accepted_note = "path, used as written",
             .default_note = "reboot-reconnect.json in the per-user folder"}};

// ---- files and uploads ----

inline constexpr NumberSetting upload_max_file_size_mb{
    .info = {.name = "VIRELANT_UPLOAD_MAX_FILE_SIZE_MB", .meaning = "Upload size limit per file."},
    .fallback = 50,
    .unit = Unit::Megabytes};
// The maximum is the largest 32-bit number, so a read result fits a 32-bit count. Without it,
// 4,294,967,296 would turn into 0 when narrowed.
inline constexpr NumberSetting upload_max_files{
    .info = {.name = "VIRELANT_UPLOAD_MAX_FILES", .meaning = "Files per upload."},
    .fallback = 5,
    .max = UINT32_MAX};
// An empty variable counts as unset and selects the default folder. Without the mark, an empty
// string would be taken as the path.
inline constexpr TextSetting upload_dir{
    .info = {.name = "VIRELANT_UPLOAD_DIR",
             .meaning = "Quick-upload folder.",
             .accepted_note = "path",
             .default_note = "Downloads/Virelant/downloads in the home folder"},
    .empty_is_unset = true};
// Empty and unusable values part ways here. An empty one counts as unset, so the folder chosen in
// the desktop applies; one that names an unacceptable folder does not fall back to that choice but
// leaves no folder to serve. Both programs read it, so a change of the rule has to be made for
// both.
inline constexpr TextSetting download_dir{
    .info = {.name = "VIRELANT_DOWNLOAD_DIR",
             .meaning = "Download folder that Viewers may use, instead of the one chosen in the desktop.",
             .read_by = kAgent | program::kDesktop,
             .accepted_note =
                 "path below the home folder, taken as bytes as written; a value that names no "
                 "folder the Files rules accept below it (such as one outside it, the home folder itself, "
                 "a component that is not valid UTF-8 or starts with a dot) makes no folder serve "
                 "until the owner grants one, with no warning",
             .default_note = "the folder chosen in the desktop"},
    .raw = true,
    .empty_is_unset = true};

// ---- logging ----

inline constexpr TextSetting log_file{.info = {.name = "VIRELANT_LOG_FILE",
                                               .meaning = "Log file the agent appends to.",
                                               .accepted_note = "path, taken as bytes as written"},
                                      .raw = true,
                                      .empty_is_unset = true};
// As with log_file, an empty value counts as unset, so a launcher or shell that exports the name
// without a value leaves the default folder in force.
inline constexpr TextSetting log_dir{.info = {.name = "VIRELANT_LOG_DIR",
                                              .meaning = "Folder of the agent's daily log files (8 kept).",
                                              .accepted_note = "path, taken as bytes as written",
                                              .default_note = "Library/Logs/Virelant in the home folder"},
                                     .raw = true,
                                     .empty_is_unset = true};
inline constexpr TextSetting log{
    .info = {.name = "VIRELANT_LOG",
             .meaning = "Log filter: which targets log at which level.",
             .accepted_note =
                 "comma-separated \"level\", \"target=level\" or \"target\" (levels error, warn, "
                 "info, debug, trace, off)",
             .default_note = "\"info\""},
    .raw = true};

// ---- the desktop ----

inline constexpr TextSetting account_origin{
    .info = {.name = "VIRELANT_ACCOUNT_ORIGIN",
             .meaning = "Account service origin, instead of the one the build names.",
             .read_by = program::kDesktop,
             .test_only = true,
             .accepted_note = "an https origin (http on a loopback host)",
             .default_note = "the build's origin"},
    .raw = true};

// ---- the settings file (config.json, written by the desktop) ----

inline constexpr TextSetting file_access_mode{
    .info = {.name = "access_mode",
             .meaning =
                 "The access mode the owner chose. The agent uses it only while VIRELANT_ACCESS_MODE is "
                 "unset; the broker refuses to start an agent without \"tailscale\" or \"same-network\".",
             .read_by = kAgent | kLaunchers,
             .source = SettingSource::SettingsFile,
             .accepted_note = "\"tailscale\", \"same-network\" or \"lan\"; other text selects neither",
             .default_note = "null"}};
// Settings-file names carry no VIRELANT_ prefix; the source field sends them to the second table
// and exempts them from the test's prefix check. This one is the middle step of the lookup
// described at audio_backend.
inline constexpr TextSetting file_audio_backend{
    .info = {.name = "audio_backend",
             .meaning = "System-audio back end name while VIRELANT_AUDIO_BACKEND is unset.",
             .read_by = kAgent | kLaunchers,
             .source = SettingSource::SettingsFile,
             .accepted_note = "text or null",
             .default_note = "null"}};
// Only the first name is declared and listed. The second one exists in the reader and in the
// wording here, so it has to be kept up in both places.
inline constexpr FlagSetting file_background_persistence_enabled{
    .info = {.name = "background_persistence_enabled",
             .meaning = "The saved Background Startup preference; \"auto_start\" is a second name of it.",
             .read_by = kAgent | kLaunchers,
             .source = SettingSource::SettingsFile,
             .accepted_note = "true or false",
             .default_note = "false"}};

}  // namespace setting

// Every declaration above, in that order.
std::span<const SettingDescription> all_settings();
// Every number declaration above, in that order.
std::span<const NumberSetting* const> number_settings();

// The lines of docs/settings.md between its two markers.
std::string settings_markdown();
// An HTML comment, so it does not show in the rendered page. The document test looks for this
// exact text, so a change here needs the same change in docs/settings.md.
inline constexpr std::string_view kSettingsDocBegin =
    "<!-- settings list: written from shared/base/settings.hpp -->";
// Must differ from the begin marker, as the test finds each by its first occurrence and compares
// what lies between them, markers included.
inline constexpr std::string_view kSettingsDocEnd = "<!-- end of settings list -->";

}  // namespace virelant::base
