#pragma once
// Plain environment readers. Settings are declared in shared/base/settings.hpp
// and read through shared/base/setting.hpp, which warns about unusable values;
// these fall back silently.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virelant::base {

// The search path of the programs we start with an environment of our own.
inline constexpr std::string_view kSystemPath =
    "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";

// The whole environment of a helper program (lsof, tailscale, kill, ...):
// our HOME when it is set, kSystemPath and the C locale, so that nothing
// else of ours (LD_PRELOAD, a locale that changes what it prints) reaches it.
std::vector<std::string> helper_environment();

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Optional single leading "+", then one or more digits 0-9, nothing else,
// and the value fits in 64 bits.
std::optional<std::uint64_t> parse_u64_strict(std::string_view text);

// True when the variable exists, whatever its value.
bool env_is_set(const char* name);

// The value when the variable is set and is valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace virelant::base
