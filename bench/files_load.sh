#!/usr/bin/env bash
# Heavy Files requests beside a Viewer's stream: the real agent in Tailscale
# mode inside a network namespace (so that it pairs and has a Controller),
# a private 1920x1080x24 Xvfb, and a Controller streaming the W1 workload (a
# 256x256 block moving at FPS frames a second). Each row starts a fresh agent,
# lets the stream settle, runs one load for SECONDS with curl clients, and
# reports what files_load_bench saw: image updates in those seconds, the
# longest gap between two of them, the slowest of five GET /api/status a
# second, and the agent's resident memory before the load, at its peak and
# AFTER seconds after the load ended. Rows:
#   baseline          the stream alone
#   1 x list 100k     one client listing a folder of 100,000 files, over and over
#   8 x list 100k     eight such clients
#   2 x list 500k     two clients listing a folder of 500,000 files
#   4 x ZIP           four clients downloading a folder as ZIP, over and over
#   everything        2 downloads, 2 ZIPs, 2 uploads, 4 listings of 100k,
#                     4 slow downloads and 4 slow ZIPs (curl --limit-rate) at once
#   4 x upload        four clients uploading 40 MiB files, over and over
#   4 x download      four clients downloading a 256 MiB file, over and over
# While a row's load runs, the agent's run-time threads (named as the agent,
# at nice 0; the blocking pool's run at nice 10) are sampled every 0.2 s:
# "run time on disk" counts the samples that found one waiting on the
# device (state D), with the kernel function it waited in.
# Put the fixtures on the file system to measure with TMPDIR (one mounted
# with `discard` frees a deleted file's blocks at its last close).
# Then one listing's time (the median of the "1 x list 100k" row's listings)
# beside GNU `ls -l` of the same folder on the same cores (median of 5).
# The agent, Xvfb and every client run on CORES. Every fixture, the
# namespace and every process started here are removed at exit.
#   bench/files_load.sh [BUILD_DIR]        (default: build/release)
# Environment: CORES (11-14), LOAD_SECONDS (15), AFTER (10), FPS (30), AGENT_BIN
# (the agent to measure; default BUILD_DIR/bin/virelant-server), ROWS (the row
# numbers to run, "1 2 3 4 5 6 7 8"). Needs root (ip netns), curl and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
CORES=${CORES:-11-14}
ROW_SECONDS=${LOAD_SECONDS:-15}
AFTER=${AFTER:-10}
FPS=${FPS:-30}
ROWS=${ROWS:-1 2 3 4 5 6 7 8}
agent_bin=${AGENT_BIN:-$BUILD/bin/virelant-server}
driver=$BUILD/bin/files_load_bench
[ -x "$agent_bin" ] || { echo "build $agent_bin first (release preset)" >&2; exit 1; }
[ -x "$driver" ] || { echo "build $driver first (release preset)" >&2; exit 1; }
for tool in curl python3 ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root for the network namespace" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/files-load-bench.XXXXXX")
# shellcheck source=bench/common.sh
source bench/common.sh
ns=vl-files-load-$$
veth=vfl$$
host=100.64.9.1
port=19826
agent_pid=""
stop_agent() {
  [ -n "$agent_pid" ] || return 0
  kill -TERM "$agent_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
}
finish() {
  stop_agent
  cleanup
  ip netns del "$ns" 2>/dev/null || true
  ip link del "${veth}h" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# --- the namespace: a veth end holding a Tailscale-like address ---------------
ip netns add "$ns"
ip link add "${veth}h" type veth peer name "${veth}n"
ip link set "${veth}n" netns "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" addr add "$host/24" dev "${veth}n"
ip -n "$ns" link set "${veth}n" up
ip link set "${veth}h" up
inside() { ip netns exec "$ns" taskset -c "$CORES" "$@"; }

start_xvfb
taskset -apc "$CORES" "$XVFB_PID" >/dev/null

# --- fixtures ------------------------------------------------------------------
home="$work/home"
docs="$home/Documents"
mkdir -p "$docs/up" "$work/tmp"
python3 - "$docs" <<'PY'
import os, random, sys
docs = sys.argv[1]
for name, count in (("list100k", 100_000), ("list500k", 500_000)):
    folder = os.path.join(docs, name)
    os.makedirs(folder)
    for i in range(count):
        os.close(os.open(os.path.join(folder, f"entry-{i:06d}.txt"), os.O_WRONLY | os.O_CREAT, 0o644))
mib = 1 << 20
rnd = random.Random(63)
# The ZIP folder: 128 MiB, half random bytes, half text that deflates well.
zipme = os.path.join(docs, "zipme")
os.makedirs(zipme)
for i in range(16):
    with open(os.path.join(zipme, f"random-{i}.bin"), "wb") as f:
        f.write(os.urandom(4 * mib))
    with open(os.path.join(zipme, f"text-{i}.txt"), "w") as f:
        lines = []
        size = 0
        while size < 4 * mib:
            line = " ".join(str(rnd.randrange(100000)) for _ in range(12)) + "\n"
            lines.append(line)
            size += len(line)
        f.write("".join(lines))
with open(os.path.join(docs, "big.bin"), "wb") as f:
    for _ in range(256):
        f.write(os.urandom(mib))
with open(os.path.join(os.path.dirname(docs), "upload.bin"), "wb") as f:
    f.write(os.urandom(40 * mib))
PY
sync

# The clients, for the load commands (run by sh with VL_URL and VL_TOKEN).
cat >"$work/load.sh" <<'SH'
post() { curl -s -H "Authorization: Bearer $VL_TOKEN" -H 'Content-Type: application/json' "$@"; }
list_loop() {  # folder, file for "status seconds" lines
  while :; do post -o /dev/null -w '%{http_code} %{time_total}\n' -d "{\"root\":\"documents\",\"path\":[\"$1\"]}" "$VL_URL/list" >>"$2"; done
}
zip_loop() { while :; do post -o /dev/null ${1:+--limit-rate $1} -d '{"root":"documents","path":["zipme"]}' "$VL_URL/download-folder"; done; }
download_loop() { while :; do post -o /dev/null ${1:+--limit-rate $1} -d '{"root":"documents","path":["big.bin"]}' "$VL_URL/download"; done; }
upload_loop() {  # a name of its own for this loop's files
  n=0
  while :; do
    n=$((n + 1))
    curl -s -o /dev/null -H "Authorization: Bearer $VL_TOKEN" -F root=documents -F 'path=["up"]' \
      -F "file=@$UPLOAD_FILE;filename=u-$1-$n.bin" "$VL_URL/upload"
    rm -f "$UP_DIR/u-$1-$n.bin"
  done
}
SH

start_agent() {
  rm -rf "${work:?}/tmp" "$docs/up"
  mkdir -p "$work/tmp" "$docs/up"
  ip netns exec "$ns" taskset -c "$CORES" env -u VIRELANT_LOG_FILE -u VIRELANT_LOG_DIR \
    -u VIRELANT_FOREGROUND_PARENT_PIPE -u VIRELANT_BROKER_PIPE -u VIRELANT_ALLOW_LAN -u VIRELANT_ALLOW_TAILSCALE \
    -u VIRELANT_TRUSTED_PROXY_IPS HOME="$home" TMPDIR="$work/tmp" DISPLAY=":$DISPLAY_NUM" NO_COLOR=1 \
    VIRELANT_ACCESS_MODE=tailscale VIRELANT_PORT="$port" "$agent_bin" </dev/null >"$work/agent.out" 2>"$work/agent.err" &
  agent_pid=$!
  for _ in $(seq 300); do
    grep -q "Press Ctrl+C to stop" "$work/agent.out" 2>/dev/null && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  code=$(awk 'found { print substr($0, 5, 6); exit } $0 == "  Pairing code:" { found = 1 }' "$work/agent.out")
  if [ -z "$code" ]; then
    echo "the agent printed no pairing code" >&2
    tail -20 "$work/agent.out" "$work/agent.err" >&2
    exit 1
  fi
}

# Samples the agent's run-time threads every 0.2 s until killed; prints one
# line, "samples-in-D wait-channels".
cat >"$work/sample.py" <<'PY'
import collections, os, signal, sys, time
pid = sys.argv[1]
seen = collections.Counter()
total = [0]
def report(*_):
    chans = ",".join(f"{k}:{v}" for k, v in seen.most_common(4)) or "-"
    print(total[0], chans, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
while True:
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        report()
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
            fields = stat[stat.rindex(")") + 2:].split()
            if comm != "virelant-server" or fields[0] != "D" or int(fields[16]) != 0:
                continue
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                chan = f.read().strip() or "?"
        except OSError:
            continue
        total[0] += 1
        seen[chan] += 1
    time.sleep(0.2)
PY

# One row: a label and the load command.
run_row() {
  start_agent
  python3 "$work/sample.py" "$agent_pid" >"$work/sampled" &
  local sampler=$!
  UPLOAD_FILE="$home/upload.bin" UP_DIR="$docs/up" inside "$driver" --host "$host" --port "$port" --code "$code" \
    --display ":$DISPLAY_NUM" --agent-pid "$agent_pid" --label "$1" --load "$2" --seconds "$ROW_SECONDS" \
    --after "$AFTER" --fps "$FPS" >>"$work/rows.tsv"
  kill -TERM "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  printf '%s\t%s\n' "$1" "$(cat "$work/sampled")" >>"$work/sampled.tsv"
  stop_agent
}

L=". $work/load.sh;"
lt="$work/list-times"
: >"$lt"
for row in $ROWS; do
  case "$row" in
    1) run_row "baseline" "" ;;
    2) run_row "1 x list 100k" "$L list_loop list100k $lt & wait" ;;
    3) run_row "8 x list 100k" "$L for i in 1 2 3 4 5 6 7 8; do list_loop list100k /dev/null & done; wait" ;;
    4) run_row "2 x list 500k" "$L for i in 1 2; do list_loop list500k /dev/null & done; wait" ;;
    5) run_row "4 x ZIP" "$L for i in 1 2 3 4; do zip_loop & done; wait" ;;
    6) run_row "everything" "$L for i in 1 2; do download_loop & zip_loop & upload_loop \$i & done;
         for i in 1 2 3 4; do list_loop list100k /dev/null & download_loop 200k & zip_loop 200k & done; wait" ;;
    7) run_row "4 x upload" "$L for i in 1 2 3 4; do upload_loop \$i & done; wait" ;;
    8) run_row "4 x download" "$L for i in 1 2 3 4; do download_loop & done; wait" ;;
  esac
done

# GNU ls -l of the same folder, on the same cores, the agent stopped.
ls_times=$(for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  taskset -c "$CORES" ls -l "$docs/list100k" >/dev/null
  awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
done)
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

echo "agent: $agent_bin"
machine_facts
echo "cores: $CORES; W1 at $FPS fps; $ROW_SECONDS s of load per row, memory again $AFTER s after"
echo
echo "| load, ${ROW_SECONDS} s | updates | longest gap | slowest /api/status | status answers (not 200) | RSS before | peak RSS | RSS ${AFTER} s after |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
awk -F'\t' '$1 == "row" { printf "| %s | %d | %.2f s | %.3f s | %d (%d) | %d MiB | %d MiB | %d MiB |\n", $2, $3, $4, $5, $6, $7, $8, $9, $10 }' \
  "$work/rows.tsv"
echo
echo "run time on disk, samples every 0.2 s from the agent's start to the row's end (kernel wait channels):"
awk -F'\t' '{ split($2, f, " "); printf "  %s: %s (%s)\n", $1, f[1], f[2] }' "$work/sampled.tsv"
echo
ours=$(awk '$1 == 200 { printf "%.3f\n", $2 }' "$lt" | median)
theirs=$(median <<<"$ls_times")
if [ -n "$ours" ]; then
  echo "one listing of 100,000 entries: median ${ours} s ($(awk '$1 == 200' "$lt" | wc -l) listings)," \
    "ls -l median ${theirs} s, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
else
  echo "one listing of 100,000 entries: not measured (row 2 not run); ls -l median ${theirs} s"
fi
