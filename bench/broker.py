#!/usr/bin/env python3
"""The background broker at rest and when its agent is killed.

Starts the bundle's `virelant-background-broker` (the settings file must name
"lan", "same-network" or "tailscale"), waits for its agent to listen at --url,
then measures:
  - the broker's resident set size (VmRSS) while it holds the agent;
  - the broker's CPU time over --idle seconds with the agent held (from
    10 s after the agent first answered), as a share of one core;
  - for each round: `kill -9` of the agent, then the time until a new agent
    process of the bundle answers GET /api/status with its own pid in
    `x-virelant-agent-pid` (the broker publishes nothing, so the answer of
    the new pid stands for its verification, which comes right after).
Targets: RSS at most 8 MiB; idle CPU at most 0.2 % of a core; a killed agent
replaced within 2 s while journal.lock is free.

Run it as an ordinary user (the broker refuses root), with HOME the account's
own and DISPLAY set, where the agent's address is reachable, e.g. inside a
network namespace whose interface holds 10.1.2.3/24:
    python3 bench/broker.py --url http://10.1.2.3:19826 [--bundle build/release/Virelant.app]
"""
import argparse
import http.client
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.parse

from proc_stats import cpu_seconds


def agent_pids(agent):
    wanted = os.path.realpath(agent)
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/exe") == wanted:
                out.append(int(name))
        except OSError:
            pass
    return out


def answering_pid(url):
    parts = urllib.parse.urlsplit(url)
    try:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=0.5)
        conn.request("GET", "/api/status")
        response = conn.getresponse()
        pid = response.getheader("x-virelant-agent-pid")
        conn.close()
        if 200 <= response.status < 300 and pid and pid.isdigit():
            return int(pid)
    except OSError:
        pass
    return None


def wait_for_agent(agent, url, limit, not_pid=None):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        pid = answering_pid(url)
        if pid and pid != not_pid and pid in agent_pids(agent):
            return pid
        time.sleep(0.01)
    return None


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bundle", default="build/release/Virelant.app")
    parser.add_argument("--url", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--idle", type=float, default=60.0)
    args = parser.parse_args()
    broker = os.path.join(args.bundle, "Contents/MacOS/virelant-background-broker")
    agent = os.path.join(args.bundle, "Contents/MacOS/virelant-server")

    proc = subprocess.Popen([broker])
    try:
        pid = wait_for_agent(agent, args.url, 60)
        if not pid:
            sys.exit("no agent came up; is an access mode saved?")
        # The broker's own readiness checks (hashing the bundle's programs
        # once) run on after the agent first answers; idle starts after them.
        time.sleep(10)
        rss_kib = status_field(proc.pid, "VmRSS")
        before = cpu_seconds(proc.pid)
        time.sleep(args.idle)
        idle_share = (cpu_seconds(proc.pid) - before) / args.idle * 100

        replaced = []
        for _ in range(args.rounds):
            os.kill(pid, signal.SIGKILL)
            start = time.monotonic()
            new_pid = wait_for_agent(agent, args.url, 40, not_pid=pid)
            if not new_pid:
                sys.exit("the killed agent was not replaced within 40 s")
            replaced.append((time.monotonic() - start) * 1000)
            pid = new_pid
            time.sleep(2)

        print(f"broker RSS: {rss_kib / 1024:.1f} MiB (target 8 MiB)")
        print(f"broker idle CPU: {idle_share:.3f} % of a core over {args.idle:.0f} s (target 0.2 %)")
        print(f"replacement after kill -9: median {statistics.median(replaced):.0f} ms, "
              f"max {max(replaced):.0f} ms over {len(replaced)} rounds (target 2000 ms)")
    finally:
        proc.terminate()
        proc.wait(timeout=30)


if __name__ == "__main__":
    main()
