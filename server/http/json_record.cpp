/*
 * Words JSON type errors and checks the shape of a record for JsonFields. The constructor records
 * an error if the value is not an object, and later steps do nothing once an error is set, so the
 * first problem found is the one reported. JsonFields keeps a reference to the JSON value, which
 * must therefore outlive it.
 */
#include "server/http/json_record.hpp"

#include <algorithm>

namespace virelant::http {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      // dump gives the short form, 1.5, where std::to_string would give 1.500000.
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      // dump adds the quotes and escapes the content.
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

JsonFields::JsonFields(const nlohmann::json& object, std::string_view type_name) : object_(object) {
  if (!object_.is_object()) {
    fail("invalid type: " + describe_json_value(object_) + ", expected struct " + std::string(type_name));
  }
}

const nlohmann::json* JsonFields::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  // A key holding null yields a pointer to that null value; nullptr means the key is absent.
  return it == object_.end() ? nullptr : &*it;
}

void JsonFields::deny_unknown(std::initializer_list<std::string_view> known) {
  if (!ok() || !object_.is_object()) return;
  for (const auto& [key, value] : object_.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string expected;
    for (const auto k : known) {
      if (!expected.empty()) expected += ", ";
      expected += '`';
      expected += k;
      expected += '`';
    }
    // With one known key the text reads "expected `code`", with two "expected one of `a`, `b`".
    fail("unknown field `" + key + "`, expected " + (known.size() == 1 ? "" : "one of ") + expected);
    return;
  }
}

}  // namespace virelant::http
