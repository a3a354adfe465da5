/*
 * Turns a log event into one line of text. line_text makes a single piece of text fit for a line,
 * render_fields does that for field names and values, and format_line joins the finished pieces
 * around a timestamp and a padded level. format_line itself escapes and cuts nothing, so what it
 * is given must have been through the other two first.
 */
#include "shared/log/format.hpp"

#include <cstdio>

#include "shared/base/log_text.hpp"

namespace virelant::logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

}  // namespace

bool target_is_within(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  // What follows the prefix decides: "virelant_websocket::frame" leaves "::frame" and matches,
  // "virelant_websockets" leaves "s" and does not.
  const auto rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

bool is_private_target(std::string_view target) {
  return target_is_within(target, kInputSynthesisTarget) || target_is_within(target, kWebSocketTarget);
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before the epoch still gets the right day and a
  // non-negative time of day.
  const auto us = floor<microseconds>(when);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

// The result may point into `storage`, so use it before passing the same string again;
// render_fields appends it at once.
std::string_view line_text(std::string_view text, std::size_t budget, std::string& storage) {
  if (text.size() <= budget && base::is_plain_line_text(text)) return text;
  storage = base::escape_line_text(text, {.budget = budget});
  return storage;
}

std::string render_fields(std::span<const Field> fields) {
  std::string out;
  std::string storage;
  for (const auto& f : fields) {
    out.push_back(' ');
    out += line_text(f.name, kMessageBudget, storage);
    out.push_back('=');
    out += line_text(f.value, kFieldValueBudget, storage);
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::string_view fields, bool colour) {
  const auto name = level_name(level);
  std::string out;
  // The fixed parts take 37 bytes, 27 of them the timestamp, and the colour escapes 25 more.
  out.reserve(48 + target.size() + message.size() + fields.size() + (colour ? 32 : 0));
  if (colour) out += kDim;
  out += format_timestamp(when);
  if (colour) out += kReset;
  out.push_back(' ');
  // "WARN" gets one space. The subtraction is unsigned, so a name longer than five would wrap to a
  // huge count.
  out.append(5 - name.size(), ' ');
  if (colour) out += level_colour(level);
  out += name;
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += kDim;
  out += target;
  out.push_back(':');
  if (colour) out += kReset;
  out.push_back(' ');
  out += message;
  out += fields;
  out.push_back('\n');
  return out;
}

}  // namespace virelant::logging
