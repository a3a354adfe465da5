#pragma once
// The "Direct Access runtime diagnostic" lines. A peer causes them once per
// request or per message, so they go through the coalescer like its other
// lines, each counted under its event and the place that writes it.
#include <source_location>
#include <span>
#include <string_view>

#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant {

inline constexpr std::string_view kRuntimeDiagnostic = "Direct Access runtime diagnostic";

// Writes `event=<event>`, `route=<route>` when given, then `fields`. The
// route is part of the key too, so one route's flood never hides another's.
void runtime_diagnostic(logging::Level level, logging::Words event, logging::Words route,
                        std::span<const logging::Field> fields,
                        const std::source_location& site = std::source_location::current());
inline void runtime_diagnostic(logging::Level level, logging::Words event,
                               const std::source_location& site = std::source_location::current()) {
  runtime_diagnostic(level, event, {}, {}, site);
}

}  // namespace virelant
