/*
 * Checks whether the records of a planned restart are well formed and moves them between C++
 * values and JSON. Text enters at parse_intent, passes the strict JSON parser and reaches
 * intent_from_json, which hands nested objects to the readers of their own types. A failure comes
 * back as text instead of an exception, with the key of the nested object put in front. Reading
 * checks only shape and UUID syntax; times, lengths, origins and UUID versions are left to the
 * valid functions, so a caller has to run RebootIntent::valid on what it has read. No state is
 * kept between calls.
 */
#include "server/device/reboot_continuation.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include <boost/url/parse.hpp>

#include "server/http/json_record.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/strict_json.hpp"

namespace virelant::device::reboot_continuation {
namespace {

using base::is_uuid_v7;
using base::Uuid;

// The limit counts bytes, so non-ASCII text reaches it with fewer characters.
bool length_1_to_128(std::string_view text) { return !text.empty() && text.size() <= 128; }

// The host as a URL origin serializer would write it, when `host` already is
// in that form; none when serializing would change it (upper case, percent
// escapes, non-ASCII, a numeric last label that is not dotted-quad IPv4).
bool canonical_host(const boost::urls::url_view& url) {
  // For IPv6 this is the address without its brackets, so it can be compared with the serializer's
  // text; canonical_origin puts the brackets back.
  const auto host = url.encoded_host_address();
  if (host.empty()) return false;
  switch (url.host_type()) {
    // The parser picks this type only for a full dotted quad, which has a single spelling. A short
    // form such as 127.1 arrives as a name and is refused by the numeric label test below.
    case boost::urls::host_type::ipv4:
      return true;
    case boost::urls::host_type::ipv6: {
      // The serializer's own text of the address (lower case, compressed zeros).
      const std::string canonical = url.host_ipv6_address().to_string();
      return canonical == std::string_view(host);
    }
    case boost::urls::host_type::name: {
      const std::string_view name(host);
      for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
      }
      std::string_view last = name;
      // One trailing dot is skipped before the last label is cut out, so "1.2.3.4." is still seen
      // to end in the numeric label "4".
      if (!last.empty() && last.back() == '.') last.remove_suffix(1);
      if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
      // A numeric last label makes the host an IPv4 address, which would be rewritten.
      const bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; }) ||
                                             last.starts_with("0x"));
      return !numeric;
    }
    // Covers the remaining host types, such as the future IP literals of the URL grammar.
    default:
      return false;
  }
}

bool canonical_origin(std::string_view origin) {
  const auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed) return false;
  const auto& url = *parsed;
  const std::string_view scheme(url.scheme());
  if (scheme != "https" && scheme != "http") return false;
  if (!url.has_authority() || url.has_userinfo()) return false;
  if (!canonical_host(url)) return false;
  std::string serialized = std::string(scheme) + "://";
  if (url.host_type() == boost::urls::host_type::ipv6) {
    serialized += "[" + std::string(url.encoded_host_address()) + "]";
  } else {
    serialized += std::string(url.encoded_host_address());
  }
  if (url.has_port()) {
    if (url.port().empty()) return false;
    const std::uint16_t port = url.port_number();
    // port_number() gives 0 for a port that does not fit 16 bits, so a 0 is believed only when the
    // text is exactly "0".
    if (port == 0 && url.port() != "0") return false;  // out of range
    const std::uint16_t default_port = scheme == "https" ? 443 : 80;
    if (port != default_port) serialized += ":" + std::to_string(port);
  }
  return serialized == origin;
}

// 32 bytes take 43 base64url characters without padding. Those carry 258 bits, two more than
// needed, so several spellings could stand for the same bytes; encoding the bytes again and
// comparing admits only the one the encoder writes.
bool canonical_fingerprint(std::string_view text) {
  if (text.size() != 43) return false;
  const auto bytes = base::base64url_decode(text);
  if (!bytes || bytes->size() != 32) return false;
  return base::base64url_encode(*bytes) == text;
}

std::string uuid_text(const Uuid& uuid) { return uuid.to_string(); }

// Failures go to two places: a missing or mistyped key is recorded in f, a malformed UUID in
// error, where the first message is kept. Callers must check both before they dereference the
// result.
std::optional<Uuid> read_uuid(http::JsonFields& f, std::string_view key, std::string& error) {
  auto text = f.required<std::string>(key);
  if (!text) return std::nullopt;
  auto uuid = base::parse_uuid(*text);
  if (!uuid && error.empty()) error = std::string(key) + ": invalid UUID";
  return uuid;
}

// Reads the object under key with its own reader and puts the key before the reader's message, so
// a bad UUID two levels down reads "binding: target_id: invalid UUID". T is named by the caller,
// which selects the matching reader type.
template <class T>
std::expected<T, std::string> nested(http::JsonFields& f, std::string_view key,
                                     std::expected<T, std::string> (*reader)(const nlohmann::json&),
                                     std::string& error) {
  auto value = f.required<nlohmann::json>(key);
  if (!value) return std::unexpected(f.error());
  auto read = reader(*value);
  if (!read && error.empty()) error = std::string(key) + ": " + read.error();
  return read;
}

}  // namespace

// Checks bytes against fixed ASCII ranges, so the result does not depend on the locale. The whole
// base64url alphabet passes, which covers unpadded base64url identifiers.
bool valid_operation_id(std::string_view id) {
  if (!length_1_to_128(id)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<BootIdentity> BootIdentity::from_kernel_text(std::string_view text) {
  // The size is tested first, so back() is never called on empty text, and the line feed is
  // required, not merely tolerated.
  if (text.size() != 37 || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  // Only the hyphenated form: the kernel writes nothing else.
  if (text.find_first_of("{}:") != std::string_view::npos) return std::nullopt;
  const auto uuid = base::parse_uuid(text);
  // The variant test also refuses the all-zero UUID, which parses but has no RFC 4122 variant
  // bits. The version is not looked at.
  if (!uuid || !uuid->rfc4122_variant()) return std::nullopt;
  return BootIdentity{*uuid};
}

std::optional<BootIdentity> BootIdentity::current() {
  std::ifstream in("/proc/sys/kernel/random/boot_id", std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the expected 37 tells a longer file apart.
  std::array<char, 38> buffer{};
  in.read(buffer.data(), buffer.size());
  // The stream state is deliberately not tested: a good file has 37 bytes, so asking for 38 runs
  // into the end and sets the fail bit. gcount() still tells how much arrived; 0 after a failed
  // read or 38 for a longer file both fail the size check.
  return from_kernel_text(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
}

bool DirectAccessBinding::valid(const DirectAccessBinding& b) {
  // The binding's identifiers: version 7 with the RFC 4122 variant.
  constexpr auto rule = base::V7Rule::VersionAndVariant;
  if (!is_uuid_v7(b.target_id, rule) || !is_uuid_v7(b.account_id, rule) ||
      !is_uuid_v7(b.pre_reboot_agent_instance_id, rule) || !is_uuid_v7(b.generation, rule)) {
    return false;
  }
  // The boot UUID comes from the kernel and need not be version 7, so only its variant is checked.
  if (!b.pre_reboot_boot.uuid.rfc4122_variant()) return false;
  if (!canonical_origin(b.origin)) return false;
  // The validator's fingerprint is held to a length only, whereas the entrance fingerprint below
  // must be canonical base64url of 32 bytes.
  if (!length_1_to_128(b.validator_id) || !length_1_to_128(b.validator_fingerprint)) return false;
  return canonical_fingerprint(b.entrance_fingerprint);
}

// Compares the record's times only with each other, never with the clock, so an intent that has
// already run out can still be valid.
bool RebootIntent::valid(const RebootIntent& intent) {
  if (!valid_operation_id(intent.operation_id)) return false;
  if (!DirectAccessBinding::valid(intent.binding)) return false;
  if (const auto& x = intent.exchange) {
    // The exchange's identifiers: the version nibble alone.
    constexpr auto rule = base::V7Rule::VersionNibble;
    if (!is_uuid_v7(x->challenge_id, rule) || !is_uuid_v7(x->agent_id, rule)) return false;
    if (!x->boot.uuid.rfc4122_variant()) return false;
    if (x->created_at < intent.issued_at) return false;
    // Equal times would pass the 60-second test with a difference of 0, and reversed ones would
    // wrap around in unsigned arithmetic, so the order is tested before subtracting. 1000 to 1060
    // is accepted, 1000 to 1061 is not.
    if (x->expires_at <= x->created_at || x->expires_at - x->created_at > 60) return false;
    if (x->expires_at > intent.expires_at) return false;
    // The flags exclude each other, but an exchange with neither set is valid.
    if (x->eligible && x->blocked) return false;
  }
  // The lifetime must be exactly 900 seconds, not at most. Without the first comparison a wrapped
  // pair, such as issued_at 100 below 2^64 and expires_at 800, would also give 900.
  return intent.expires_at >= intent.issued_at && intent.expires_at - intent.issued_at == kIntentLifetimeSecs;
}

nlohmann::ordered_json to_json(const BootIdentity& boot) { return {{"uuid", uuid_text(boot.uuid)}}; }

// ordered_json writes keys in the order they are assigned here, so moving a line changes the
// stored text. A new key must also be added to deny_unknown in binding_from_json, or the record
// could not be read back.
nlohmann::ordered_json to_json(const DirectAccessBinding& b) {
  nlohmann::ordered_json j;
  j["target_id"] = uuid_text(b.target_id);
  j["account_id"] = uuid_text(b.account_id);
  j["pre_reboot_agent_instance_id"] = uuid_text(b.pre_reboot_agent_instance_id);
  j["pre_reboot_boot"] = to_json(b.pre_reboot_boot);
  j["generation"] = uuid_text(b.generation);
  j["origin"] = b.origin;
  j["validator_id"] = b.validator_id;
  j["validator_fingerprint"] = b.validator_fingerprint;
  j["entrance_fingerprint"] = b.entrance_fingerprint;
  return j;
}

nlohmann::ordered_json to_json(const RecoveryExchange& x) {
  nlohmann::ordered_json j;
  j["challenge_id"] = uuid_text(x.challenge_id);
  j["agent_id"] = uuid_text(x.agent_id);
  j["boot"] = to_json(x.boot);
  j["created_at"] = x.created_at;
  j["expires_at"] = x.expires_at;
  j["eligible"] = x.eligible;
  j["blocked"] = x.blocked;
  return j;
}

nlohmann::ordered_json to_json(const RebootIntent& intent) {
  nlohmann::ordered_json j;
  j["operation_id"] = intent.operation_id;
  j["binding"] = to_json(intent.binding);
  j["issued_at"] = intent.issued_at;
  j["expires_at"] = intent.expires_at;
  j["dispatch_confirmed"] = intent.dispatch_confirmed;
  // No exchange is written as an explicit null, which intent_from_json reads back as none.
  j["exchange"] = intent.exchange ? to_json(*intent.exchange) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(StopReason reason) { return stop_reason_name(reason); }

std::expected<BootIdentity, std::string> boot_identity_from_json(const nlohmann::json& j) {
  http::JsonFields f(j, "BootIdentity");
  f.deny_unknown({"uuid"});
  std::string error;
  auto uuid = read_uuid(f, "uuid", error);
  if (!f.ok()) return std::unexpected(f.error());
  if (!error.empty()) return std::unexpected(error);
  // Both checks above have passed, so uuid holds a value. Its variant is not judged here.
  return BootIdentity{*uuid};
}

std::expected<DirectAccessBinding, std::string> binding_from_json(const nlohmann::json& j) {
  http::JsonFields f(j, "DirectAccessBinding");
  f.deny_unknown({"target_id", "account_id", "pre_reboot_agent_instance_id", "pre_reboot_boot", "generation",
                  "origin", "validator_id", "validator_fingerprint", "entrance_fingerprint"});
  std::string error;
  DirectAccessBinding b;
  auto target = read_uuid(f, "target_id", error);
  auto account = read_uuid(f, "account_id", error);
  auto instance = read_uuid(f, "pre_reboot_agent_instance_id", error);
  // After a field failure the nested read is skipped and an empty error takes its place; that
  // placeholder is never reported, because the f.ok() check below returns first. A malformed UUID
  // alone leaves f ok, so reading goes on, but the earlier message is kept.
  auto boot = f.ok() ? nested<BootIdentity>(f, "pre_reboot_boot", boot_identity_from_json, error)
                     : std::unexpected(std::string());
  auto generation = read_uuid(f, "generation", error);
  auto origin = f.required<std::string>("origin");
  auto validator_id = f.required<std::string>("validator_id");
  auto validator_fingerprint = f.required<std::string>("validator_fingerprint");
  auto entrance_fingerprint = f.required<std::string>("entrance_fingerprint");
  // Field failures win over UUID failures whatever their order: with a malformed target_id and no
  // origin, the missing origin is reported. Only after both checks is it valid to dereference the
  // values below.
  if (!f.ok()) return std::unexpected(f.error());
  if (!error.empty()) return std::unexpected(error);
  return DirectAccessBinding{*target,
                             *account,
                             *instance,
                             *boot,
                             *generation,
                             std::move(*origin),
                             std::move(*validator_id),
                             std::move(*validator_fingerprint),
                             std::move(*entrance_fingerprint)};
}

std::expected<RecoveryExchange, std::string> exchange_from_json(const nlohmann::json& j) {
  http::JsonFields f(j, "RecoveryExchange");
  f.deny_unknown({"challenge_id", "agent_id", "boot", "created_at", "expires_at", "eligible", "blocked"});
  std::string error;
  auto challenge = read_uuid(f, "challenge_id", error);
  auto agent = read_uuid(f, "agent_id", error);
  // Follows the same pattern as in binding_from_json: the nested boot is read only while f has no
  // failure.
  auto boot = f.ok() ? nested<BootIdentity>(f, "boot", boot_identity_from_json, error)
                     : std::unexpected(std::string());
  auto created = f.required<std::uint64_t>("created_at");
  auto expires = f.required<std::uint64_t>("expires_at");
  auto eligible = f.required<bool>("eligible");
  auto blocked = f.required<bool>("blocked");
  if (!f.ok()) return std::unexpected(f.error());
  if (!error.empty()) return std::unexpected(error);
  return RecoveryExchange{*challenge, *agent, *boot, *created, *expires, *eligible, *blocked};
}

std::expected<RebootIntent, std::string> intent_from_json(const nlohmann::json& j) {
  http::JsonFields f(j, "RebootIntent");
  f.deny_unknown({"operation_id", "binding", "issued_at", "expires_at", "dispatch_confirmed", "exchange"});
  std::string error;
  auto operation_id = f.required<std::string>("operation_id");
  auto binding = f.ok() ? nested<DirectAccessBinding>(f, "binding", binding_from_json, error)
                        : std::unexpected(std::string());
  auto issued = f.required<std::uint64_t>("issued_at");
  auto expires = f.required<std::uint64_t>("expires_at");
  // These two keys may be absent; a missing dispatch_confirmed becomes false through value_or
  // below.
  auto confirmed = f.optional<bool>("dispatch_confirmed");
  auto exchange_value = f.optional<nlohmann::json>("exchange");
  if (!f.ok()) return std::unexpected(f.error());
  if (!error.empty()) return std::unexpected(error);
  RebootIntent intent{std::move(*operation_id),  *binding,    *issued, *expires,
                      confirmed.value_or(false), std::nullopt};
  // The exchange is read after the checks on the other fields, so its errors show up only when the
  // rest of the intent could be read. The prefix is added by hand because nested() takes required
  // keys only.
  if (exchange_value) {
    auto exchange = exchange_from_json(*exchange_value);
    if (!exchange) return std::unexpected("exchange: " + exchange.error());
    intent.exchange = *exchange;
  }
  return intent;
}

// The strict parse has to come first: once text has become a JSON value, a repeated key can no
// longer be seen by the readers.
std::expected<RebootIntent, std::string> parse_intent(std::string_view text) {
  auto value = base::parse_json_strict(text);
  if (!value) return std::unexpected(value.error().message);
  return intent_from_json(*value);
}

}  // namespace virelant::device::reboot_continuation
