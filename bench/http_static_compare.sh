#!/usr/bin/env bash
# Serves one small static file over loopback with the agent's HTTP stack and
# with nginx, loads each with wrk in turn, and prints both rates and their
# ratio. Needs wrk and nginx (measurement only; not part of scripts/setup).
#   bench/http_static_compare.sh [BUILD_DIR]   (default: build/release)
# Environment: THREADS (server threads / nginx workers, 2), CONNS (64),
# DURATION (10s), WRK_THREADS (2).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
THREADS=${THREADS:-2}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
WRK_THREADS=${WRK_THREADS:-2}
AGENT_PORT=18080
NGINX_PORT=18081

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
server_bin="$BUILD/bin/virelant_bench_static_server"
[ -x "$server_bin" ] || { echo "build $server_bin first (release preset)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web/assets"
head -c 3072 /dev/zero | tr '\0' 'x' > "$work/web/assets/app.js"
echo '<html></html>' > "$work/web/index.html"

cat > "$work/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  open_file_cache max=1000 inactive=60s;
  types { text/javascript js; text/html html; }
  server { listen 127.0.0.1:$NGINX_PORT; root $work/web; }
}
CONF

measure() {
  local url=$1
  for _ in $(seq 50); do curl -fs -o /dev/null "$url" 2>/dev/null && break; sleep 0.1; done
  wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" "$url" | awk '/Requests\/sec/ {print $2}'
}

"$server_bin" "$work/web" "$AGENT_PORT" "$THREADS" & pids+=($!)
agent=$(measure "http://127.0.0.1:$AGENT_PORT/assets/app.js")

nginx -c "$work/nginx.conf" & pids+=($!)
reference=$(measure "http://127.0.0.1:$NGINX_PORT/assets/app.js")

echo "file: 3072 bytes, threads: $THREADS, connections: $CONNS, duration: $DURATION"
echo "agent requests/s: $agent"
echo "nginx requests/s: $reference"
awk -v a="$agent" -v n="$reference" 'BEGIN { printf "nginx / agent: %.2f\n", n / a }'
