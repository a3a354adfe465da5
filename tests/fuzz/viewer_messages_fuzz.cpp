// Feeds arbitrary bytes to the Viewer message parsers; under the sanitizers
// any out-of-bounds read or undefined behaviour traps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/session/viewer_messages.hpp"

namespace vm = virelant::session::viewer_messages;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vm::parse_input_message(text);
  if (auto auth = vm::parse_session_auth_message(text); auth && auth->screen_connection)
    (void)vm::parse_screen_connection_request(std::string_view(*auth->screen_connection));
  (void)vm::parse_screen_connection_request(text);
  return 0;
}
