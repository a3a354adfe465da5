#!/usr/bin/env bash
# Screen updates to acknowledging Viewers over loopback: the agent against
# x11vnc (and TigerVNC's x0vncserver), each on its own private 1920x1080x24
# Xvfb with the same workload (bench/screen_update_bench). Prints the RESULT
# lines of each measurement.
#   bench/screen_compare.sh [agent|vnc|x0vnc|both|all] [BUILD_DIR]      (default: both build/release)
#   (vnc: x11vnc; both: agent and x11vnc; all: agent, x11vnc and x0vncserver)
# Environment:
#   SHORT=1          20-second load instead of 5 minutes
#   LOAD_SECONDS     load duration (300, or 20 with SHORT=1)
#   VIEWERS          Viewers in the load run (8)
#   SAMPLES          squares drawn in the latency run, clicks in the click run (40)
#   VNC_ENCODINGS    RFB encoding profiles to measure ("tight zrle")
#   X11VNC_FLAGS     x11vnc polling and threading flags ("-wait 10 -defer 10 -threads")
#   X0VNC_FLAGS      X0tigervnc settings (none: its defaults, a 30 ms polling cycle)
#   WORKLOADS        load workloads ("scroll w1 w3 pointer"): scroll at 10 fps with VIEWERS
#                    Viewers; w1, w3 and pointer (the pointer moving in circles over the still
#                    picture) at 30 fps with W_VIEWERS Viewers (1); the agent runs at
#                    VIRELANT_TARGET_FPS=30 (AGENT_FPS)
#   MEASURES         what runs before the load workloads ("latency click"): latency draws
#                    squares on a still screen; click clicks a marker that changes colour
#                    under W1 at 30 fps (click to pixel, median and p95); click_still,
#                    click_still_pointer and click_still_moved click it on a still screen with
#                    the window's pointer invisible, shown and resting on the click spot, or
#                    shown and moved off the spot MOVE_BEFORE_MS (20) before each click;
#                    huge_pointer sets an 8192x8192 pointer under W1 for 10 s, then a 16x16
#                    one (longest time without an update, resident memory before and after)
#   AGENT_BIN        the agent to measure (BUILD_DIR/bin/virelant-server)
#   FLAT=1           only the flatness run: W1 for 10 minutes (LOAD_SECONDS, 600) with
#                    one Viewer; the agent's resident memory is printed minute by minute
# The VNC servers come with scripts/setup. Everything started here is
# stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
SIDE=${1:-both}
BUILD=${2:-build/release}
MEASURES=${MEASURES:-"latency click"}
if [ "${FLAT:-0}" = 1 ]; then
  LOAD_SECONDS=${LOAD_SECONDS:-600}
  MEASURES=""
  WORKLOADS=w1
elif [ "${SHORT:-0}" = 1 ]; then
  LOAD_SECONDS=${LOAD_SECONDS:-20}
else
  LOAD_SECONDS=${LOAD_SECONDS:-300}
fi
VIEWERS=${VIEWERS:-8}
SAMPLES=${SAMPLES:-40}
VNC_ENCODINGS=${VNC_ENCODINGS:-"tight zrle"}
X11VNC_FLAGS=${X11VNC_FLAGS:-"-wait 10 -defer 10 -threads"}
X0VNC_FLAGS=${X0VNC_FLAGS:-}
WORKLOADS=${WORKLOADS:-"scroll w1 w3 pointer"}
W_VIEWERS=${W_VIEWERS:-1}
AGENT_FPS=${AGENT_FPS:-30}

# shellcheck source=bench/common.sh
source bench/common.sh
side_by_side_programs "$SIDE" "$BUILD"
work=$(mktemp -d)
trap 'cleanup; rm -rf "$work"' EXIT

# The latency run, then one load run per workload, against a running server.
# Peak memory (VmHWM) is the server's whole life so far: each workload runs
# on a fresh server.
measure() {
  local target=$1 port=$2 server_pid=$3 workload=$4
  shift 4
  local rc=0
  if [ "$workload" = latency ]; then
    "$bench_bin" --target "$target" --port "$port" --display ":$DISPLAY_NUM" --mode latency \
      --samples "$SAMPLES" "$@" || rc=$?
    return $rc
  fi
  if [ "$workload" = click ]; then
    "$bench_bin" --target "$target" --port "$port" --display ":$DISPLAY_NUM" --mode click --fps 30 \
      --samples "$SAMPLES" "$@" || rc=$?
    return $rc
  fi
  if [ "$workload" = huge_pointer ]; then
    "$bench_bin" --target "$target" --port "$port" --display ":$DISPLAY_NUM" --mode huge_pointer --fps 30 \
      --seconds 10 --server-pid "$server_pid" "$@" || rc=$?
    return $rc
  fi
  local still=()
  case "$workload" in
    click_still) still=(--pointer hidden) ;;
    click_still_pointer) still=(--pointer shown) ;;
    click_still_moved) still=(--pointer shown --move-before-ms "${MOVE_BEFORE_MS:-20}") ;;
  esac
  if [ ${#still[@]} -gt 0 ]; then
    "$bench_bin" --target "$target" --port "$port" --display ":$DISPLAY_NUM" --mode click --fps 30 \
      --screen still "${still[@]}" --samples "$SAMPLES" "$@" || rc=$?
    return $rc
  fi
  local viewers=$VIEWERS fps=10
  if [ "$workload" != scroll ]; then viewers=$W_VIEWERS; fps=30; fi
  "$bench_bin" --target "$target" --port "$port" --display ":$DISPLAY_NUM" --mode load --workload "$workload" \
    --fps "$fps" --viewers "$viewers" --seconds "$LOAD_SECONDS" --server-pid "$server_pid" \
    --xvfb-pid "$XVFB_PID" "$@" || rc=$?
  return $rc
}

start_agent() {
  start_xvfb
  start_local_agent VIRELANT_TARGET_FPS="$1"
}

run_agent() {
  local what fps rc
  for what in $MEASURES $WORKLOADS; do
    # The scroll load and the latency run keep the agent's default pace.
    fps=10
    case "$what" in w1 | w3 | pointer | click* | huge_pointer) fps=$AGENT_FPS ;; esac
    echo "== agent ($agent_bin), $what, VIRELANT_TARGET_FPS=$fps"
    machine_facts
    start_agent "$fps" || return 1
    rc=0
    measure agent "$AGENT_PORT" "$AGENT_PID" "$what" || rc=$?
    if [ $rc = 3 ]; then echo "agent: no image updates received"; fi
    cleanup
  done
  return 0
}

run_vnc() {
  local enc what
  for enc in $VNC_ENCODINGS; do
   for what in $MEASURES $WORKLOADS; do
    # With -threads x11vnc leaves the pointer out of the picture of a
    # Viewer without cursor encodings, as this one is.
    local flags=$X11VNC_FLAGS
    case "$what" in pointer | click_still_pointer | click_still_moved) flags=${flags//-threads/} ;; esac
    echo "== x11vnc $flags, encoding $enc, $what"
    machine_facts
    start_xvfb
    # shellcheck disable=SC2086 # the flags are a list
    start_x11vnc $flags || return 1
    measure vnc "$VNC_PORT" "$VNC_PID" "$what" --encoding "$enc" || echo "x11vnc ($enc, $what): measurement failed"
    cleanup
   done
  done
}

run_x0vnc() {
  local enc what
  for enc in $VNC_ENCODINGS; do
   for what in $MEASURES $WORKLOADS; do
    echo "== x0vncserver (X0tigervnc) ${X0VNC_FLAGS:-(its defaults)}, encoding $enc, $what"
    machine_facts
    start_xvfb
    # shellcheck disable=SC2086 # the settings are a list
    start_x0vncserver $X0VNC_FLAGS || return 1
    measure vnc "$VNC_PORT" "$VNC_PID" "$what" --encoding "$enc" ||
      echo "x0vncserver ($enc, $what): measurement failed"
    cleanup
   done
  done
}

run_sides
