#pragma once
// Methods and header maps of the HTTP layer. Plain standard types only: every
// handler includes this.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virelant::http {

enum class Method { Get, Head, Post, Put, Delete, Options, Patch, Connect, Trace, Other };

// Upper-case token of a known method ("GET"); "" for Other.
std::string_view method_name(Method method);
// Exact, case-sensitive match of the request line's token.
Method method_from_name(std::string_view token);

// ASCII-only case-insensitive equality (header names, hosts, tokens).
bool iequals(std::string_view a, std::string_view b);

// An ordered multimap of header fields: names compare without regard to
// ASCII case, values are kept byte for byte in arrival order.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // First value of `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool contains(std::string_view name) const { return count(name) != 0; }

  // Adds one more field, keeping any existing ones.
  void add(std::string name, std::string value);
  // Replaces every field of `name` by one.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when every byte is a tab or in 0x20-0x7E.
bool is_visible_ascii_or_tab(std::string_view value);

// `s` without leading and trailing spaces and tabs.
std::string_view trim_ows(std::string_view s);

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace virelant::http
