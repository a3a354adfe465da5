#!/usr/bin/env bash
# The log under floods: the real agent in Tailscale mode in a network
# namespace of its own, its clients on addresses beside it. Prints the log's
# growth over the whole run and its last minute. Needs root (namespaces) and
# iproute2.
#   MODE=peers (bench/log_flood.py): PEERS addresses that never paired each
#     send every route open before a session without pause, and a paired
#     Viewer's new connection is timed to its line in the log. With UPLOADS=1
#     a paired Controller that holds control uploads a file every 2 s, each
#     answer timed to the upload's own line.
#   MODE=viewers (bench/log_viewer_flood.py): a Controller and a plain Viewer
#     send every kind of refused /ws message and the Files floods.
#   bench/log_flood.sh [BUILD_DIR]        (default: build/release)
# Environment: MODE (peers), PEERS (234, at most 254: one /24), UPLOADS (0),
# SECONDS_RUN (150), AGENT_BIN (the agent to measure; default
# BUILD_DIR/bin/virelant-server).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
MODE=${MODE:-peers}
PEERS=${PEERS:-234}
UPLOADS=${UPLOADS:-0}
SECONDS_RUN=${SECONDS_RUN:-150}
agent_bin=${AGENT_BIN:-$BUILD/bin/virelant-server}
[ -x "$agent_bin" ] || { echo "build $agent_bin first (release preset)" >&2; exit 1; }
[ "$PEERS" -le 254 ] || { echo "PEERS: at most 254" >&2; exit 1; }

work=$(mktemp -d)
ns="vl-logflood-$$"
host_dev="vlf$$"
# shellcheck source=bench/common.sh
source bench/common.sh
trap 'cleanup; ip link del "$host_dev" 2>/dev/null || true; ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"' EXIT

ip netns add "$ns"
ip link add "$host_dev" type veth peer name eth0 netns "$ns"
ip link set "$host_dev" up
ip -n "$ns" link set lo up
ip -n "$ns" link set eth0 up
agent_addr=100.64.77.1
ip -n "$ns" addr add "$agent_addr/24" dev eth0
ip -n "$ns" addr add 100.64.79.1/32 dev eth0  # the paired Viewer
ip -n "$ns" addr add 100.64.79.2/32 dev eth0  # the Controller
for i in $(seq 1 "$PEERS"); do ip -n "$ns" addr add "100.64.78.$i/32" dev eth0; done

start_xvfb
mkdir -p "$work/home/Documents" "$work/logs"
ip netns exec "$ns" env -u VIRELANT_LOG_FILE -u VIRELANT_FOREGROUND_PARENT_PIPE -u VIRELANT_BROKER_PIPE \
  -u VIRELANT_ALLOW_LAN -u VIRELANT_ALLOW_TAILSCALE -u VIRELANT_TRUSTED_PROXY_IPS \
  HOME="$work/home" DISPLAY=":$DISPLAY_NUM" NO_COLOR=1 VIRELANT_ACCESS_MODE=tailscale VIRELANT_PORT=19826 \
  VIRELANT_LOG_DIR="$work/logs" VIRELANT_RATE_LIMIT_CLICK_PER_SECOND=1000000 \
  VIRELANT_RATE_LIMIT_KEYBOARD_PER_SECOND=1000000 VIRELANT_RATE_LIMIT_SHORTCUT_PER_SECOND=1000000 \
  "$agent_bin" >"$work/agent.out" 2>&1 &
agent=$!
pids+=("$agent")
for _ in $(seq 300); do grep -q "Press Ctrl+C to stop" "$work/agent.out" && break; sleep 0.1; done
code=$(grep -A1 "Pairing code:" "$work/agent.out" | tail -1 | tr -dc '0-9' | cut -c1-6)
[ -n "$code" ] || { echo "no pairing code in the agent's banner" >&2; cat "$work/agent.out" >&2; exit 1; }

# A command that prints the agent's next pairing code, for a second device.
marker="Pairing code regenerated (SIGUSR1): "
new_code="kill -USR1 $agent; for _ in \$(seq 100); do grep -q '$marker' '$work/agent.out' && break; sleep 0.1; done;"
new_code+=" grep '$marker' '$work/agent.out' | tail -1 | sed 's/.*$marker//' | cut -c1-6"
if [ "$MODE" = viewers ]; then
  ip netns exec "$ns" python3 bench/log_viewer_flood.py --host "$agent_addr" --port 19826 \
    --controller-source 100.64.79.2 --viewer-source 100.64.79.1 --code "$code" --new-code "$new_code" \
    --seconds "$SECONDS_RUN" --logs "$work/logs"
else
  uploads=()
  [ "$UPLOADS" = 1 ] && uploads=(--uploads --controller-source 100.64.79.2 --new-code "$new_code")
  ip netns exec "$ns" python3 bench/log_flood.py --host "$agent_addr" --port 19826 --sources "100.64.78.1:$PEERS" \
    --viewer-source 100.64.79.1 --code "$code" --seconds "$SECONDS_RUN" --logs "$work/logs" "${uploads[@]}"
fi
kill -0 "$agent" 2>/dev/null && echo "agent: still up" || echo "agent: gone"
