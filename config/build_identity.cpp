/*
 * Turns the product record linked into the binary into version answers. parse_record reports bad
 * input through the error string, while compiled parses kRecord once, keeps the result for later
 * calls and aborts on an error. protocol_version and desktop_version read that kept result;
 * record_text and short_revision use the linked strings directly.
 */
#include "config/build_identity.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace virelant::build_identity {
namespace detail {
extern const char* const kRecord;
extern const char* const kSourceRevision;
}  // namespace detail

std::string_view record_text() { return detail::kRecord; }

ParsedRecord parse_record(std::string_view text) {
  ParsedRecord out;
  // With exceptions off, a syntax error comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    out.error = "canonical product metadata must be valid JSON";
    return out;
  }
  // Up to 2^53 - 1 a double holds each integer exactly.
  constexpr std::uint64_t kMaxSafe = (std::uint64_t{1} << 53) - 1;
  auto it = j.find("protocolVersion");
  bool ok = false;
  if (j.is_object() && it != j.end()) {
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      ok = v >= 1 && v <= kMaxSafe;
      if (ok) out.protocol_version = v;
    } else if (it->is_number_float()) {
      double d = it->get<double>();
      // The range is tested first because casting an out-of-range double is undefined. 2.0 passes;
      // 1.5 truncates to 1 and fails.
      ok = d >= 1 && d <= static_cast<double>(kMaxSafe) &&
           d == static_cast<double>(static_cast<std::uint64_t>(d));
      if (ok) out.protocol_version = static_cast<std::uint64_t>(d);
    }
  }
  if (!ok) {
    out.error = "protocolVersion must be a positive safe integer";
    return out;
  }
  // A missing or non-string desktopVersion leaves the field empty without an error.
  if (auto dv = j.find("desktopVersion"); dv != j.end() && dv->is_string()) {
    out.desktop_version = dv->get<std::string>();
  }
  return out;
}

namespace {
const ParsedRecord& compiled() {
  static const ParsedRecord parsed = [] {
    ParsedRecord p = parse_record(detail::kRecord);
    if (!p.error.empty()) {
      std::fprintf(stderr, "%s\n", p.error.c_str());
      std::abort();
    }
    return p;
  }();
  return parsed;
}
}  // namespace

std::uint64_t protocol_version() { return compiled().protocol_version; }
std::string desktop_version() { return compiled().desktop_version; }

std::string short_revision() {
  std::string rev = detail::kSourceRevision;
  // substr clamps, so a shorter revision is returned whole.
  return rev.substr(0, 7);
}

}  // namespace virelant::build_identity
