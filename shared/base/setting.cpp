/*
 * Turns raw environment text into flags, numbers, words, text and paths under the rules of each
 * declaration, and reports the values it cannot use. Apart from read_raw, a reader looks the name
 * up, returns at once when it is unset, then checks the value; a refused value goes through
 * warn_unusable. The warnings share one mutex-guarded state: repeats are dropped, and messages
 * wait there until a sink is set. The describe functions put the same declarations into words, and
 * some of those words come back in the warnings.
 */
#include "shared/base/setting.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "shared/base/env.hpp"
#include "shared/base/log_text.hpp"

namespace virelant::base {
namespace {

// `mutex` guards the other three. `sink` is empty until one is set, `waiting` keeps messages in
// the order they came, and `given` holds the name and value pairs already warned about.
struct Warnings {
  std::mutex mutex;
  SettingWarningSink sink;
  std::vector<std::string> waiting;
  std::set<std::pair<std::string, std::string>> given;
};

Warnings& warnings() {
  static auto* w = new Warnings();  // outlives every static reader
  return *w;
}

// The value as it may appear in a line of the log: cut, then escaped as
// every line's text is.
std::string quoted(std::string_view text) {
  return "\"" + escape_line_text(bound_text(text), {.quotes = true}) + "\"";
}

// Returns a view into `v`, so the text behind it must outlive the result. For " no " the first and
// last kept positions are 1 and 2, giving substr(1, 2); blank text gives an empty view.
std::string_view trim_ascii(std::string_view v) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(kSpace) - first + 1);
}

bool contains(std::span<const std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Quotes the words and puts `last_joint` before the last one: auto, sck and legacy with " or "
// give "auto", "sck" or "legacy". One word gets no joint, and no words give an empty string.
std::string joined(std::span<const std::string_view> words, std::string_view last_joint) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? last_joint : std::string_view(", ");
    out += "\"";
    out += words[i];
    out += "\"";
  }
  return out;
}

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::None:
    case Unit::Quality:
      return "";
    case Unit::Bytes:
      return "bytes";
    case Unit::Megabytes:
      return "MB";
    case Unit::Milliseconds:
      return "ms";
    case Unit::Seconds:
      return "seconds";
    case Unit::Minutes:
      return "minutes";
    case Unit::PerSecond:
      return "per second";
  }
  return "";
}

std::string with_unit(std::uint64_t value, Unit unit) {
  const auto name = unit_name(unit);
  return name.empty() ? std::to_string(value) : std::to_string(value) + " " + std::string(name);
}

std::string switch_word(bool on) { return on ? "on" : "off"; }

// The number within its declaration's rules; nullopt when it gives the fallback.
std::optional<std::uint64_t> usable_number(const NumberSetting& s, const std::string& raw,
                                           std::string_view instead) {
  const auto parsed = parse_u64_strict(raw);
  if (!parsed) {
    warn_unusable(s.info, raw, "is not a whole number", instead);
    return std::nullopt;
  }
  // Zero is settled before the range: with a minimum of 1 and Clamp it would otherwise be held to
  // 1 instead of giving the fallback.
  if (*parsed == 0 && s.zero_means_fallback) {
    warn_unusable(s.info, raw, "is not accepted", instead);
    return std::nullopt;
  }
  if (*parsed >= s.min && *parsed <= s.max) return parsed;
  const std::string range = "is outside " + std::to_string(s.min) + " to " + std::to_string(s.max);
  if (s.out_of_range == OutOfRange::Fallback) {
    warn_unusable(s.info, raw, range, instead);
    return std::nullopt;
  }
  // Here the value used is the nearest bound and not the fallback: 31 with a range of 1 to 30
  // gives 30, and the warning names 30.
  const auto held = std::clamp(*parsed, s.min, s.max);
  warn_unusable(s.info, raw, range, with_unit(held, s.unit));
  return held;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void warn_unusable(const Setting& setting, std::string_view value, std::string_view problem,
                   std::string_view instead) {
  std::string message(setting.name);
  if (!setting.secret) message += "=" + quoted(value);
  message += " ";
  message += problem;
  message += "; using ";
  message += instead;
  SettingWarningSink sink;
  {
    auto& w = warnings();
    std::lock_guard lock(w.mutex);
    // A secret is recorded under its name alone, so it is warned about once whatever its value,
    // and the value is not kept in `given`.
    const std::string key = setting.secret ? std::string() : std::string(value);
    if (!w.given.emplace(std::string(setting.name), key).second) return;
    if (!w.sink) {
      w.waiting.push_back(std::move(message));
      return;
    }
    sink = w.sink;
  }
  // Called on a copy after the lock is released: a sink that itself reads a setting may come back
  // here, and one thread cannot take a std::mutex twice.
  sink(message);
}

SettingWarningSink set_setting_warning_sink(SettingWarningSink sink) {
  std::vector<std::string> waiting;
  SettingWarningSink previous;
  {
    auto& w = warnings();
    std::lock_guard lock(w.mutex);
    previous = std::exchange(w.sink, sink);
    // An empty sink leaves the waiting messages in place for the next one. Otherwise they are
    // taken out under the lock, so they are handed over once, and delivered after it is released.
    if (sink) waiting = std::exchange(w.waiting, {});
  }
  for (const auto& message : waiting) sink(message);
  return previous;
}

void forget_setting_warnings() {
  auto& w = warnings();
  std::lock_guard lock(w.mutex);
  w.given.clear();
}

bool read(const FlagSetting& s, const EnvLookup& env) {
  // The copy adds the terminating zero that a string_view need not have; the temporary lives until
  // the call has returned.
  const auto raw = env(std::string(s.info.name).c_str());
  if (!raw) return s.fallback;
  const std::string_view value = s.trimmed ? trim_ascii(*raw) : std::string_view(*raw);
  if (contains(s.on, value)) return true;
  if (contains(s.off, value)) return false;
  std::vector<std::string_view> words(s.on.begin(), s.on.end());
  words.insert(words.end(), s.off.begin(), s.off.end());
  warn_unusable(s.info, *raw, "is not " + joined(words, " or "), switch_word(s.fallback));
  return s.fallback;
}

std::uint64_t read(const NumberSetting& s, const EnvLookup& env) {
  const auto raw = env(std::string(s.info.name).c_str());
  if (!raw) return s.fallback;
  return usable_number(s, *raw, with_unit(s.fallback, s.unit)).value_or(s.fallback);
}

// Unlike read, an unset or refused number gives nullopt, so the caller can turn to another
// setting; a number held to the range is still returned.
std::optional<std::uint64_t> read_optional(const NumberSetting& s, const EnvLookup& env) {
  const auto raw = env(std::string(s.info.name).c_str());
  if (!raw) return std::nullopt;
  return usable_number(s, *raw, describe(s).fallback);
}

std::string read(const ChoiceSetting& s, const EnvLookup& env) {
  const auto raw = env(std::string(s.info.name).c_str());
  if (!raw) return std::string(s.fallback);
  std::string value(s.folded ? trim_ascii(*raw) : std::string_view(*raw));
  // Only A to Z are lowered, whatever the locale. The choices are compared as declared, so a
  // folding setting needs them in lower case to match.
  if (s.folded)
    std::ranges::transform(value, value.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  if (contains(s.choices, value)) return value;
  warn_unusable(s.info, *raw, "is not " + joined(s.choices, " or "), "\"" + std::string(s.fallback) + "\"");
  return std::string(s.fallback);
}

std::optional<std::string> read(const TextSetting& s, const EnvLookup& env) {
  auto raw = env(std::string(s.info.name).c_str());
  if (!raw) return std::nullopt;
  if (s.empty_is_unset && raw->empty()) return std::nullopt;
  if (!s.raw && !is_valid_utf8(*raw)) {
    warn_unusable(s.info, *raw, "is not valid UTF-8 text", describe(s).fallback);
    return std::nullopt;
  }
  return raw;
}

std::optional<std::filesystem::path> read_path(const TextSetting& s, const EnvLookup& env) {
  if (auto text = read(s, env)) return std::filesystem::path(*text);
  return std::nullopt;
}

std::optional<std::string> read_raw(const Setting& s, const EnvLookup& env) {
  return env(std::string(s.name).c_str());
}

// The result points to `s.info`, so the declaration must outlive it. An accepted_note replaces the
// whole built text here, whereas for numbers and choices it is added at the end.
SettingDescription describe(const FlagSetting& s) {
  std::string accepted = "on: " + joined(s.on, " or ");
  if (!s.off.empty()) accepted += "; off: " + joined(s.off, " or ");
  if (s.trimmed) accepted += " (white space around it ignored)";
  return {&s.info, s.info.accepted_note.empty() ? accepted : std::string(s.info.accepted_note),
          s.info.default_note.empty() ? switch_word(s.fallback) : std::string(s.info.default_note)};
}

SettingDescription describe(const NumberSetting& s) {
  std::string accepted = "whole number";
  if (s.unit == Unit::PerSecond) {
    accepted += " per second";
  } else if (!unit_name(s.unit).empty()) {
    accepted += " of " + std::string(unit_name(s.unit));
  }
  // A bound is put into words only when it limits something: 0 and UINT64_MAX count as no bound. A
  // range of 1 to 30 with Clamp and no unit gives "whole number from 1 to 30; a value outside is
  // held to the range".
  const bool low = s.min > 0;
  const bool high = s.max < UINT64_MAX;
  if (low && high) accepted += " from " + std::to_string(s.min) + " to " + std::to_string(s.max);
  if (low && !high) accepted += ", at least " + std::to_string(s.min);
  if (!low && high) accepted += ", at most " + std::to_string(s.max);
  if (low || high) {
    accepted += s.out_of_range == OutOfRange::Clamp ? "; a value outside is held to the range"
                                                    : "; a value outside gives the default";
  }
  if (s.zero_means_fallback) accepted += "; 0 gives the default";
  if (!s.info.accepted_note.empty()) accepted += "; " + std::string(s.info.accepted_note);
  return {&s.info, accepted,
          s.info.default_note.empty() ? with_unit(s.fallback, s.unit) : std::string(s.info.default_note)};
}

SettingDescription describe(const ChoiceSetting& s) {
  std::string accepted = joined(s.choices, " or ");
  if (s.folded) accepted += " (any case, white space around it ignored)";
  if (!s.info.accepted_note.empty()) accepted += "; " + std::string(s.info.accepted_note);
  return {
      &s.info, accepted,
      s.info.default_note.empty() ? "\"" + std::string(s.fallback) + "\"" : std::string(s.info.default_note)};
}

SettingDescription describe(const TextSetting& s) {
  std::string accepted(s.info.accepted_note.empty() ? "text" : s.info.accepted_note);
  if (s.empty_is_unset) accepted += "; empty counts as unset";
  if (!s.raw && s.info.source == SettingSource::Environment)
    accepted += "; a value that is not valid UTF-8 counts as unset, with a warning";
  return {&s.info, accepted, s.info.default_note.empty() ? "unset" : std::string(s.info.default_note)};
}

}  // namespace virelant::base
