#pragma once
// Caret following for one watching connection: the requests the receiver
// builds (watch start, click, other input), the worker thread that asks
// Accessibility where the focused caret is and answers "caret_update" texts
// on the connection's reply queue, and the format of those texts.
//
// The receiver and the worker meet only in the shared pending-request slot.
// At most one request waits; an input request never displaces a waiting
// watch start or click. Only the Controller's own live connection is
// answered; the roster is checked before and after every query.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "server/live/caret_geometry.hpp"
#include "server/media/capture_health.hpp"

namespace virelant {
struct AppState;
}
namespace virelant::platform::accessibility {
class Accessibility;
}

namespace virelant::live::caret {

enum class CaretTrigger { WatchStart, Tap, Input };
enum class CaretSource { Caret, Tap, Unavailable };

std::string_view caret_trigger_text(CaretTrigger trigger);
std::string_view caret_source_text(CaretSource source);

struct CaretRequest {
  CaretTrigger trigger = CaretTrigger::Input;
  std::optional<std::uint64_t> tap_id;
  // Source-image pixels; only finite, non-negative and inside the image.
  std::optional<std::pair<double, double>> tap_position;
  std::string watch_token;
  std::uint64_t request_id = 0;
  // The captured display in the space and units of Accessibility rectangles.
  double display_origin_x = 0;
  double display_origin_y = 0;
  double display_width = 0;
  double display_height = 0;
  std::uint32_t display_id = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  bool operator==(const CaretRequest&) const = default;
};

// Nothing without a captured frame on a listed display of non-zero size.
std::optional<CaretRequest> build_caret_request(const AppState& state, const media::FrameWatchValue& latest,
                                                std::string token, std::uint64_t request_id,
                                                CaretTrigger trigger, std::optional<std::uint64_t> tap_id,
                                                std::optional<std::pair<double, double>> tap_position);

struct CaretUpdate {
  std::string token;
  std::uint64_t request_id = 0;
  CaretTrigger trigger = CaretTrigger::Input;
  std::optional<std::uint64_t> tap_id;
  CaretSource source = CaretSource::Unavailable;
  std::optional<CaretReason> reason;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> line_height;
  bool multiline = false;
  std::uint32_t display_id = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  bool operator==(const CaretUpdate&) const = default;

  // The "caret_update" text: fixed key order, absent members left out,
  // geometry rounded to two decimals.
  std::string to_json() const;
};

// The update for a measured caret.
CaretUpdate caret_update(const CaretRequest& request, const MappedCaret& caret);

// The update when nothing was measured. A click may, once per worker
// (`tap_fallback_used`), answer its own position as a 1x1 caret, except
// for a secure field or a caret off the captured display.
CaretUpdate fallback_or_unavailable(const CaretRequest& request, CaretReason reason, bool& tap_fallback_used);

// The connection is the Controller's live connection (roster not quarantined).
bool authorized(AppState& state, std::string_view session_key, std::uint64_t connection_id);

// Puts a text on the connection's reply queue without waiting; false when
// the queue is full or gone. Must be callable from any thread.
using ReplySink = std::function<bool(std::string)>;

struct CaretWorkerOptions {
  // Null: this system's Accessibility.
  std::shared_ptr<platform::accessibility::Accessibility> accessibility;
  // At most one input-triggered query per spacing.
  std::chrono::milliseconds input_spacing{90};
  // Pause before a watch start or click query, so the click can land first.
  std::chrono::milliseconds settle_delay{50};
  // Null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Null: a wait that ending the session cuts short. The worker checks the
  // stop flag after every sleep either way.
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

struct Shared;

class CaretSession {
 public:
  // Starts the worker thread "virelant-caret". When the thread cannot be
  // started the session exists but is not alive.
  static std::unique_ptr<CaretSession> start(ReplySink replies, std::shared_ptr<AppState> state,
                                             std::string session_key, std::uint64_t connection_id,
                                             std::string token);
  static std::unique_ptr<CaretSession> start(ReplySink replies, std::shared_ptr<AppState> state,
                                             std::string session_key, std::uint64_t connection_id,
                                             std::string token, CaretWorkerOptions options);

  // Stops the worker without waiting for it.
  ~CaretSession();
  CaretSession(const CaretSession&) = delete;
  CaretSession& operator=(const CaretSession&) = delete;

  // Queues `request` for the worker; dropped when its token is not this
  // session's or the worker is not alive.
  void request(CaretRequest request);
  // Adopts `token` and drops the pending request; false when not alive.
  bool rekey(std::string token);
  // The worker runs and has not been told to stop.
  bool is_alive() const;
  const std::string& token() const { return token_; }

 private:
  CaretSession(std::shared_ptr<Shared> shared, std::string token);

  std::shared_ptr<Shared> shared_;
  std::string token_;
  std::optional<std::jthread> worker_;
};

}  // namespace virelant::live::caret
