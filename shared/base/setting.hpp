#pragma once
// What a setting is and how it is read. Every setting of every program is
// declared once in shared/base/settings.hpp and read only through the readers
// here, so its name, meaning, default and accepted values live in one place
// and docs/settings.md is written from them.
//
// A value that cannot be used gives the setting's fallback (as before) and one
// warning per name and value, naming the setting, the value and what is used
// instead; a secret's value is never shown.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ratio>
#include <span>
#include <string>
#include <string_view>

#include "shared/base/time.hpp"

namespace virelant::base {

// Looks a variable up: nullopt when unset, otherwise the raw bytes (which may
// not be valid UTF-8). Lets the readers run against a fake environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The real process environment.
EnvLookup process_env();

// The programs, as a mask: who reads a setting, who sets it for the agent.
namespace program {
inline constexpr unsigned kAgent = 1;
inline constexpr unsigned kDesktop = 2;
inline constexpr unsigned kBroker = 4;
}  // namespace program

enum class SettingSource { Environment, SettingsFile };

// What every declaration says about itself.
struct Setting {
  std::string_view name;
  std::string_view meaning;
  unsigned read_by = program::kAgent;
  // The programs that set it when they start the agent.
  unsigned set_for_agent_by = 0;
  // Only those programs set it: a launch marker, not a choice for people.
  bool launch_only = false;
  // Read only by test builds.
  bool test_only = false;
  // Its value never appears in a warning.
  bool secret = false;
  SettingSource source = SettingSource::Environment;
  // For people, where the form or the default says too little.
  std::string_view accepted_note = {};
  std::string_view default_note = {};
};

// A switch: a word of `on` switches it on, a word of `off` off; unset gives
// `fallback`, any other value too, with a warning.
inline constexpr std::string_view kOnWords[] = {"1", "yes", "true"};
inline constexpr std::string_view kOffWords[] = {"0", "no", "false"};
struct FlagSetting {
  Setting info;
  bool fallback = false;
  std::span<const std::string_view> on = kOnWords;
  std::span<const std::string_view> off = kOffWords;
  // Surrounding ASCII white space is removed first.
  bool trimmed = false;
};

enum class OutOfRange { Clamp, Fallback };
enum class Unit { None, Bytes, Megabytes, Milliseconds, Seconds, Minutes, PerSecond, Quality };

// A decimal number: an optional "+", then digits, nothing else, fitting in 64
// bits. Unset gives `fallback`; anything else that is not such a number too,
// with a warning; outside min..max it is held to the range or gives
// `fallback`, with a warning.
struct NumberSetting {
  Setting info;
  std::uint64_t fallback = 0;
  std::uint64_t min = 0;
  std::uint64_t max = UINT64_MAX;
  OutOfRange out_of_range = OutOfRange::Clamp;
  Unit unit = Unit::None;
  // 0 stands for the fallback (before the range applies).
  bool zero_means_fallback = false;
};

// One of a fixed list of words; anything else gives `fallback`, with a warning.
struct ChoiceSetting {
  Setting info;
  std::span<const std::string_view> choices;
  std::string_view fallback;
  // Surrounding ASCII white space is removed and letters are lowered first.
  bool folded = false;
};

// Free text or a path, used as written.
struct TextSetting {
  Setting info;
  // Taken as bytes; otherwise a value that is not valid UTF-8 counts as
  // unset, with a warning.
  bool raw = false;
  // An empty value counts as unset.
  bool empty_is_unset = false;
};

bool read(const FlagSetting& setting, const EnvLookup& env = process_env());
std::uint64_t read(const NumberSetting& setting, const EnvLookup& env = process_env());
// The number, or nullopt when unset or unusable (for settings whose fallback
// is another setting).
std::optional<std::uint64_t> read_optional(const NumberSetting& setting,
                                           const EnvLookup& env = process_env());
// The number as a duration, from the unit it is declared in, held to what
// `Duration` can count.
template <class Duration>
Duration read_duration(const NumberSetting& setting, const EnvLookup& env = process_env());
// The matching choice (folded when the setting folds), else the fallback.
std::string read(const ChoiceSetting& setting, const EnvLookup& env = process_env());
std::optional<std::string> read(const TextSetting& setting, const EnvLookup& env = process_env());
std::optional<std::filesystem::path> read_path(const TextSetting& setting,
                                               const EnvLookup& env = process_env());
// The raw value, no rules applied: for settings whose reading is their
// owner's (an error rather than a fallback, a list).
std::optional<std::string> read_raw(const Setting& setting, const EnvLookup& env = process_env());

// Reports a value of `setting` that cannot be used: "NAME=value <problem>;
// using <instead>" (without the value for a secret). Once per name and value.
void warn_unusable(const Setting& setting, std::string_view value, std::string_view problem,
                   std::string_view instead);

// Where the warnings go. shared/log installs its own when the program starts
// (so they reach the program's log); until a sink exists they wait and are
// handed over when one is set. Returns the previous sink.
using SettingWarningSink = std::function<void(std::string_view message)>;
SettingWarningSink set_setting_warning_sink(SettingWarningSink sink);
// Forgets which warnings were given (tests that expect one again).
void forget_setting_warnings();

// A declaration's form and default as people read them in docs/settings.md.
struct SettingDescription {
  const Setting* info;
  std::string accepted;
  std::string fallback;
};
SettingDescription describe(const FlagSetting& setting);
SettingDescription describe(const NumberSetting& setting);
SettingDescription describe(const ChoiceSetting& setting);
SettingDescription describe(const TextSetting& setting);

template <class Duration>
Duration read_duration(const NumberSetting& setting, const EnvLookup& env) {
  const std::uint64_t n = read(setting, env);
  const auto in = [n]<class Period>(Period) {
    return saturating_duration_cast<Duration>(std::chrono::duration<std::uint64_t, Period>(n));
  };
  switch (setting.unit) {
    case Unit::Milliseconds:
      return in(std::milli{});
    case Unit::Seconds:
      return in(std::ratio<1>{});
    case Unit::Minutes:
      return in(std::ratio<60>{});
    default:
      return saturating_duration_cast<Duration>(
          std::chrono::duration<std::uint64_t, typename Duration::period>(n));
  }
}

}  // namespace virelant::base
