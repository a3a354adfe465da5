/*
 * Loads and replaces the text of small record files, and picks checked fields out of parsed JSON.
 * A missing file counts as a normal empty result all the way up, while other read failures become
 * a message or a logged fallback. Field reading is lenient until the end: a caller asks
 * RecordFields for each key and then tests ok() once. No lock is taken here, so callers must order
 * their own reads and writes.
 */
#include "server/direct_access/store_file.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "shared/log/log.hpp"
#include "shared/store/atomic_write.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::direct_access {

std::expected<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& path) {
  auto text = store::read_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // An empty optional means no file, which callers can tell apart from a file holding empty text.
  if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return std::unexpected(text.error().message());
}

std::optional<std::string> load_store_text(const std::filesystem::path& path, std::string_view store,
                                           std::string_view fallback) {
  auto text = read_store_file(path);
  if (text) return std::move(*text);
  logging::log_warn("Failed to read " + std::string(store) + " at " + path.string() + ": " + text.error() +
                    "; treating as " + std::string(fallback));
  return std::nullopt;
}

std::expected<void, std::string> write_store_file(const std::filesystem::path& path, std::string_view text) {
  // A bare name such as "a.json" has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = store::create_private_folder(path.parent_path()); !made)
      return std::unexpected(made.error().message());
  }
  auto written = store::atomic_replace(path, text, store::AtomicOptions{});
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::string pretty_json(const nlohmann::ordered_json& record) { return record.dump(2); }

// Keeps a reference to the value, which must outlive the reader. An array longer than the key list
// is refused at once, while a shorter one fails only when a required field lies past its end.
RecordFields::RecordFields(const nlohmann::json& value, std::initializer_list<std::string_view> keys)
    : value_(value), keys_(keys) {
  ok_ = value.is_object() || (value.is_array() && value.size() <= keys_.size());
}

const nlohmann::json& RecordFields::get(std::string_view key, bool required) {
  // Static, so the reference returned for an absent field stays valid after the call.
  static const nlohmann::json kNull;
  if (!ok_) return kNull;
  if (value_.is_object()) {
    const auto it = value_.find(std::string(key));
    if (it != value_.end()) return *it;
  } else {
    // With keys a, b, c and the array [1, 2], c has position 2 and counts as absent. An unlisted
    // key gets the key count as its position, which no accepted array reaches.
    const auto pos = static_cast<std::size_t>(std::find(keys_.begin(), keys_.end(), key) - keys_.begin());
    if (pos < value_.size()) return value_[pos];
  }
  if (required) ok_ = false;
  return kNull;
}

std::optional<std::uint64_t> json_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Signed storage can still hold a value of zero or more, so it is accepted after the sign check.
  // Fractions such as 5.0 are not.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> json_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace virelant::direct_access
