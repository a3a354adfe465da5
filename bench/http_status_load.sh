#!/usr/bin/env bash
# Keep-alive load on GET /api/status of the real agent (Local mode, private
# Xvfb) over loopback with wrk; prints wrk's report for each run and the rate.
#   bench/http_status_load.sh [BUILD_DIR]        (default: build/release)
# Environment: CONNS (50), THREADS (wrk threads, 2), DURATION (10s), RUNS (3),
# AGENT_BIN (the agent to measure; default BUILD_DIR/bin/virelant-server).
# Nearly every answer is the pre-authentication limit's 429 (120 a minute per
# client): the figure is the cost of the connection handling, request security
# and the limiter, which is what every unauthenticated caller meets.
# wrk is installed with apt-get when missing (measurement only; it is not part
# of scripts/setup). Everything started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
CONNS=${CONNS:-50}
THREADS=${THREADS:-2}
DURATION=${DURATION:-10s}
RUNS=${RUNS:-3}
agent_bin=${AGENT_BIN:-$BUILD/bin/virelant-server}
[ -x "$agent_bin" ] || { echo "build $agent_bin first (release preset)" >&2; exit 1; }
if ! command -v wrk >/dev/null; then
  echo "installing wrk (measurement only)" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi

work=$(mktemp -d)
# shellcheck source=bench/common.sh
source bench/common.sh
trap 'cleanup; rm -rf "$work"' EXIT

display=$(free_display)
Xvfb ":$display" -screen 0 1280x720x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do DISPLAY=":$display" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

port=$(free_port)
mkdir -p "$work/home"
env -u VIRELANT_LOG_FILE -u VIRELANT_LOG_DIR -u VIRELANT_FOREGROUND_PARENT_PIPE -u VIRELANT_BROKER_PIPE \
  -u VIRELANT_ALLOW_LAN -u VIRELANT_ALLOW_TAILSCALE -u VIRELANT_TRUSTED_PROXY_IPS \
  HOME="$work/home" DISPLAY=":$display" NO_COLOR=1 VIRELANT_ACCESS_MODE=local VIRELANT_PORT="$port" \
  "$agent_bin" </dev/null >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=("$agent")
for _ in $(seq 300); do
  ss -Hltn "sport = :$port" | grep -q . && break
  kill -0 "$agent" 2>/dev/null || { tail -20 "$work/agent.out" "$work/agent.err" >&2; exit 1; }
  sleep 0.1
done

echo "agent: $agent_bin"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# The agent's CPU time (user + system) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
hz=$(getconf CLK_TCK)
rates=()
costs=()
for run in $(seq "$RUNS"); do
  before=$(cpu_ticks)
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$port/api/status")
  after=$(cpu_ticks)
  echo "--- run $run"
  echo "$out"
  rates+=("$(awk '/Requests\/sec/ {print $2}' <<<"$out")")
  # CPU per request holds up better than the rate on a machine shared with other work.
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  costs+=("$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')")
done
echo "agent RSS after the runs: $(awk '/VmRSS/ {print $2, $3}' "/proc/$agent/status"), peak $(awk '/VmHWM/ {print $2, $3}' "/proc/$agent/status")"
echo "requests/s per run: ${rates[*]}"
echo "agent CPU µs per request, per run: ${costs[*]}"
