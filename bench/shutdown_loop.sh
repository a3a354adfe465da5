#!/usr/bin/env bash
# Short-lived agents stopped at random moments: each agent (Local mode, one
# private Xvfb for all) gets SIGTERM at a random instant of its first
# MAX_MS milliseconds, start-up included; the script then checks how it
# ended, how long it took and that its log holds no ERROR line. Not a test
# of ctest's run: races of the shutdown request show here, once in dozens.
#   bench/shutdown_loop.sh [BUILD_DIR]        (default: build/release)
# Environment: AGENTS (40), MAX_MS (3000), AGENT_BIN (BUILD_DIR/bin/virelant-server).
# Exit status 1 when any agent logged an ERROR line, ended otherwise than
# with status 0 (or by the SIGTERM itself, before its handler existed) or
# took longer than 5 s to stop.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
AGENTS=${AGENTS:-40}
MAX_MS=${MAX_MS:-3000}
agent_bin=${AGENT_BIN:-$BUILD/bin/virelant-server}
[ -x "$agent_bin" ] || { echo "build $agent_bin first (release preset)" >&2; exit 1; }

work=$(mktemp -d)
# shellcheck source=bench/common.sh
source bench/common.sh
trap 'cleanup; rm -rf "$work"' EXIT
start_xvfb
machine_facts

ms_now() { date +%s%3N; }
clean=0 early=0 failed=0 slowest=0
for i in $(seq "$AGENTS"); do
  home="$work/home-$i"
  mkdir -p "$home"
  port=$(free_port)
  env -u VIRELANT_LOG_FILE -u VIRELANT_LOG_DIR -u VIRELANT_FOREGROUND_PARENT_PIPE -u VIRELANT_BROKER_PIPE \
    -u VIRELANT_ALLOW_LAN -u VIRELANT_ALLOW_TAILSCALE -u VIRELANT_TRUSTED_PROXY_IPS \
    HOME="$home" DISPLAY=":$DISPLAY_NUM" NO_COLOR=1 VIRELANT_ACCESS_MODE=local VIRELANT_PORT="$port" \
    "$agent_bin" </dev/null >"$home/out" 2>"$home/err" &
  agent=$!
  delay=$((RANDOM % MAX_MS))
  sleep "$(awk -v ms="$delay" 'BEGIN {printf "%.3f", ms / 1000}')"
  asked=$(ms_now)
  kill -TERM "$agent" 2>/dev/null || true
  status=0
  wait "$agent" || status=$?
  took=$(($(ms_now) - asked))
  [ "$took" -gt "$slowest" ] && slowest=$took
  errors=$(cat "$home"/Library/Logs/Virelant/* 2>/dev/null | grep -c ' ERROR ' || true)
  verdict=ok
  if [ "$errors" != 0 ]; then
    verdict="ERROR lines: $(cat "$home"/Library/Logs/Virelant/* | grep ' ERROR ' | head -3)"
  elif [ "$status" = 143 ]; then
    verdict="ended by the signal (before its handler)"
  elif [ "$status" != 0 ]; then
    verdict="status $status"
  elif [ "$took" -gt 5000 ]; then
    verdict="took ${took} ms"
  fi
  case "$verdict" in
    ok) clean=$((clean + 1)) ;;
    "ended by the signal"*) early=$((early + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
  echo "agent $i: SIGTERM after ${delay} ms, stopped in ${took} ms, status $status: $verdict"
  rm -rf "$home"
done
echo "RESULT shutdown_loop agents=$AGENTS clean=$clean before_handler=$early failed=$failed slowest_stop_ms=$slowest"
[ "$failed" = 0 ]
