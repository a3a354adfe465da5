#!/usr/bin/env bash
# Idle cost on a still screen: the agent (and x11vnc beside it) on a private
# 1920x1080x24 Xvfb with one Viewer connected; after the first picture,
# the server's CPU and its threads' wake-ups over a quiet period
# (bench/screen_update_bench --mode idle). Prints the RESULT lines.
#   bench/idle_cpu.sh [agent|vnc|both] [BUILD_DIR]      (default: agent build/release)
# Environment:
#   SECONDS_IDLE   length of the quiet period (60)
#   VIEWERS        Viewers connected (1; 0 measures the server alone)
#   RUNS           measurements, each on a fresh server (3)
#   AGENT_BIN      the agent to measure (BUILD_DIR/bin/virelant-server)
#   X11VNC_FLAGS   x11vnc's polling flags (none: its defaults)
# Target: the agent at most 0.5 % of a core with one Viewer. x11vnc is
# installed with apt-get when missing (measurement only; it is not part of
# scripts/setup). Everything started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
SIDE=${1:-agent}
BUILD=${2:-build/release}
SECONDS_IDLE=${SECONDS_IDLE:-60}
VIEWERS=${VIEWERS:-1}
RUNS=${RUNS:-3}
X11VNC_FLAGS=${X11VNC_FLAGS:-}

case "$SIDE" in agent | vnc | both) ;; *) echo "usage: $0 [agent|vnc|both] [BUILD_DIR]" >&2; exit 1 ;; esac
bench_bin="$BUILD/bin/screen_update_bench"
agent_bin=${AGENT_BIN:-"$BUILD/bin/virelant-server"}
[ -x "$bench_bin" ] || { echo "build $bench_bin first (release preset)" >&2; exit 1; }
if [ "$SIDE" != vnc ]; then
  [ -x "$agent_bin" ] || { echo "build $agent_bin first (release preset)" >&2; exit 1; }
fi
if [ "$SIDE" != agent ] && ! command -v x11vnc >/dev/null; then
  echo "installing x11vnc (measurement only)" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends x11vnc >/dev/null
fi

work=$(mktemp -d)
# shellcheck source=bench/common.sh
source bench/common.sh
trap 'cleanup; rm -rf "$work"' EXIT

measure() {
  local target=$1 port=$2 pid=$3
  shift 3
  "$bench_bin" --target "$target" --port "$port" --display ":$DISPLAY_NUM" --mode idle \
    --viewers "$VIEWERS" --seconds "$SECONDS_IDLE" --server-pid "$pid" "$@"
}

run_agent() {
  echo "== agent ($agent_bin), $VIEWERS Viewer(s), ${SECONDS_IDLE} s"
  machine_facts
  start_xvfb
  local port
  port=$(free_port)
  rm -rf "${work:?}/home"
  mkdir -p "$work/home"
  env -u VIRELANT_LOG_FILE -u VIRELANT_LOG_DIR -u VIRELANT_FOREGROUND_PARENT_PIPE -u VIRELANT_BROKER_PIPE \
    -u VIRELANT_ALLOW_LAN -u VIRELANT_ALLOW_TAILSCALE -u VIRELANT_TRUSTED_PROXY_IPS \
    HOME="$work/home" DISPLAY=":$DISPLAY_NUM" NO_COLOR=1 VIRELANT_ACCESS_MODE=local VIRELANT_PORT="$port" \
    "$agent_bin" </dev/null >"$work/agent.out" 2>"$work/agent.err" &
  local agent=$!
  pids+=("$agent")
  if ! wait_port "$port" "$agent"; then
    echo "the agent did not listen on 127.0.0.1:$port" >&2
    tail -20 "$work/agent.out" "$work/agent.err" >&2
    return 1
  fi
  measure agent "$port" "$agent"
  cleanup
}

run_vnc() {
  echo "== x11vnc ${X11VNC_FLAGS:-(default polling)}, $VIEWERS Viewer(s), ${SECONDS_IDLE} s"
  machine_facts
  start_xvfb
  local port
  port=$(free_port)
  # shellcheck disable=SC2086 # the flags are a list
  x11vnc -display ":$DISPLAY_NUM" -rfbport "$port" -nopw -localhost -shared -forever -noncache -nosel \
    -noxrecord -nobell -quiet $X11VNC_FLAGS >"$work/x11vnc.log" 2>&1 &
  local vnc=$!
  pids+=("$vnc")
  if ! wait_port "$port" "$vnc"; then
    echo "x11vnc did not listen on port $port" >&2
    tail -20 "$work/x11vnc.log" >&2
    return 1
  fi
  measure vnc "$port" "$vnc"
  cleanup
}

for _ in $(seq "$RUNS"); do
  if [ "$SIDE" != vnc ]; then run_agent; fi
  if [ "$SIDE" != agent ]; then run_vnc; fi
done
