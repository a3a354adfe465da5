#pragma once
// Parses one complete HTTP/1.1 request held in memory, with the same parser
// and limits as the server. For fuzzing and tests.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/http/request.hpp"

namespace virelant::http {

// The request, its body in memory; the parser's error text otherwise.
std::expected<Request, std::string> parse_request_bytes(std::string_view bytes, std::uint32_t header_limit = 64 * 1024);

}  // namespace virelant::http
