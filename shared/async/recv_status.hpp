#pragma once
// Why a blocking receive for plain threads returned no value.

namespace virelant::async {

enum class RecvStatus {
  Received,  // a value was returned
  TimedOut,  // the timeout passed; the channel may still deliver later
  Closed,    // nothing more will ever arrive
};

}  // namespace virelant::async
