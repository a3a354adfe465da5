#pragma once
// The handle of an agent the desktop launched (the shared child-process
// handle): dropping a handle whose child was not reaped kills the child.
#include "shared/child_process/child_process.hpp"

namespace virelant::supervision {

using child_process::AgentChild;
using child_process::AgentSpawn;
using child_process::ChildExit;
using child_process::SpawnedAgent;

}  // namespace virelant::supervision
