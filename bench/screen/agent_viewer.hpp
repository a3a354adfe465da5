#pragma once
// A Viewer of the agent's /ws over loopback that acknowledges every image
// update right after it arrives, as the web Viewer does once it has drawn.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "bench/screen/update_record.hpp"

namespace virelant::bench::screen {

struct ViewerEnd {
  std::string why;  // the close frame's code and reason, or the transport error
};

class AgentViewer {
 public:
  // Connects and completes the handshake; in Local mode the agent answers
  // "session_auth_ok" unprompted. With a session token (the modes that
  // pair), it is sent as the first message.
  static std::expected<std::unique_ptr<AgentViewer>, std::string> connect(
      std::uint16_t port, const std::string& host = "127.0.0.1", const std::string& token = {});
  ~AgentViewer();

  // Reads until the connection ends; every image update is acknowledged
  // before `on_update` sees it.
  ViewerEnd run(const std::function<void(UpdateRecord)>& on_update);
  // Unblocks `run` from another thread.
  void shutdown();
  // From now on, every update covering (x, y) (screen pixels) is decoded and
  // the colour there recorded. Call before `run`.
  void probe(std::uint32_t x, std::uint32_t y);
  // Sends a text message from any thread, beside `run`'s acknowledgements.
  bool send_text(const std::string& text);

  struct Impl;

 private:
  explicit AgentViewer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text a Viewer sends once it shows `generation`.
std::string displayed_ack(std::uint64_t generation);

}  // namespace virelant::bench::screen
