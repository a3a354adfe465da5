# shellcheck shell=bash
# Shell helpers of the side-by-side scripts; sourced, not run.
# Processes started by a script go into `pids`; cleanup stops them newest
# first, so each server stops before the X display it uses.
pids=()
cleanup() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[$i]}
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}

# A free X display number.
free_display() {
  local n
  for n in $(seq 120 199); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then echo "$n"; return; fi
  done
  return 1
}

# A TCP port nothing listens on.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 20000))
    if ! ss -Hltn "sport = :$p" | grep -q .; then echo "$p"; return; fi
  done
  return 1
}

# Waits until something listens on `port`; fails when `pid` ends first or after 30 s.
wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 300); do
    if ss -Hltn "sport = :$port" | grep -q .; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts a private 1920x1080x24 Xvfb; sets DISPLAY_NUM and XVFB_PID. Needs `work`.
start_xvfb() {
  DISPLAY_NUM=$(free_display)
  # shellcheck disable=SC2154 # `work` is the sourcing script's
  Xvfb ":$DISPLAY_NUM" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  XVFB_PID=$!
  pids+=("$XVFB_PID")
  for _ in $(seq 100); do DISPLAY=":$DISPLAY_NUM" xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "Xvfb :$DISPLAY_NUM did not start" >&2
  return 1
}

# The machine the figures come from.
machine_facts() {
  echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
