#pragma once
// The agent's single owner of native input state: which connection holds
// which keys and buttons, every Viewer input message run on a blocking worker
// under the sender's live authority, and the release of whatever a connection
// pressed when it loses its authority, leaves, or the agent shuts down.
//
// Lock order: lane (mouse before keyboard) -> held -> roster. Nothing takes
// the held lock while holding the roster lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/device/click_diagnostic.hpp"
#include "server/device/input_backend.hpp"
#include "server/device/input_execution.hpp"
#include "server/device/rate_limit.hpp"
#include "server/session/connection_authority.hpp"
#include "server/session/viewer_messages.hpp"
#include "shared/async/notifier.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::device::input::lifecycle {

using session::ConnectionAuthority;

// A one-permit asynchronous lock ordering one kind of input work.
class Lane {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Lane* lane) : lane_(lane) {}
    Permit(Permit&& o) noexcept : lane_(o.lane_) { o.lane_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return lane_ != nullptr; }

   private:
    Lane* lane_ = nullptr;
  };
  boost::asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();

 private:
  std::mutex mutex_;
  bool taken_ = false;
  async::detail::Notifier released_;
};

struct Owner {
  std::shared_ptr<ConnectionAuthority> authority;
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::uint64_t connection_id = 0;
  std::uint64_t generation = 0;

  bool same_connection(std::uint64_t id, std::uint64_t gen) const {
    return connection_id == id && generation == gen;
  }
  // Abandoned, revoked, receiver ended, or its role work moved on.
  bool stale_for_everybody() const;
  bool live_for(std::uint64_t id, std::uint64_t gen) const {
    return same_connection(id, gen) && !stale_for_everybody();
  }
};

struct Held {
  std::vector<backend::MouseButton> buttons;
  std::vector<std::string> keys;
  std::vector<std::string> drag_modifiers;
  std::optional<Owner> mouse_owner;
  std::optional<Owner> keyboard_owner;
  std::optional<backend::MouseButton> drag_button;
};

inline constexpr std::size_t kMaxHeldKeys = 256;
inline constexpr std::chrono::seconds kCleanupLimit{5};

class InputLifecycle final : public session::InputReleaser,
                             public std::enable_shared_from_this<InputLifecycle> {
 public:
  // `executor` runs the cleanup tasks; without one a request is only counted.
  InputLifecycle(std::shared_ptr<backend::InputBackend> backend,
                 std::optional<boost::asio::any_io_executor> executor);

  // The agent state's lifecycle, created on first use from its input back end.
  static std::shared_ptr<InputLifecycle> get_or_create(AppState& state,
                                                       std::optional<boost::asio::any_io_executor> executor);
  // Nothing when no input message ever came and shutdown has not begun.
  static std::shared_ptr<InputLifecycle> existing(AppState& state);

  // Never blocks; callable from any thread. Requests coalesce into one task.
  void request_cleanup();
  void request_cleanup(std::uint64_t /*connection_id*/) override { request_cleanup(); }

  // Mouse phase, then keyboard phase; `target` also releases that
  // connection's live holdings.
  boost::asio::awaitable<void> cleanup(std::optional<std::uint64_t> target);

  // At most 5 s each. finish_connection does nothing when no lifecycle exists.
  static boost::asio::awaitable<void> finish_connection(std::shared_ptr<AppState> state,
                                                        std::uint64_t connection_id);
  static boost::asio::awaitable<void> finish_shutdown(std::shared_ptr<AppState> state);

  // Marks shutting down; every authorisation fails from now on.
  void begin_shutdown() { shutting_down_.store(true, std::memory_order_seq_cst); }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  backend::InputBackend& backend() { return *backend_; }
  std::mutex& held_mutex() { return held_mutex_; }
  Held& held() { return held_; }  // only under held_mutex()
  Lane& mouse_lane() { return mouse_lane_; }
  Lane& keyboard_lane() { return keyboard_lane_; }

  // Test hook: replaces the click pause and other waits of execution.
  ExecutionOptions execution_options;

 private:
  boost::asio::awaitable<void> run_cleanup_task();

  std::shared_ptr<backend::InputBackend> backend_;
  std::optional<boost::asio::any_io_executor> executor_;
  Lane mouse_lane_;
  Lane keyboard_lane_;
  std::mutex held_mutex_;
  Held held_;
  std::atomic<std::uint64_t> cleanup_requests_{0};
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> cleanup_scheduled_{false};
};

// Releases under the held lock (the caller holds it).
backend::Result release_keys(Held& held, backend::InputBackend& backend);
backend::Result release_mouse(Held& held, backend::InputBackend& backend);
backend::Result release_drag_modifiers(Held& held, backend::InputBackend& backend,
                                       std::uint64_t connection_id, std::uint64_t generation);
// One back-end call: failures and escaping exceptions become fixed texts.
template <class F>
backend::Result native(F&& call);

// Marks the receiver of an authority as ended (its owner becomes stale).
void mark_receiver_ended(const std::shared_ptr<ConnectionAuthority>& authority);
bool receiver_ended(const std::shared_ptr<ConnectionAuthority>& authority);

// Held by the /ws receiver loop for as long as it runs.
class ReceiverGuard {
 public:
  ReceiverGuard(std::shared_ptr<AppState> state, std::shared_ptr<ConnectionAuthority> authority)
      : state_(std::move(state)), authority_(std::move(authority)) {}
  ReceiverGuard(const ReceiverGuard&) = delete;
  ReceiverGuard& operator=(const ReceiverGuard&) = delete;
  ~ReceiverGuard();

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ConnectionAuthority> authority_;
};

// Runs one input message of the connection (session_token, connection_id):
// only the current Controller's messages reach a worker. `conn_state` is lent
// to the work and given back when it finishes.
boost::asio::awaitable<void> dispatch(std::shared_ptr<AppState> state, std::string session_token,
                                      std::uint64_t connection_id, session::InputMessage message,
                                      std::optional<device::input_debug::ClickDiagnostic> diagnostic,
                                      rate::ConnState& conn_state, rate::RateLimits limits,
                                      bool session_check, std::int32_t origin_x, std::int32_t origin_y);

}  // namespace virelant::device::input::lifecycle

#include "server/device/native_call.inl"
