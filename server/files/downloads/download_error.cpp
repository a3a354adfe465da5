/*
 * Gives each download error its status, code and text from one constant table. The enum's number
 * is the row index, and the three getters and the JSON answer read the same row, so they cannot
 * disagree.
 */
#include "server/files/downloads/download_error.hpp"

#include "server/files/file_error.hpp"
#include "server/http/response.hpp"

namespace virelant::downloads {
namespace {

struct Row {
  std::uint16_t status;
  std::string_view code;
  std::string_view text;
};

// The rows stand in the order of the DownloadError enumerators: NotFound has the value 9 and takes
// the tenth row, the 404 with NOT_FOUND. A kind added or moved in the enum needs the same change
// here.
constexpr Row kRows[] = {
    {400, "INVALID_PATH", "Invalid download path"},
    {403, "FORBIDDEN", "Only the Viewer Admin can choose the download folder"},
    {404, "SOURCE_UNAVAILABLE", "The folder is unavailable on the Target Mac"},
    {403, "SOURCE_REVOKED", "The Target owner revoked access to this folder"},
    {403, "ACCESS_REQUIRED", "Request a replacement through Virelant Desktop"},
    {409, "ALREADY_ACTIVE", "This folder is already the download source"},
    {409, "REQUEST_PENDING", "A replacement request is already waiting for the Target owner"},
    {409, "SOURCE_CHANGED", "The download folder changed. Refresh the file list."},
    {409, "SOURCE_BUSY", "A download or folder change is in progress. Try again shortly."},
    {404, "NOT_FOUND", "File not found"},
    {500, "IO_ERROR", "Could not read or save the download folder on the Target Mac"},
};

// The index is not checked, so each enumerator must have its row.
const Row& row(DownloadError error) { return kRows[static_cast<std::size_t>(error)]; }

}  // namespace

std::uint16_t error_status(DownloadError error) { return row(error).status; }
std::string_view error_code(DownloadError error) { return row(error).code; }
std::string_view error_text(DownloadError error) { return row(error).text; }

http::Response download_error_response(DownloadError error) {
  return files::file_error_response(error_status(error), error_code(error), error_text(error));
}

}  // namespace virelant::downloads
