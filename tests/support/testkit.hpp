// Everything an end-to-end test needs to start the programs and speak to
// them like a Viewer.
#pragma once

#include "tests/support/accessibility_session.hpp"
#include "tests/support/caret_watch.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/image_update.hpp"
#include "tests/support/local_agent.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process_status.hpp"
#include "tests/support/rogue_atspi_app.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/tailscale_agent.hpp"
#include "tests/support/test_pointer.hpp"
#include "tests/support/unix_socket.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/ws_client.hpp"
#include "tests/support/xvfb.hpp"
