#pragma once
// POST /api/files/upload: multipart form data read as a stream. Text parts
// name the destination and the conflict policy; each file part is written
// into a hidden scratch folder beside its target and then published under
// its final name, so a half-written file is never visible. Failures of
// single files are collected as texts and answered together.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/files/file_service.hpp"
#include "server/http/multipart.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::files {

struct UploadLimits {
  std::uint64_t max_file_bytes = 0;
  std::uint32_t max_files = 0;
};

namespace upload_outcome {
struct MissingDestination {};
struct InvalidDestination {};
struct DestinationNotFound {};
struct DestinationNotFolder {};
struct Done {
  std::vector<std::string> saved;
  std::vector<std::string> errors;
  // The last file that the policy "error" refused.
  std::optional<std::string> conflict;
};
}  // namespace upload_outcome

using UploadOutcome =
    std::variant<upload_outcome::Done, upload_outcome::MissingDestination, upload_outcome::InvalidDestination,
                 FileDomainError, upload_outcome::DestinationNotFound, upload_outcome::DestinationNotFolder>;

// Reads the parts one after the other until the body ends, a destination
// fails, or the stream or the file count stops it.
// Its lines are `cause`'s.
boost::asio::awaitable<UploadOutcome> stream_files_upload(UploadLimits limits, const FileService& service,
                                                          http::Multipart& form, logging::Cause cause);

// How a failed read of an upload's body is logged: an error, except for a
// body the server cut at shutdown, which is only a warning.
logging::Level upload_read_failure_level(const http::MultipartError& error);

// The code of a failed upload from its error texts.
std::string_view upload_failure_code(const std::vector<std::string>& errors);
// {"code":…,"error":…,"errors":[…]} with `status`.
http::Response file_errors_response(std::uint16_t status, std::string_view code, std::string_view message,
                                    const std::vector<std::string>& errors);
http::Response files_upload_response(const UploadOutcome& outcome);

// "{stem} ({n}){ext}", the name the policy "keep_both" tries for n ≥ 1.
std::string keep_both_name(std::string_view base, std::uint32_t n);

boost::asio::awaitable<http::Response> files_upload_handler(std::shared_ptr<AppState> state,
                                                            http::Request& request);

}  // namespace virelant::files
