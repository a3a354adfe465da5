#pragma once
// The answers of an upload that stored nothing, shared by the files upload
// and the quick upload.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/response.hpp"

namespace virelant::files {

// The code of a failed upload from its error texts.
std::string_view upload_failure_code(const std::vector<std::string>& errors);
// {"code":…,"error":…,"errors":[…]} with `status`.
http::Response file_errors_response(std::uint16_t status, std::string_view code, std::string_view message,
                                    const std::vector<std::string>& errors);

}  // namespace virelant::files
