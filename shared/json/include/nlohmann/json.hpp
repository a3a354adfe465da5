// nlohmann::json as the project includes it: the library's header, then
// extern declarations of its heavy templates, which json_instances.cpp
// compiles once. Otherwise every file that parses or dumps JSON compiles
// them again.
#pragma once

#include_next <nlohmann/json.hpp>

namespace nlohmann::detail::virelant {
// What the project parses from: strings, string views and pointers.
using string_input = iterator_input_adapter<std::string::const_iterator>;
using pointer_input = iterator_input_adapter<const char*>;
}  // namespace nlohmann::detail::virelant

// `prefix` is `extern` for the declarations and empty for the definitions;
// `Map` is std::map for nlohmann::json, nlohmann::ordered_map for ordered_json.
#define VIRELANT_JSON_TEMPLATES(prefix, Map)                                                       \
  prefix template class nlohmann::basic_json<Map>;                                                 \
  prefix template class nlohmann::detail::serializer<nlohmann::basic_json<Map>>;                   \
  prefix template class nlohmann::detail::json_sax_dom_parser<nlohmann::basic_json<Map>>;          \
  prefix template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::basic_json<Map>>; \
  prefix template class nlohmann::detail::lexer<nlohmann::basic_json<Map>,                         \
                                                nlohmann::detail::virelant::string_input>;         \
  prefix template class nlohmann::detail::lexer<nlohmann::basic_json<Map>,                         \
                                                nlohmann::detail::virelant::pointer_input>;        \
  prefix template class nlohmann::detail::parser<nlohmann::basic_json<Map>,                        \
                                                 nlohmann::detail::virelant::string_input>;        \
  prefix template class nlohmann::detail::parser<nlohmann::basic_json<Map>,                        \
                                                 nlohmann::detail::virelant::pointer_input>;

VIRELANT_JSON_TEMPLATES(extern, std::map)
VIRELANT_JSON_TEMPLATES(extern, nlohmann::ordered_map)
