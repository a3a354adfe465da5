/*
 * Loads the stored Direct Access record at startup, checks it, and keeps the result in memory
 * behind one mutex; it also turns a verified configuration back into text and writes it. On load
 * the text passes parse_record for its shape, then the version and reboot-intent rules, then
 * convert for the meaning of its texts; a failure at one of these stages leaves the state
 * unconfigured, with just a fresh generation. On a change the record is built by from_verified,
 * serialised by to_text and written by persist_locked, and memory follows a successful write. A
 * restored reboot intent holds the configuration inactive, and cancelling the intent does not
 * switch it on again.
 */
#include "server/direct_access/config_store.hpp"

#include <algorithm>

#include "server/direct_access/store_file.hpp"
#include "shared/base/base64.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

// The identifiers of a stored intent follow the reboot continuation records'
// rules: the binding's are version 7 with the RFC 4122 variant, the
// exchange's need only the version nibble, a boot only the variant.
bool uuid_v7_text(const nlohmann::json& v, base::V7Rule rule) {
  // The type test has to come first, because get_ref throws when the JSON value is not a string.
  if (!v.is_string()) return false;
  const auto id = base::parse_uuid(v.get_ref<const std::string&>());
  return id && base::is_uuid_v7(*id, rule);
}

bool rfc4122_boot(const nlohmann::json& boot) {
  if (!boot.is_object() || !boot.contains("uuid") || !boot["uuid"].is_string()) return false;
  const auto id = base::parse_uuid(boot["uuid"].get_ref<const std::string&>());
  return id && id->rfc4122_variant();
}

// Lengths are counted in bytes, not characters, and both bounds are inclusive.
bool text_of_length(const nlohmann::json& v, std::size_t min, std::size_t max) {
  return v.is_string() && v.get_ref<const std::string&>().size() >= min &&
         v.get_ref<const std::string&>().size() <= max;
}

bool binding_valid(const nlohmann::json& b) {
  if (!b.is_object()) return false;
  // The contains test guards the lookup: operator[] on a const JSON object must not be given a key
  // that is absent.
  for (const char* key : {"target_id", "account_id", "pre_reboot_agent_instance_id", "generation"}) {
    if (!b.contains(key) || !uuid_v7_text(b[key], base::V7Rule::VersionAndVariant)) return false;
  }
  if (!b.contains("pre_reboot_boot") || !rfc4122_boot(b["pre_reboot_boot"])) return false;
  if (!b.contains("origin") || !b["origin"].is_string()) return false;
  const std::string origin = b["origin"].get<std::string>();
  // Refuses a text without a scheme separator before it reaches parse_endpoint.
  if (origin.find("://") == std::string::npos) return false;
  const auto endpoint = parse_endpoint(origin);
  // Only an origin written exactly as the serializer writes it.
  if (!endpoint || endpoint->canonical_origin() != origin) return false;
  if (!b.contains("validator_id") || !text_of_length(b["validator_id"], 1, 128)) return false;
  if (!b.contains("validator_fingerprint") || !text_of_length(b["validator_fingerprint"], 1, 128))
    return false;
  // 32 bytes are 256 bits, which at 6 bits a character need 43 base64url characters without
  // padding. The decode below still has to run, since 43 characters may include some outside the
  // alphabet.
  if (!b.contains("entrance_fingerprint") || !text_of_length(b["entrance_fingerprint"], 43, 43)) return false;
  const auto bytes = base::base64url_decode(b["entrance_fingerprint"].get<std::string>());
  return bytes && bytes->size() == 32;
}

// Folds three failures into one empty result: not an object, key absent, or a value that json_u64
// refuses. Callers therefore need a single test.
std::optional<std::uint64_t> u64_at(const nlohmann::json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return std::nullopt;
  return json_u64(o[key]);
}

std::optional<VerifiedDirectAccessConfig> convert(const PersistedDirectAccessConfig& record) {
  auto endpoint = endpoint_from_persisted(record.endpoint);
  if (!endpoint) return std::nullopt;
  boost::system::error_code ec;
  // The error_code overload reports a bad address through ec instead of throwing, and it takes
  // numeric addresses without a name lookup.
  const auto selected = boost::asio::ip::make_address(record.selected_address, ec);
  if (ec) return std::nullopt;
  // This is positional initialisation, so the values must stay in the order in which
  // VerifiedDirectAccessConfig declares its members.
  return VerifiedDirectAccessConfig{record.entrance_provisioned_at, record.probe_id, *endpoint,
                                    record.verified_at, selected};
}

// Structure and types; the meaning of the texts is checked by convert().
std::optional<PersistedDirectAccessConfig> parse_record(std::string_view text) {
  // With exceptions turned off, broken JSON comes back as a discarded value, so a damaged file is
  // an ordinary refusal and not a throw out of the constructor.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  RecordFields f(json, {"schema_version", "endpoint", "verified_at", "selected_address", "probe_id",
                        "entrance_provisioned_at", "active", "reboot_intent", "stop_reason"});
  PersistedDirectAccessConfig out;
  const auto version = json_u64(f.get("schema_version"));
  const auto& endpoint = f.get("endpoint");
  const auto verified_at = json_u64(f.get("verified_at"));
  auto selected = json_text(f.get("selected_address"));
  auto probe_id = json_text(f.get("probe_id"));
  const auto& provisioned = f.get("entrance_provisioned_at", false);
  const auto& active = f.get("active");
  const auto& intent = f.get("reboot_intent", false);
  const auto& stop = f.get("stop_reason", false);
  // The bound on the version protects the narrowing cast below: 4294967298 would otherwise become
  // 2 and pass as an accepted version.
  if (!f.ok() || !version || *version > UINT32_MAX || !verified_at || !selected || !probe_id ||
      !active.is_boolean()) {
    return std::nullopt;
  }
  // The endpoint's shape: four keys with their types, one host variant.
  RecordFields ef(endpoint, {"scheme", "host", "effective_port", "port_was_explicit"});
  const auto scheme = json_text(ef.get("scheme"));
  const auto& host = ef.get("host");
  const auto port = json_u64(ef.get("effective_port"));
  const auto& explicit_port = ef.get("port_was_explicit");
  if (!ef.ok() || !scheme || !port || *port > 65535 || !explicit_port.is_boolean()) return std::nullopt;
  // Exactly one entry is required because the key itself names the kind of host and the value
  // holds its text.
  if (!host.is_object() || host.size() != 1 || !host.begin().value().is_string()) return std::nullopt;
  const std::string kind = host.begin().key();
  if (kind != "Ipv4" && kind != "Ipv6" && kind != "Dns") return std::nullopt;
  // Null means that no time was recorded, which is accepted; a value of the wrong type refuses the
  // whole record instead of being dropped.
  if (!provisioned.is_null() && !json_u64(provisioned)) return std::nullopt;

  out.schema_version = static_cast<std::uint32_t>(*version);
  // An endpoint held as an array is rebuilt as an object with named keys, because
  // endpoint_from_persisted refuses anything but an object.
  out.endpoint = endpoint.is_array() ? nlohmann::json{{"scheme", *scheme},
                                                      {"host", host},
                                                      {"effective_port", *port},
                                                      {"port_was_explicit", explicit_port}}
                                     : endpoint;
  out.verified_at = *verified_at;
  out.selected_address = std::move(*selected);
  out.probe_id = std::move(*probe_id);
  if (!provisioned.is_null()) out.entrance_provisioned_at = json_u64(provisioned);
  out.active = active.get<bool>();
  if (!intent.is_null()) out.reboot_intent = intent;
  if (!stop.is_null()) {
    const auto reason = stop_reason_from_json(stop);
    // An unrecognised reason refuses the whole record, so the verified endpoint in it is not
    // restored either.
    if (!reason) return std::nullopt;
    out.stop_reason = *reason;
  }
  return out;
}

}  // namespace

bool reboot_intent_valid(const nlohmann::json& intent) {
  if (!intent.is_object()) return false;
  // A missing id becomes a null value, which the length check then refuses. The const reference
  // keeps that temporary alive for the rest of the function.
  const auto& op = intent.contains("operation_id") ? intent["operation_id"] : nlohmann::json();
  if (!text_of_length(op, 1, 128)) return false;
  const auto& op_text = op.get_ref<const std::string&>();
  if (!std::all_of(op_text.begin(), op_text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
      })) {
    return false;
  }
  if (!intent.contains("binding") || !binding_valid(intent["binding"])) return false;
  const auto issued = u64_at(intent, "issued_at");
  const auto expires = u64_at(intent, "expires_at");
  if (!issued || !expires) return false;
  // The exchange is optional: absent and null both skip this block, but one that is present must
  // pass all of it.
  if (intent.contains("exchange") && !intent["exchange"].is_null()) {
    const auto& x = intent["exchange"];
    if (!x.is_object()) return false;
    for (const char* key : {"challenge_id", "agent_id"}) {
      if (!x.contains(key) || !uuid_v7_text(x[key], base::V7Rule::VersionNibble)) return false;
    }
    if (!x.contains("boot") || !rfc4122_boot(x["boot"])) return false;
    const auto created = u64_at(x, "created_at");
    const auto x_expires = u64_at(x, "expires_at");
    if (!created || !x_expires || *created < *issued) return false;
    // The order test precedes the subtraction, which is unsigned and would wrap. With an intent
    // from 1000 to 1900, an exchange from 1850 to 1900 passes; 1800 to 1861 is refused for lasting
    // 61, and 1850 to 1905 for outliving the intent.
    if (*x_expires <= *created || *x_expires - *created > 60 || *x_expires > *expires) return false;
    if (!x.contains("eligible") || !x["eligible"].is_boolean() || !x.contains("blocked") ||
        !x["blocked"].is_boolean())
      return false;
    // Both flags set contradict each other and are refused; both false is accepted.
    if (x["eligible"].get<bool>() && x["blocked"].get<bool>()) return false;
  }
  // The lifetime must be exactly 900, so issued 1000 goes with expires 1900. The first comparison
  // stops a wrapped difference: issued at 100 below 2^64 and expires at 800 would also subtract to
  // 900.
  return *expires >= *issued && *expires - *issued == 900;
}

// Writes the host as an object with a single key naming its kind, the shape
// endpoint_from_persisted reads back. The ordered JSON type keeps the keys in the order given
// here.
nlohmann::ordered_json persisted_endpoint(const DirectAccessEndpoint& endpoint) {
  const char* kind = endpoint.host.kind == EndpointHost::Kind::Ipv4   ? "Ipv4"
                     : endpoint.host.kind == EndpointHost::Kind::Ipv6 ? "Ipv6"
                                                                      : "Dns";
  return {{"scheme", endpoint.https ? "https" : "http"},
          {"host", nlohmann::ordered_json{{kind, endpoint.host.text()}}},
          {"effective_port", endpoint.effective_port},
          {"port_was_explicit", endpoint.port_was_explicit}};
}

std::optional<DirectAccessEndpoint> endpoint_from_persisted(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  DirectAccessEndpoint out;
  const auto scheme = json_text(value.value("scheme", nlohmann::json()));
  // An empty optional equals neither text, so a scheme that json_text could not read ends in the
  // refusal below.
  if (scheme == "https") {
    out.https = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  const auto& host = value.value("host", nlohmann::json());
  if (!host.is_object() || host.size() != 1 || !host.begin().value().is_string()) return std::nullopt;
  const std::string kind = host.begin().key();
  const std::string text = host.begin().value().get<std::string>();
  boost::system::error_code ec;
  if (kind == "Ipv4") {
    const auto a = boost::asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    out.host = EndpointHost::ipv4(a);
  } else if (kind == "Ipv6") {
    const auto a = boost::asio::ip::make_address_v6(text, ec);
    // An address with a scope, such as fe80::1%2, parses but is refused here.
    if (ec || a.scope_id() != 0) return std::nullopt;
    out.host = EndpointHost::ipv6(a);
  } else if (kind == "Dns") {
    out.host = EndpointHost::dns(text);
  } else {
    return std::nullopt;
  }
  const auto port = json_u64(value.value("effective_port", nlohmann::json()));
  // value() returns a temporary, and binding it to a const reference keeps it alive until the
  // function ends.
  const auto& explicit_port = value.value("port_was_explicit", nlohmann::json());
  if (!port || *port > 65535 || !explicit_port.is_boolean()) return std::nullopt;
  out.effective_port = static_cast<std::uint16_t>(*port);
  out.port_was_explicit = explicit_port.get<bool>();
  return out;
}

// Leaves reboot_intent and stop_reason empty. A caller that wants either kept must copy it into
// the record before writing, or the write drops it from the file.
PersistedDirectAccessConfig PersistedDirectAccessConfig::from_verified(
    const VerifiedDirectAccessConfig& verified, bool active) {
  PersistedDirectAccessConfig out;
  out.schema_version = 2;
  out.endpoint = persisted_endpoint(verified.endpoint);
  out.verified_at = verified.verified_at;
  out.selected_address = verified.selected_address.to_string();
  out.probe_id = verified.probe_id;
  out.entrance_provisioned_at = verified.entrance_provisioned_at;
  out.active = active;
  return out;
}

std::string PersistedDirectAccessConfig::to_text() const {
  nlohmann::ordered_json record;
  record["schema_version"] = schema_version;
  record["endpoint"] = nlohmann::ordered_json(endpoint);
  // Keep the endpoint's own key order.
  if (endpoint.is_object()) {
    // The endpoint member is plain nlohmann::json, which sorts keys by name, so it is parsed and
    // serialised again to get scheme, host, effective_port, port_was_explicit. An endpoint that
    // does not parse is written as it is held.
    if (auto parsed = endpoint_from_persisted(endpoint)) record["endpoint"] = persisted_endpoint(*parsed);
  }
  record["verified_at"] = verified_at;
  record["selected_address"] = selected_address;
  record["probe_id"] = probe_id;
  // An absent time is written as an explicit null, whereas an absent reboot intent or stop reason
  // leaves its key out; parse_record takes both forms.
  record["entrance_provisioned_at"] = entrance_provisioned_at
                                          ? nlohmann::ordered_json(*entrance_provisioned_at)
                                          : nlohmann::ordered_json(nullptr);
  record["active"] = active;
  if (reboot_intent) record["reboot_intent"] = nlohmann::ordered_json(*reboot_intent);
  if (stop_reason) record["stop_reason"] = stop_reason_name(*stop_reason);
  return pretty_json(record);
}

DirectAccessConfigState::DirectAccessConfigState(bool enabled, std::filesystem::path store_path,
                                                 std::shared_ptr<DirectAccessState> access)
    : enabled_(enabled), path_(std::move(store_path)), access_(std::move(access)) {
  // Set before the first early return, so that even an unconfigured state has a generation of its
  // own.
  inner_.generation = base::new_uuid_v7();
  const auto text = load_store_text(path_, "Direct Access verified-config store", "unconfigured");
  if (!text) return;
  auto record = parse_record(*text);
  // A reboot intent is accepted only in a version 2 record that is also marked active. An invalid
  // intent refuses the whole record, not just the intent.
  const bool accepted = record && (record->schema_version == 1 || record->schema_version == 2) &&
                        (!record->reboot_intent || (record->schema_version == 2 && record->active &&
                                                    reboot_intent_valid(*record->reboot_intent)));
  if (!accepted) {
    logging::log_warn("Direct Access verified-config store at " + path_.string() +
                      " is missing or malformed; treating as unconfigured");
    return;
  }
  auto verified = convert(*record);
  if (!verified) {
    logging::log_warn("Direct Access verified-config store at " + path_.string() +
                      " held an unreadable record; treating as unconfigured");
    return;
  }
  // The flag logged is the one in the file; with a reboot intent present, the state in memory
  // starts inactive even when this says true.
  logging::log_info(std::string("Direct Access verified configuration restored (active=") +
                    (record->active ? "true" : "false") +
                    ", endpoint=" + verified->endpoint.canonical_origin() + ")");
  inner_.verified = std::move(*verified);
  inner_.stop_reason = record->stop_reason;
  inner_.reboot_intent = record->reboot_intent;
  // A file with active true and a valid intent restores the endpoint and the intent, but live()
  // stays false.
  inner_.active = record->active && !record->reboot_intent;
}

// Returns a copy, so the caller can use it after the lock is released. The mutex is not recursive,
// so neither this nor live() may be called from inside with_lock.
std::optional<VerifiedDirectAccessConfig> DirectAccessConfigState::verified_config() const {
  return with_lock([](const Inner& inner) { return inner.verified; });
}

bool DirectAccessConfigState::live() const {
  return with_lock([this](const Inner& inner) { return enabled_ && inner.verified && inner.active; });
}

// Takes no lock itself and touches no member; the caller holds the configuration lock so that the
// file and memory change as one step. Exceptions from serialising and failures from writing come
// back as separate error kinds.
std::expected<void, ConfigError> DirectAccessConfigState::persist_locked(
    const std::filesystem::path& path, const PersistedDirectAccessConfig& record) {
  std::string text;
  try {
    text = record.to_text();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        ConfigError{ConfigError::Kind::Encoding, std::string("config storage encoding failed: ") + e.what()});
  }
  if (auto written = write_store_file(path, text); !written) {
    return std::unexpected(
        ConfigError{ConfigError::Kind::Io, "config storage I/O failed: " + written.error()});
  }
  return {};
}

// Drops the intent by writing a record without it, then clearing it in memory. No intent, no
// verified configuration or a different operation id all return success with nothing changed.
std::expected<void, ConfigError> DirectAccessConfigState::cancel_reboot_continuation(
    std::string_view operation_id) {
  std::lock_guard lock(mutex_);
  if (!inner_.reboot_intent || !inner_.verified) return {};
  const auto& op = (*inner_.reboot_intent)["operation_id"];
  if (!op.is_string() || op.get<std::string>() != operation_id) return {};
  auto record = PersistedDirectAccessConfig::from_verified(*inner_.verified, inner_.active);
  // from_verified does not carry the stop reason over, so without this line the rewrite would
  // erase it from the file.
  record.stop_reason = inner_.stop_reason;
  if (auto written = persist_locked(path_, record); !written) {
    // Switched off, and entrance-bound state revoked.
    inner_.active = false;
    // Pending connections, the generation and the authorizations are dropped together, so nothing
    // tied to the old entrance state outlives the failed write.
    inner_.pending.clear();
    inner_.generation = base::new_uuid_v7();
    if (access_) access_->authorizations.clear();
    // The intent is still in memory at this point, so a later call with the same operation id
    // tries the write again.
    return written;
  }
  inner_.reboot_intent.reset();
  return {};
}

// Changes memory alone; the record on disk keeps its active flag and its intent until a later
// write.
void DirectAccessConfigState::reconcile_reboot_startup() {
  std::lock_guard lock(mutex_);
  if (inner_.reboot_intent) inner_.active = false;
}

}  // namespace virelant::direct_access
