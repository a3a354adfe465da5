/*
 * Turns the error texts of a failed upload into one code, and builds the JSON answer that carries
 * it.
 */
#include "server/files/upload_answers.hpp"

#include <nlohmann/json.hpp>

namespace virelant::files {

std::string_view upload_failure_code(const std::vector<std::string>& errors) {
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += ' ';
    joined += e;
  }
  // All texts are searched as one and the first match below wins: "write error" together with "Too
  // many files" gives TOO_MANY_FILES.
  const auto has = [&](std::string_view text) { return joined.find(text) != std::string::npos; };
  if (has("Too many files")) return "TOO_MANY_FILES";
  if (has("exceeds size limit")) return "FILE_TOO_LARGE";
  if (has("rejected")) return "INVALID_FILENAME";
  if (has("multipart stream error")) return "INVALID_MULTIPART";
  if (has("create error") || has("write error") || has("flush error") || has("read error")) return "IO_ERROR";
  return "PARTIAL_FAILURE";
}

http::Response file_errors_response(std::uint16_t status, std::string_view code, std::string_view message,
                                    const std::vector<std::string>& errors) {
  // The ordered type keeps the keys in this order; the texts must be valid UTF-8, or dump throws.
  const nlohmann::ordered_json body{{"code", code}, {"error", message}, {"errors", errors}};
  return http::Response::json_text(status, body.dump());
}

}  // namespace virelant::files
