#pragma once
// Parses one complete HTTP/1.1 request held in memory, with the same parser,
// limits and framing checks as the server. For fuzzing and tests.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/request.hpp"

namespace virelant::http {

// The request, its body in memory; the parser's error text otherwise.
std::expected<Request, std::string> parse_request_bytes(std::string_view bytes,
                                                        std::uint32_t header_limit = 64 * 1024);

// The answer to a request whose framing a proxy in front of us could read
// differently, judged from its parsed header before any body is read (the
// connection is closed after it): 400 when Transfer-Encoding is present and
// its final coding is not chunked, when chunked is given twice, for
// Transfer-Encoding in HTTP/1.0; 501 for a coding other than chunked before
// the final chunked, which we do not decode. None for a sound request.
// `chunked`: whether the parser reads the body as chunked.
std::optional<std::uint16_t> framing_refusal(const Headers& headers, bool http10, bool chunked);

// Settles the host a request addresses, judged like framing: 400 for more
// than one Host, for none in HTTP/1.1, and for an absolute-form target whose
// authority is empty or carries user information. An absolute-form target's
// authority is the host addressed whatever the Host field says, so it
// replaces that field for every layer behind. HTTP/1.0 may go without.
std::optional<std::uint16_t> host_refusal(Headers& headers, std::string_view target, bool http10);

}  // namespace virelant::http
