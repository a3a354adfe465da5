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

# Checks the side and the programs it needs: "agent", "vnc" (x11vnc), "x0vnc"
# (TigerVNC's x0vncserver), "both" (agent and x11vnc) or "all" (the three);
# sets bench_bin (screen_update_bench), agent_bin (AGENT_BIN, else the
# build's agent) and sides (the servers to run, in order). The VNC servers
# come with scripts/setup.
side_by_side_programs() {
  local side=$1 build=$2
  case "$side" in
    agent | vnc | x0vnc) sides=$side ;;
    both) sides="agent vnc" ;;
    all) sides="agent vnc x0vnc" ;;
    *) echo "usage: $0 [agent|vnc|x0vnc|both|all] [BUILD_DIR]" >&2; exit 1 ;;
  esac
  bench_bin="$build/bin/screen_update_bench"
  agent_bin=${AGENT_BIN:-"$build/bin/virelant-server"}
  [ -x "$bench_bin" ] || { echo "build $bench_bin first (release preset)" >&2; exit 1; }
  local s
  for s in $sides; do
    case "$s" in
      agent) [ -x "$agent_bin" ] || { echo "build $agent_bin first (release preset)" >&2; exit 1; } ;;
      vnc) command -v x11vnc >/dev/null || { echo "x11vnc is missing: run scripts/setup" >&2; exit 1; } ;;
      x0vnc) command -v X0tigervnc >/dev/null || { echo "X0tigervnc is missing: run scripts/setup" >&2; exit 1; } ;;
    esac
  done
}

# Runs the sourcing script's run_agent, run_vnc or run_x0vnc for each side.
run_sides() {
  local side
  for side in $sides; do "run_$side"; done
}

# Starts agent_bin in Local mode on DISPLAY_NUM and a free port, with a fresh
# HOME in `work` and the extra NAME=VALUE settings given; sets AGENT_PORT and
# AGENT_PID once it listens.
start_local_agent() {
  AGENT_PORT=$(free_port)
  rm -rf "${work:?}/home"
  mkdir -p "$work/home"
  env -u VIRELANT_LOG_FILE -u VIRELANT_LOG_DIR -u VIRELANT_FOREGROUND_PARENT_PIPE -u VIRELANT_BROKER_PIPE \
    -u VIRELANT_ALLOW_LAN -u VIRELANT_ALLOW_TAILSCALE -u VIRELANT_TRUSTED_PROXY_IPS \
    HOME="$work/home" DISPLAY=":$DISPLAY_NUM" NO_COLOR=1 VIRELANT_ACCESS_MODE=local VIRELANT_PORT="$AGENT_PORT" \
    "$@" "$agent_bin" </dev/null >"$work/agent.out" 2>"$work/agent.err" &
  AGENT_PID=$!
  pids+=("$AGENT_PID")
  if ! wait_port "$AGENT_PORT" "$AGENT_PID"; then
    echo "the agent did not listen on 127.0.0.1:$AGENT_PORT" >&2
    tail -20 "$work/agent.out" "$work/agent.err" >&2
    return 1
  fi
}

# Runs a VNC server, its command line as given, for the port in VNC_PORT;
# its output goes to work/PROGRAM.log. Sets VNC_PID once it listens.
start_vnc_server() {
  "$@" >"$work/$1.log" 2>&1 &
  VNC_PID=$!
  pids+=("$VNC_PID")
  if ! wait_port "$VNC_PORT" "$VNC_PID"; then
    echo "$1 did not listen on port $VNC_PORT" >&2
    tail -20 "$work/$1.log" >&2
    return 1
  fi
}

# Starts x11vnc on DISPLAY_NUM and a free port with the given extra flags;
# sets VNC_PORT and VNC_PID once it listens.
start_x11vnc() {
  VNC_PORT=$(free_port)
  start_vnc_server x11vnc -display ":$DISPLAY_NUM" -rfbport "$VNC_PORT" -nopw -localhost -shared -forever \
    -noncache -nosel -noxrecord -nobell -quiet "$@"
}

# The same with TigerVNC's scraping server (X0tigervnc, what x0vncserver
# runs) and the given extra settings.
start_x0vncserver() {
  VNC_PORT=$(free_port)
  start_vnc_server X0tigervnc -display ":$DISPLAY_NUM" -rfbport "$VNC_PORT" -SecurityTypes None -localhost=1 "$@"
}
