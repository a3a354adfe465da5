#pragma once
// POST /api/files/download: one regular file of a root, streamed from the
// open descriptor with its length announced up front, and the attachment
// headers that every Files download shares.
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/files/files_api.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"

namespace virelant::files {

// 200 with attachment_headers (Accept-Ranges "bytes", but a Range header is
// never read), the file from its start as the body. A body that cannot be
// sent whole ends the connection instead of ending short.
http::Response attachment_response(std::string_view content_type, std::string disposition, http::UniqueFd fd,
                                   std::uint64_t size);

boost::asio::awaitable<http::Response> files_download_handler(std::shared_ptr<AppState> state,
                                                              const http::Headers& headers,
                                                              FilesPathRequest body);

}  // namespace virelant::files
