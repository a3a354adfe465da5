/*
 * Converts HTTP methods to and from their tokens, stores header fields in arrival order and offers
 * small parsers for header values. Lookups in the header map are linear scans that compare names
 * through iequals, so the spelling a field arrived with is kept and still matches in another case.
 * The views handed out by get and get_all point into the stored strings, so they must not be used
 * after the map is changed or destroyed.
 */
#include "server/http/headers.hpp"

#include <algorithm>
#include <array>

namespace virelant::http {
namespace {

// Folds A-Z alone and ignores the locale, so bytes outside ASCII must match exactly.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Method::Other has no row: it is what an unlisted token maps to, and looking up its name falls
// through to an empty view.
constexpr std::array<std::pair<Method, std::string_view>, 9> kMethods{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
    {Method::Patch, "PATCH"},
    {Method::Connect, "CONNECT"},
    {Method::Trace, "TRACE"},
}};

}  // namespace

std::string_view method_name(Method method) {
  for (const auto& [m, name] : kMethods) {
    if (m == method) return name;
  }
  return {};
}

Method method_from_name(std::string_view token) {
  for (const auto& [m, name] : kMethods) {
    if (name == token) return m;
  }
  return Method::Other;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  // With no match the field goes at the end, under the spelling given here; otherwise the stored
  // spelling stays. Setting "a" to 9 on A:1, B:2, a:3 leaves A:9, B:2.
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Keep the first position, drop any later duplicates.
  auto rest =
      std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // DEL (0x7F), bytes from 0x80 up and control bytes such as CR and LF fail; an empty value
    // passes.
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    // Without a comma the count is npos, so the piece is the whole remainder. For "keep-alive,
    // Upgrade" the pieces are "keep-alive" and "Upgrade", the blank after the comma being trimmed.
    const auto piece = trim_ows(value.substr(0, comma));
    if (iequals(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace virelant::http
