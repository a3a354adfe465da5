#pragma once
// The content type and attachment disposition of a downloaded file, chosen
// from its name alone, and the headers every download answer starts with.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/headers.hpp"

namespace virelant::files {

// By the extension (the text after the last "." that is not the name's
// first character), lower-cased; "application/octet-stream" when unknown.
// Never with a charset.
std::string_view files_content_type(std::string_view name);

// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded name>
std::string files_content_disposition(std::string_view name);

// Content-Type, Content-Disposition, Content-Length and Accept-Ranges "bytes",
// in that order. The HTTP layer writes its own length where Content-Length
// stands; `size` must be the body's.
http::Headers attachment_headers(std::string_view content_type, std::string disposition, std::uint64_t size);

}  // namespace virelant::files
