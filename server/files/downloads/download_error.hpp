#pragma once
// The error of everything in the download folder: eleven fixed kinds, each
// with one status, code and text.
#include <cstdint>
#include <string_view>

namespace virelant::http {
struct Response;
}

namespace virelant::downloads {

enum class DownloadError : std::uint8_t {
  InvalidPath,
  Forbidden,
  SourceUnavailable,
  SourceRevoked,
  AccessRequired,
  AlreadyActive,
  RequestPending,
  SourceChanged,
  SourceBusy,
  NotFound,
  IoError,
};

std::uint16_t error_status(DownloadError error);
std::string_view error_code(DownloadError error);
std::string_view error_text(DownloadError error);

// The JSON error body {"code", "error"} with the kind's status.
http::Response download_error_response(DownloadError error);

}  // namespace virelant::downloads
