#!/usr/bin/env bash
# Idle cost on a still screen with the pointer resting on it: the agent (and
# x11vnc or x0vncserver beside it) on a private 1920x1080x24 Xvfb with one
# Viewer connected; after the first picture, the server's CPU and its
# threads' wake-ups over a quiet period (bench/screen_update_bench --mode
# idle). Prints the RESULT lines.
#   bench/idle_cpu.sh [agent|vnc|x0vnc|both|all] [BUILD_DIR]      (default: agent build/release)
# Environment:
#   SECONDS_IDLE   length of the quiet period (60)
#   VIEWERS        Viewers connected (1; 0 measures the server alone)
#   RUNS           measurements, each on a fresh server (3)
#   AGENT_BIN      the agent to measure (BUILD_DIR/bin/virelant-server)
#   AGENT_FPS      the agent's VIRELANT_TARGET_FPS (its default, 10)
#   X11VNC_FLAGS   x11vnc's polling flags (none: its defaults)
#   X0VNC_FLAGS    X0tigervnc's settings (none: its defaults)
# Target: the agent at most 0.5 % of a core with one Viewer. The VNC servers
# come with scripts/setup. Everything started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
SIDE=${1:-agent}
BUILD=${2:-build/release}
SECONDS_IDLE=${SECONDS_IDLE:-60}
VIEWERS=${VIEWERS:-1}
RUNS=${RUNS:-3}
X11VNC_FLAGS=${X11VNC_FLAGS:-}
X0VNC_FLAGS=${X0VNC_FLAGS:-}

# shellcheck source=bench/common.sh
source bench/common.sh
side_by_side_programs "$SIDE" "$BUILD"
work=$(mktemp -d)
trap 'cleanup; rm -rf "$work"' EXIT

measure() {
  local target=$1 port=$2 pid=$3
  shift 3
  "$bench_bin" --target "$target" --port "$port" --display ":$DISPLAY_NUM" --mode idle \
    --viewers "$VIEWERS" --seconds "$SECONDS_IDLE" --server-pid "$pid" "$@"
}

run_agent() {
  echo "== agent ($agent_bin), $VIEWERS Viewer(s), ${SECONDS_IDLE} s${AGENT_FPS:+, VIRELANT_TARGET_FPS=$AGENT_FPS}"
  machine_facts
  start_xvfb
  start_local_agent ${AGENT_FPS:+VIRELANT_TARGET_FPS="$AGENT_FPS"} || return 1
  measure agent "$AGENT_PORT" "$AGENT_PID"
  cleanup
}

run_vnc() {
  echo "== x11vnc ${X11VNC_FLAGS:-(default polling)}, $VIEWERS Viewer(s), ${SECONDS_IDLE} s"
  machine_facts
  start_xvfb
  # shellcheck disable=SC2086 # the flags are a list
  start_x11vnc $X11VNC_FLAGS || return 1
  measure vnc "$VNC_PORT" "$VNC_PID"
  cleanup
}

run_x0vnc() {
  echo "== x0vncserver (X0tigervnc) ${X0VNC_FLAGS:-(its defaults)}, $VIEWERS Viewer(s), ${SECONDS_IDLE} s"
  machine_facts
  start_xvfb
  # shellcheck disable=SC2086 # the settings are a list
  start_x0vncserver $X0VNC_FLAGS || return 1
  measure vnc "$VNC_PORT" "$VNC_PID"
  cleanup
}

for _ in $(seq "$RUNS"); do run_sides; done
