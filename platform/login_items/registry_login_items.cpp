/*
 * Puts a JSON file in front of another LoginItems: an item listed in the file is answered from its
 * stored state, the others go to the wrapped object. Status queries, edits and registrations take
 * the mutex, load the whole file afresh, work on that in-memory listing and, after a change, write
 * it all back. No listing is kept between calls, so an edit made to the file from outside shows at
 * the next call.
 */
#include "platform/login_items/registry_login_items.hpp"

#include <limits>

#include "shared/base/strict_json.hpp"
#include "shared/store/atomic_write.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::platform::login_items {
namespace {

using Json = nlohmann::json;

// Accepts whole numbers from 0 to 4294967295; 4294967296, -1 and the float 2.0 all give nullopt.
std::optional<std::uint32_t> as_status(const Json& v) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  const auto i = v.get<std::int64_t>();
  if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

Json error_json(const std::optional<std::string>& error) { return error ? Json(*error) : Json(nullptr); }

std::optional<std::string> error_from(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

}  // namespace

RegistryLoginItems::RegistryLoginItems(std::filesystem::path registry_file, std::unique_ptr<LoginItems> real)
    : file_(std::move(registry_file)), real_(std::move(real)) {}

// A file that cannot be read, does not parse or holds no object gives an empty listing, which
// sends every item to the real layer.
RegistryLoginItems::Listing RegistryLoginItems::load() const {
  Listing out;
  const auto text = store::read_file(file_);
  if (!text) return out;
  const auto parsed = base::parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return out;
  const Json& doc = *parsed;
  for (const auto& [key, value] : doc.items()) {
    const auto item = item_from_key(key);
    // Skipped entries never enter the listing, so the next save() leaves them out of the file.
    if (!item || !value.is_object()) continue;
    FakeItem state;
    // A missing key takes the default given here, status 0 and on_register 1; a present but
    // unusable value, such as -1, keeps what FakeItem starts with.
    if (const auto s = as_status(value.value("status", Json(0)))) state.status = *s;
    if (const auto s = as_status(value.value("on_register", Json(1)))) state.on_register = *s;
    state.register_error = error_from(value.value("register_error", Json(nullptr)));
    state.unregister_error = error_from(value.value("unregister_error", Json(nullptr)));
    out[*item] = state;
  }
  return out;
}

std::expected<void, std::string> RegistryLoginItems::save(const Listing& listing) const {
  Json doc = Json::object();
  for (const auto& [item, state] : listing) {
    doc[std::string(item_key(item))] = {{"status", state.status},
                                        {"on_register", state.on_register},
                                        {"register_error", error_json(state.register_error)},
                                        {"unregister_error", error_json(state.unregister_error)}};
  }
  if (auto made = store::create_private_folder(file_.parent_path()); !made) {
    return std::unexpected(made.error().message());
  }
  if (auto saved = store::atomic_replace(file_, doc.dump(2)); !saved)
    return std::unexpected(saved.error().message());
  return {};
}

std::expected<nlohmann::ordered_json, std::string> RegistryLoginItems::configure(const Json& request) {
  if (!request.is_object()) return std::unexpected(std::string("The request must be an object."));
  const auto item_it = request.find("item");
  const auto item = item_it != request.end() && item_it->is_string()
                        ? item_from_key(item_it->get<std::string>())
                        : std::nullopt;
  if (!item) return std::unexpected(std::string("item must be \"broker\", \"agent\" or \"reboot\"."));

  std::lock_guard lock(mutex_);
  // Edits go to this local copy and reach the file only at save(). With status 1 and on_register
  // -1 in one request, status is set here, on_register returns the error, and the file stays as it
  // was.
  Listing listing = load();
  bool changed = false;
  // Handled before the fields, so clear together with status 2 drops the old settings and lists
  // the item again with status 2 and defaults for the rest. Clear alone on an unlisted item writes
  // nothing.
  if (const auto clear = request.find("clear"); clear != request.end()) {
    if (!clear->is_boolean()) return std::unexpected(std::string("clear must be a boolean."));
    if (clear->get<bool>()) {
      changed = listing.erase(*item) > 0 || changed;
    }
  }
  for (const char* key : {"status", "on_register", "register_error", "unregister_error"}) {
    const auto it = request.find(key);
    if (it == request.end()) continue;
    // Indexing adds an item that was not listed, so even a null register_error takes it over from
    // the real layer.
    FakeItem& state = listing[*item];
    changed = true;
    const std::string_view name = key;
    if (name == "status" || name == "on_register") {
      const auto value = as_status(*it);
      if (!value) return std::unexpected(std::string(name) + " must be a whole number from 0 to 4294967295.");
      (name == "status" ? state.status : state.on_register) = *value;
    } else {
      if (!it->is_string() && !it->is_null())
        return std::unexpected(std::string(name) + " must be a text or null.");
      (name == "register_error" ? state.register_error : state.unregister_error) = error_from(*it);
    }
  }
  if (changed) {
    if (auto saved = save(listing); !saved) return std::unexpected(saved.error());
  }

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  const auto listed = listing.find(*item);
  // Calling this class's status() here would lock mutex_ a second time in the same thread, which
  // std::mutex does not allow; the listing in hand is used instead.
  answer["status"] = listed != listing.end() ? listed->second.status : real_->status(*item);
  answer["listed"] = listed != listing.end();
  if (listed != listing.end()) {
    answer["on_register"] = listed->second.on_register;
    answer["register_error"] = error_json(listed->second.register_error);
    answer["unregister_error"] = error_json(listed->second.unregister_error);
  }
  return answer;
}

std::uint32_t RegistryLoginItems::status(Item item) {
  std::lock_guard lock(mutex_);
  const Listing listing = load();
  if (const auto it = listing.find(item); it != listing.end()) return it->second.status;
  return real_->status(item);
}

Outcome RegistryLoginItems::change(Item item, Outcome (*fake)(FakeItem&), Outcome (LoginItems::*real)(Item)) {
  std::lock_guard lock(mutex_);
  Listing listing = load();
  const auto it = listing.find(item);
  if (it == listing.end()) return (real_.get()->*real)(item);
  const Outcome outcome = fake(it->second);
  // Saved even when the fake reports a failure, since it may have altered the state; a failed save
  // replaces the fake's outcome.
  if (auto saved = save(listing); !saved) return std::unexpected(Failure{saved.error()});
  return outcome;
}

Outcome RegistryLoginItems::register_item(Item item) {
  return change(item, fake_register, &LoginItems::register_item);
}

Outcome RegistryLoginItems::unregister_item(Item item) {
  return change(item, fake_unregister, &LoginItems::unregister_item);
}

void RegistryLoginItems::open_settings() { real_->open_settings(); }

}  // namespace virelant::platform::login_items
