#pragma once
// A line that a remote peer can cause once per request or per /ws message
// (a refusal, an error, the line of a successful operation) goes through the
// process's coalescer, so that a flood of it is bounded with its count told.
// `key` names the line in its own fixed words (a route and a reason), never
// text the peer chose (a type, a name, a path): varying that text must not
// get around the bound.
#include <initializer_list>
#include <string_view>

#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::http {

inline void client_line(logging::Level level, std::string_view key, std::string_view message,
                        std::initializer_list<logging::Field> fields = {}) {
  logging::refusal_warnings().log(level, logging::kDefaultTarget, key, message, fields);
}

// A line whose whole text is fixed: it is its own key.
inline void fixed_client_line(logging::Level level, std::string_view message,
                              std::initializer_list<logging::Field> fields = {}) {
  client_line(level, message, message, fields);
}

}  // namespace virelant::http
