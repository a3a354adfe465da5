#!/usr/bin/env bash
# Listing and copying through the file service against the system's tools on
# the same folders:
#   - a folder of 10,000 files: `files_bench list` against `ls -l --sort=none`
#     (target: within 2x);
#   - a tree of mixed files: `files_bench copy` (which flushes every file, as
#     the service does) against `cp -r` followed by `sync` (target: within 1.2x).
#   - a folder of 40,000 files of 1 KiB: `files_bench archive`, the ZIP of the
#     selection of all its files (POST /api/files/bulk/download) beside the ZIP
#     of the folder (POST /api/files/download-folder): time, and descriptors
#     held above idle (target: within 64 of idle for both).
# Usage: bench/files_compare.sh [BUILD_DIR] [TREE_MB]   (defaults: build/release, 1024)
set -euo pipefail
BUILD_DIR=${1:-build/release}
TREE_MB=${2:-1024}
BENCH="$BUILD_DIR/bin/files_bench"
[ -x "$BENCH" ] || { echo "build files_bench first (release preset)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/files-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/Documents/big"

now_ms() { date +%s%N | awk '{ printf "%.3f", $1 / 1000000 }'; }

# --- listing ---------------------------------------------------------------
for i in $(seq 1 10000); do printf 'x' > "$WORK/Documents/big/file-$i.txt"; done
RUNS=20
ls -l --sort=none "$WORK/Documents/big" > /dev/null
start=$(now_ms)
for _ in $(seq 1 $RUNS); do ls -l --sort=none "$WORK/Documents/big" > /dev/null; done
ls_ms=$(awk -v a="$start" -v b="$(now_ms)" -v n=$RUNS 'BEGIN { printf "%.3f", (b - a) / n }')
ours_ms=$("$BENCH" list "$WORK" $RUNS)
echo "list 10,000 entries: ours ${ours_ms} ms, ls -l --sort=none ${ls_ms} ms," \
  "ratio $(awk -v a="$ours_ms" -v b="$ls_ms" 'BEGIN { printf "%.2f", a / b }')"

# --- archive of a selection and of a folder ----------------------------------
mkdir -p "$WORK/Documents/sel" "$WORK/tmp"
kib=$(printf '%01024d' 0)
for i in $(seq 1 40000); do printf '%s' "$kib" > "$WORK/Documents/sel/file-$i.txt"; done
TMPDIR="$WORK/tmp" "$BENCH" archive "$WORK" 5
rm -rf "$WORK/Documents/sel"

# --- copy --------------------------------------------------------------------
# Mixed sizes: per MiB of tree, one 512 KiB file, eight 32 KiB files and
# sixty-four 4 KiB files (about a quarter of the files' bytes small), spread
# over folders of 16 MiB each.
SRC="$WORK/Documents/src"
mkdir -p "$SRC"
head -c $((4 * 1024 * 1024)) /dev/urandom > "$WORK/random"
for m in $(seq 1 "$TREE_MB"); do
  d="$SRC/dir-$((m / 16))"
  mkdir -p "$d"
  head -c $((512 * 1024)) "$WORK/random" > "$d/large-$m.bin"
  for k in $(seq 1 8); do head -c $((32 * 1024)) "$WORK/random" > "$d/medium-$m-$k.bin"; done
  for k in $(seq 1 64); do head -c 4096 "$WORK/random" > "$d/small-$m-$k.bin"; done
done
sync
files=$(find "$SRC" -type f | wc -l)
bytes=$(du -sb "$SRC" | cut -f1)

copy_with_cp() {
  rm -rf "$WORK/cp-dst"; sync
  local start; start=$(now_ms)
  cp -r "$SRC" "$WORK/cp-dst" && sync
  awk -v a="$start" -v b="$(now_ms)" 'BEGIN { printf "%.1f", b - a }'
}
copy_with_ours() {
  rm -rf "$WORK/Documents/dst"; mkdir -p "$WORK/Documents/dst"; sync
  "$BENCH" copy "$WORK"
}
# Alternate the two, three times each, and keep each one's best.
best_cp=""; best_ours=""
for _ in 1 2 3; do
  c=$(copy_with_cp); o=$(copy_with_ours)
  best_cp=$(awk -v a="$c" -v b="${best_cp:-$c}" 'BEGIN { print (a < b ? a : b) }')
  best_ours=$(awk -v a="$o" -v b="${best_ours:-$o}" 'BEGIN { print (a < b ? a : b) }')
done
echo "copy ${files} files, ${bytes} bytes: ours ${best_ours} ms, cp -r + sync ${best_cp} ms," \
  "ratio $(awk -v a="$best_ours" -v b="$best_cp" 'BEGIN { printf "%.2f", a / b }')"
