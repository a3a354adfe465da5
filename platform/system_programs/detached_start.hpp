#pragma once
// Starts a program that outlives its starter, as a service manager or a
// desktop launcher would: in a session of its own, standard streams on
// /dev/null, not a child of the caller (nothing to reap).
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace virelant::platform::system_programs {

// `program` is a path, or a name looked up in PATH. Succeeds once the
// program has been executed; an error when it was not found or could not
// be executed.
std::expected<void, std::error_code> start_detached(const std::string& program,
                                                    const std::vector<std::string>& arguments);

}  // namespace virelant::platform::system_programs
