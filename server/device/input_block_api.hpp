#pragma once
// GET /api/input-block, POST /api/input-block/enable and /disable: any
// authenticated session reads Block Target Input; only the current Admin
// switches it, and not while a remote restart is pending.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http/headers.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::device::input_block {

enum class InputBlockCommand { Enable, Disable };

boost::asio::awaitable<http::Response> input_block_status_handler(std::shared_ptr<AppState> state,
                                                                  const http::Headers& headers);
boost::asio::awaitable<http::Response> input_block_command_handler(std::shared_ptr<AppState> state,
                                                                   const http::Headers& headers,
                                                                   InputBlockCommand command);

// The three routes (1,024-byte body limit on the POSTs).
void mount_input_block_routes(http::Router& router, const std::shared_ptr<AppState>& state);

}  // namespace virelant::device::input_block
