#pragma once
// The content type and attachment disposition of a downloaded file, chosen
// from its name alone.
#include <string>
#include <string_view>

namespace virelant::files {

// By the extension (the text after the last "." that is not the name's
// first character), lower-cased; "application/octet-stream" when unknown.
// Never with a charset.
std::string_view files_content_type(std::string_view name);

// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded name>
std::string files_content_disposition(std::string_view name);

}  // namespace virelant::files
