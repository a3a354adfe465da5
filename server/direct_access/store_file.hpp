#pragma once
// Reading and writing the Direct Access stores: each is one JSON file,
// replaced atomically through a "tmp-<pid>-<uuid>" sibling created with
// mode 0600, after its folder and any missing ancestors are created.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace virelant::direct_access {

// The file's text; none when it does not exist; the system error's text
// for any other failure.
std::expected<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& path);

// The store's text at start-up. None when the file does not exist (silently)
// or cannot be read, which logs "Failed to read {store} at {path}: {error};
// treating as {fallback}".
std::optional<std::string> load_store_text(const std::filesystem::path& path, std::string_view store,
                                           std::string_view fallback);

// Creates the parent folders and replaces the file. The system error's
// text on failure; the temporary is never left behind.
std::expected<void, std::string> write_store_file(const std::filesystem::path& path, std::string_view text);

// Pretty JSON with two-space indentation.
std::string pretty_json(const nlohmann::ordered_json& record);

// A record's fields, read from an object by key (unknown keys ignored) or
// from an array in key order.
class RecordFields {
 public:
  RecordFields(const nlohmann::json& value, std::initializer_list<std::string_view> keys);
  bool ok() const { return ok_; }
  // The field, or null JSON when it is absent; `required` fields that are
  // absent make the record unusable.
  const nlohmann::json& get(std::string_view key, bool required = true);

 private:
  const nlohmann::json& value_;
  std::vector<std::string_view> keys_;
  bool ok_ = true;
};

std::optional<std::uint64_t> json_u64(const nlohmann::json& v);
std::optional<std::string> json_text(const nlohmann::json& v);

// Current Unix seconds, 0 before 1970.
std::uint64_t unix_now_secs();

}  // namespace virelant::direct_access
