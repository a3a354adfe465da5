#pragma once
// The build identity compiled into the agent and the desktop.
#include <cstdint>
#include <string>
#include <string_view>

namespace virelant::build_identity {

inline constexpr std::string_view kAgentVersion = "0.1.0";

// The compiled record text, exactly as in config/build_identity.
std::string_view record_text();

// protocolVersion of the compiled record. Stops the program when the record
// is malformed: that is a build defect, never a run-time condition.
std::uint64_t protocol_version();

// desktopVersion of the compiled record.
std::string desktop_version();

// First seven characters of the source revision recorded at build time.
std::string short_revision();

// Validates a record text; used by protocol_version and by the tests.
// Returns the protocol version or the fatal message.
struct ParsedRecord {
  std::uint64_t protocol_version = 0;
  std::string desktop_version;
  std::string error;  // empty when valid
};
ParsedRecord parse_record(std::string_view text);

}  // namespace virelant::build_identity
