#pragma once
// One complete HTTP answer: status, headers and a body held in memory,
// streamed from an open file or produced piece by piece. A WebSocket upgrade
// answer also carries the task that takes over the connection once it has
// switched protocols.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "server/http/headers.hpp"
#include "shared/base/unique_fd.hpp"

namespace virelant::http {

class WebSocketConnection;

using UniqueFd = base::UniqueFd;

// A regular file sent from its start, `size` bytes long. The server reads
// it on the blocking pool.
struct FileBody {
  std::shared_ptr<UniqueFd> file;
  std::uint64_t size = 0;

  // The file's last close runs off the serving threads: freeing a large
  // deleted file's blocks can wait on the device.
  static FileBody of(UniqueFd file, std::uint64_t size);
};

// The source of a streamed body: gives the body piece by piece, each once
// the previous one has been written.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next piece; empty at the end of the body; the failure's text
  // otherwise, after which nothing more is asked of it.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() = 0;
};

// A body produced after the head, which announces `size` bytes. A piece that
// fails, an end before `size` bytes or a piece past them closes the
// connection, so the client sees a cut transfer, never a clean short one.
struct StreamBody {
  std::shared_ptr<ChunkSource> source;
  std::uint64_t size = 0;
};

// What runs once a connection has switched to WebSocket.
struct UpgradeTask {
  std::function<boost::asio::awaitable<void>(std::unique_ptr<WebSocketConnection>)> run;
  std::uint64_t max_message_bytes = 64ull << 20;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::variant<std::string, FileBody, StreamBody> body;
  std::shared_ptr<const UpgradeTask> upgrade;

  // An empty body with no content type.
  static Response empty(std::uint16_t status);
  // "text/plain; charset=utf-8".
  static Response text(std::uint16_t status, std::string body);
  // "application/json" with an already serialised body.
  static Response json_text(std::uint16_t status, std::string body);

  std::uint64_t body_size() const;
  // The in-memory body ("" for a file body).
  std::string_view body_text() const;
};

// The standard reason phrase, "" for unknown codes.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace virelant::http
