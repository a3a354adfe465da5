#pragma once
// The one shared state of the agent, built once by the start-up sequence and
// shared by reference count with every handler and task. AppState has no lock
// of its own: each member that changes at run time brings its own
// synchronisation, plain values are fixed for the life of the process.
//
// Members are declared in release order. Areas add their members here when
// they land; keep heavy headers out (forward-declare and hold shared_ptr).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/core/config.hpp"

namespace virelant {

struct AppState {
  // --- members with interior state (release order) ---

  // Mode label shown by the status API.
  std::string access_mode_label;

  std::string target_id;               // from target-identity.json
  std::string agent_instance_id;       // new UUID v7 per start

  std::string cached_page;             // index.html of the web client folder, or empty

  // --- plain values fixed at start-up ---
  std::chrono::seconds idle_viewer_timeout{3600};
  std::uint64_t idle_session_lifetime_secs = 1440 * 60;
  std::uint64_t absolute_session_lifetime_secs = 10080 * 60;
  std::uint64_t upload_max_file_bytes = 50ull * 1024 * 1024;
  std::uint32_t upload_max_files = 5;
  bool mode_requires_pairing = false;
  AccessMode access_mode = AccessMode::Local;
};

std::string_view access_mode_label(AccessMode mode);

}  // namespace virelant
