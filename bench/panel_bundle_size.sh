#!/usr/bin/env bash
# Size of the desktop's control panel as bundled into BUILD_DIR (every file
# of apps/desktop/panel/dist, minified). Prints the RESULT line.
#   bench/panel_bundle_size.sh [BUILD_DIR]      (default: build/release)
# Target: at most 250 KiB in all.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
DIST="$BUILD/apps/desktop/panel/dist"
[ -f "$DIST/index.html" ] || { echo "no bundled panel in $DIST (build virelant_desktop_panel_assets)" >&2; exit 1; }
bytes=$(find "$DIST" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
limit=$((250 * 1024))
verdict=ok
[ "$bytes" -le "$limit" ] || verdict=over
echo "RESULT panel_bundle_bytes=$bytes limit=$limit $verdict"
[ "$verdict" = ok ]
