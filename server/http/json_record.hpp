#pragma once
// Strict reading of named JSON records for json_body<T>. A record's
// from_json reads its fields through JsonFields, which stops at the first
// problem and words it so that it names the offending key:
//
//   static std::expected<PairRequest, std::string> from_json(const nlohmann::json& j) {
//     http::JsonFields f(j, "PairRequest");
//     auto code = f.required<std::string>("code");
//     if (!f.ok()) return std::unexpected(f.error());
//     return PairRequest{std::move(*code)};
//   }
//
// Keys given twice never reach here: the strict parser refuses them.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace virelant::http {

// How a JSON value is named in errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

class JsonFields {
 public:
  JsonFields(const nlohmann::json& object, std::string_view type_name);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A key that must be present and not null ("missing field `key`").
  template <class T>
  std::optional<T> required(std::string_view key) {
    if (!ok()) return std::nullopt;
    const auto* value = find(key);
    if (value == nullptr) {
      fail("missing field `" + std::string(key) + "`");
      return std::nullopt;
    }
    return convert<T>(key, *value);
  }

  // A key that may be absent or null.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (!ok()) return std::nullopt;
    const auto* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return convert<T>(key, *value);
  }

  // Refuses any key not in `known` ("unknown field `x`, expected ...").
  void deny_unknown(std::initializer_list<std::string_view> known);

 private:
  const nlohmann::json* find(std::string_view key) const;
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  void type_error(std::string_view key, const nlohmann::json& value, std::string_view expected) {
    fail(std::string(key) + ": invalid type: " + describe_json_value(value) + ", expected " +
         std::string(expected));
  }

  template <class T>
  std::optional<T> convert(std::string_view key, const nlohmann::json& v) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return type_error(key, v, "a string"), std::nullopt;
      return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return type_error(key, v, "a boolean"), std::nullopt;
      return v.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v.is_number()) return type_error(key, v, "f64"), std::nullopt;
      return v.get<double>();
    } else if constexpr (std::is_integral_v<T>) {
      return convert_integer<T>(key, v);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!v.is_array()) return type_error(key, v, "a sequence"), std::nullopt;
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& item : v) {
        if (!item.is_string()) return type_error(key, item, "a string"), std::nullopt;
        out.push_back(item.get<std::string>());
      }
      return out;
    } else {
      static_assert(sizeof(T) == 0, "unsupported field type");
    }
  }

  template <class T>
  std::optional<T> convert_integer(std::string_view key, const nlohmann::json& v) {
    const std::string expected = integer_name<T>();
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        fail(std::string(key) + ": invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
        return std::nullopt;
      }
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        fail(std::string(key) + ": invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
        return std::nullopt;
      } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          fail(std::string(key) + ": invalid value: integer `" + std::to_string(n) + "`, expected " +
               expected);
          return std::nullopt;
        }
        return static_cast<T>(n);
      }
    }
    type_error(key, v, expected);
    return std::nullopt;
  }

  template <class T>
  static std::string integer_name() {
    return std::string(std::is_unsigned_v<T> ? "u" : "i") + std::to_string(sizeof(T) * 8);
  }

  const nlohmann::json& object_;
  std::string error_;
};

}  // namespace virelant::http
