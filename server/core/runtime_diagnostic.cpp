#include "server/core/runtime_diagnostic.hpp"

#include <string>
#include <vector>

namespace virelant {

void runtime_diagnostic(logging::Level level, logging::Words event, logging::Words route,
                        std::span<const logging::Field> fields, const std::source_location& site) {
  std::vector<logging::Field> line;
  line.reserve(fields.size() + 2);
  line.push_back({"event", std::string(event.view())});
  if (!route.view().empty()) line.push_back({"route", std::string(route.view())});
  line.insert(line.end(), fields.begin(), fields.end());
  // A request's way in, before it holds a session: every peer's together.
  logging::client_line(logging::Cause::unpaired(), level, {event, route}, kRuntimeDiagnostic, line, site);
}

}  // namespace virelant
