// The client side of a local stream socket, as the desktop opens the
// agent's credential socket.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace virelant::testkit {

// A connected descriptor, or -1.
int connect_unix(const std::filesystem::path& path);

// Everything the peer sends until it closes; none when it has not closed
// within `limit`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit);

}  // namespace virelant::testkit
