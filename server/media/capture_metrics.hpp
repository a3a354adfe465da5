#pragma once
// What the capture supervisor reports to the remote performance metrics.
// The metrics implement this; every call may do nothing while reporting is
// off, and the supervisor relies on no result.
#include <chrono>
#include <memory>
#include <string_view>

#include "server/media/captured_frame.hpp"

namespace virelant::media {

class CaptureMetrics {
 public:
  virtual ~CaptureMetrics() = default;
  virtual void set_capture_backend(std::string_view name, std::shared_ptr<CaptureBackendStats> stats) = 0;
  virtual void record_capture(std::chrono::nanoseconds duration, bool succeeded) = 0;
  virtual void record_hash(std::chrono::nanoseconds duration) = 0;
  virtual void record_skipped_unchanged() = 0;
  // Whether remote performance reporting is switched on.
  virtual bool enabled() const = 0;
};

}  // namespace virelant::media
