#!/usr/bin/env bash
# Files transfers through the agent's router against the system's tools, on
# loopback and one disk:
#   - download of one file: POST /api/files/download against nginx serving
#     the same file (target: at least 0.8x nginx's rate);
#   - ZIP of a folder of mixed files, from request to last byte received:
#     POST /api/files/download-folder against `zip -0 -r` to the same disk
#     (target: within 1.5x of zip's time);
#   - upload of one file: POST /api/files/upload with curl -F against `dd` to
#     the same disk (target: at least 0.5x dd's rate).
# Prints each pair, the ratio, and the agent's peak resident memory after
# each phase (flat: no whole-file buffers). Every fixture is removed at exit.
# Needs curl, zip, python3 and nginx (measurement only; nginx is not part of
# scripts/setup).
#   bench/files_transfer_compare.sh [BUILD_DIR] [SIZE_MB]   (defaults: build/release, 1024)
# Environment: THREADS (agent run-time threads, 4), RUNS (best of, 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
BUILD=${1:-build/release}
SIZE_MB=${2:-1024}
THREADS=${THREADS:-4}
RUNS=${RUNS:-3}
SERVER="$BUILD/bin/virelant_bench_files_server"
[ -x "$SERVER" ] || { echo "build $SERVER first (release preset)" >&2; exit 1; }
for tool in curl zip python3 nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/files-transfer-bench.XXXXXX")
trap 'cleanup; rm -rf "$WORK"' EXIT
HOME_DIR="$WORK/home"
DOCS="$HOME_DIR/Documents"
mkdir -p "$DOCS/up" "$WORK/tmp" "$WORK/nginx"
# nginx's worker is an unprivileged user: it must be able to reach the files.
chmod 0755 "$WORK"

now_ns() { date +%s%N; }
seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
best() { sort -g | head -1; }
peak_kib() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }

# --- fixtures ------------------------------------------------------------------
python3 - "$DOCS" "$SIZE_MB" <<'PY'
import os, sys
docs, size_mb = sys.argv[1], int(sys.argv[2])
mib = 1 << 20
def write(path, n):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        block = os.urandom(mib)
        while n > 0:
            f.write(block[: min(n, mib)])
            n -= min(n, mib)
write(os.path.join(docs, "big.bin"), size_mb * mib)
# Mixed: half in four large files, three tenths in 1 MiB files, the rest in
# 16 KiB files, spread over subfolders two levels deep.
mixed = os.path.join(docs, "mixed")
for i in range(4):
    write(os.path.join(mixed, f"large-{i}.bin"), size_mb * mib // 8)
for i in range(size_mb * 3 // 10):
    write(os.path.join(mixed, f"m{i % 8}", f"medium-{i}.dat"), mib)
for i in range(size_mb * mib // 5 // (16 << 10)):
    write(os.path.join(mixed, f"s{i % 32}", f"t{i % 3}", f"small-{i}.txt"), 16 << 10)
PY
files_in_mixed=$(find "$DOCS/mixed" -type f | wc -l)

port=$(free_port)
coproc AGENT { TMPDIR="$WORK/tmp" exec "$SERVER" "$HOME_DIR" "$port" "$THREADS" $((SIZE_MB + 1)) 2>/dev/null; }
pids+=("$AGENT_PID")
read -r TOKEN <&"${AGENT[0]}"
AUTH="Authorization: Bearer $TOKEN"
URL="http://127.0.0.1:$port/api/files"

post_json() {  # route, body -> seconds to the last byte
  curl -fsS -o /dev/null -w '%{time_total}\n' -H "$AUTH" -H 'Content-Type: application/json' -d "$2" "$URL/$1"
}

# --- download ------------------------------------------------------------------
nport=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:$nport; root $DOCS; }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$nport/big.bin" -r 0-0 && break; sleep 0.1; done
ours=$(for _ in $(seq "$RUNS"); do post_json download '{"root":"documents","path":["big.bin"]}'; done | best)
theirs=$(for _ in $(seq "$RUNS"); do
  curl -fsS -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$nport/big.bin"
done | best)
echo "download ${SIZE_MB} MiB: ours ${ours} s, nginx ${theirs} s," \
  "rate vs nginx $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", b / a }') (target >= 0.8)," \
  "agent peak RSS $(peak_kib "$AGENT_PID") KiB"

# --- ZIP of a folder -------------------------------------------------------------
# The agent writes its archive into $WORK/tmp, zip into $WORK: one disk.
ours=$(for _ in $(seq "$RUNS"); do post_json download-folder '{"root":"documents","path":["mixed"]}'; done | best)
theirs=$(for _ in $(seq "$RUNS"); do
  rm -f "$WORK/zip.zip"
  start=$(now_ns)
  (cd "$DOCS" && zip -0 -r -q "$WORK/zip.zip" mixed)
  seconds_since "$start"
  echo
done | grep . | best)
rm -f "$WORK/zip.zip"
echo "zip of ${SIZE_MB} MiB in ${files_in_mixed} files: ours ${ours} s, zip -0 -r ${theirs} s," \
  "time vs zip $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }') (target <= 1.5)," \
  "agent peak RSS $(peak_kib "$AGENT_PID") KiB"
[ -z "$(ls -A "$WORK/tmp")" ] || echo "warning: archive left in the agent's TMPDIR"

# --- upload ------------------------------------------------------------------------
# Each run stores a new file, as dd does: the previous copy is removed first.
ours=$(for i in $(seq "$RUNS"); do
  rm -f "$DOCS/up/big.bin"
  curl -fsS -o /dev/null -w '%{time_total}\n' -H "$AUTH" -F root=documents -F 'path=["up"]' \
    -F "file=@$DOCS/big.bin" "$URL/upload"
done | best)
rm -f "$DOCS/up/big.bin"
theirs=$(for _ in $(seq "$RUNS"); do
  rm -f "$WORK/dd.out"
  start=$(now_ns)
  dd if="$DOCS/big.bin" of="$WORK/dd.out" bs=1M status=none
  seconds_since "$start"
  echo
done | grep . | best)
rm -f "$WORK/dd.out"
echo "upload ${SIZE_MB} MiB: ours ${ours} s, dd ${theirs} s," \
  "rate vs dd $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", b / a }') (target >= 0.5)," \
  "agent peak RSS $(peak_kib "$AGENT_PID") KiB"
