#pragma once
// Tests only: a scripted capture back end whose state the test keeps after
// the back end itself moved into the code under test.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/media/backend_selection.hpp"

namespace virelant::media::testing {

struct FakeBackendState {
  std::mutex mutex;
  std::string name = "screencapturekit";
  bool selects_displays = true;
  std::uint32_t main_display = 1;
  std::deque<VoidResult> start_results;  // empty: success
  VoidResult stop_result;
  VoidResult exclusion_result;
  std::vector<std::string> calls;
  std::optional<std::uint32_t> desired;
  std::optional<std::uint32_t> captured;
  CaptureBackendStatus status{std::nullopt, "BGRA", 1920, 1080, false};
  std::shared_ptr<LatestFrameSlot> slot;
  bool destroyed = false;
  std::optional<bool> viewers_streaming;  // the last hint

  void call(std::string what) { calls.push_back(std::move(what)); }
};

class FakeBackend final : public ScreenCaptureBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeBackendState> state) : state_(std::move(state)) {}
  ~FakeBackend() override {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
  }
  std::string_view name() const override { return state_->name; }
  VoidResult start(std::shared_ptr<LatestFrameSlot> slot) override {
    std::lock_guard lock(state_->mutex);
    state_->call("start");
    state_->slot = std::move(slot);
    VoidResult result;
    if (!state_->start_results.empty()) {
      result = state_->start_results.front();
      state_->start_results.pop_front();
    }
    if (result) {
      state_->status.running = true;
      if (state_->selects_displays) state_->captured = state_->desired.value_or(state_->main_display);
    }
    return result;
  }
  VoidResult stop() override {
    std::lock_guard lock(state_->mutex);
    state_->call("stop");
    state_->status.running = false;
    return state_->stop_result;
  }
  CaptureBackendStatus status() const override {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }
  VoidResult set_privacy_excluded_window_ids(const std::vector<std::uint32_t>& ids) override {
    std::lock_guard lock(state_->mutex);
    state_->call("exclude " + std::to_string(ids.size()));
    return state_->exclusion_result;
  }
  std::optional<std::uint32_t> capture_display_id() const override {
    std::lock_guard lock(state_->mutex);
    return state_->captured;
  }
  void set_desired_display(std::optional<std::uint32_t> display) override {
    std::lock_guard lock(state_->mutex);
    state_->call(display ? "desire " + std::to_string(*display) : std::string("desire none"));
    if (state_->selects_displays) state_->desired = display;
  }
  void set_viewers_streaming(bool streaming) override {
    std::lock_guard lock(state_->mutex);
    state_->viewers_streaming = streaming;
  }

 private:
  std::shared_ptr<FakeBackendState> state_;
};

// A factory over two scripted back ends.
inline CaptureBackendFactory fake_factory(std::shared_ptr<FakeBackendState> x11,
                                          std::shared_ptr<FakeBackendState> legacy) {
  CaptureBackendFactory f;
  f.x11 = [x11](std::uint32_t) { return std::make_unique<FakeBackend>(x11); };
  f.legacy = [legacy](std::uint32_t, std::shared_ptr<SharedCaptureStatus> status) {
    {
      std::lock_guard lock(legacy->mutex);
      legacy->status.pixel_format = status->get().pixel_format;
    }
    return std::make_unique<FakeBackend>(legacy);
  };
  return f;
}

inline std::shared_ptr<FakeBackendState> legacy_state() {
  auto s = std::make_shared<FakeBackendState>();
  s->name = "legacy";
  s->selects_displays = false;
  s->status.width = s->status.height = 0;
  return s;
}

}  // namespace virelant::media::testing
