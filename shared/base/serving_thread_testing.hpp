#pragma once
// For tests alone: the hold that only the agent's start-up and shutdown
// make otherwise.
#include "shared/base/serving_thread.hpp"

namespace virelant::base {

class ServingThreadTestAccess {
 public:
  static NotServingYet hold() noexcept { return NotServingYet(); }
};

}  // namespace virelant::base
