#!/usr/bin/env python3
"""The desktop's start command and the readiness check of the agent it launches.

Runs the bundle's `virelant-desktop --headless` (a dev or ci build: release
builds have no headless front end) under a private Xvfb and, for each round:
  - times `start_server` from request to answer (the launch goes on behind it);
  - polls the agent's GET /api/status at --url every 5 ms from the answer on,
    and takes the Unix time of the first 2xx answer;
  - reads the time stamp of the desktop's line "[desktop] Agent listener
    verification: status=verified" from the status payload;
  - stops the agent with `stop_server`.
Targets: start_server answers within 50 ms; the agent is published verified
within 500 ms of its first 2xx status answer.

Run it as an ordinary user (the desktop refuses root) on a machine with a
private address for Same Network, or pass --mode tailscale on one with a
Tailscale address:
    python3 bench/desktop_launch.py --url http://<address>:19826 [--bundle build/dev/Virelant.app]
"""
import argparse
import contextlib
import http.client
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

VERIFIED_LINE = "[desktop] Agent listener verification: status=verified"


class Desktop:
    def __init__(self, program, env):
        self.proc = subprocess.Popen([program, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)
        self.next_id = 0

    def call(self, cmd, args=None, timeout=60):
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd, "args": args or {}}
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            answer = json.loads(line)
            if answer.get("id") == self.next_id:
                if "err" in answer:
                    raise RuntimeError(f"{cmd}: {answer['err']}")
                return answer["ok"]
        raise RuntimeError(f"{cmd}: no answer")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@contextlib.contextmanager
def private_desktop(program):
    """The desktop under a private Xvfb of its own; both end with the block."""
    display = next(n for n in range(120, 200) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        desktop = Desktop(program, dict(os.environ, DISPLAY=f":{display}", NO_COLOR="1"))
        try:
            yield desktop
        finally:
            desktop.close()
    finally:
        xvfb.terminate()
        xvfb.wait()


def call_timing_options(doc, script, rounds=30, more_options=None):
    """--bundle and --rounds of a bench that times commands of a headless
    desktop run as an ordinary user, and what more_options(parser) adds; the
    options and the desktop program."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bundle", default=os.path.join(here, "..", "build", "dev", "Virelant.app"))
    parser.add_argument("--rounds", type=int, default=rounds)
    if more_options:
        more_options(parser)
    options = parser.parse_args()
    if os.geteuid() == 0:
        sys.exit(f"{script}: run it as an ordinary user; the desktop refuses root")
    return options, os.path.join(options.bundle, "Contents", "MacOS", "virelant-desktop")


def time_calls(desktop, name, rounds):
    """Milliseconds from request to answer of `rounds` calls of `name`."""
    took = []
    for _ in range(rounds):
        began = time.perf_counter()
        desktop.call(name)
        took.append((time.perf_counter() - began) * 1000)
    return took


def first_2xx_millis(url, stop):
    """Unix milliseconds of the first 2xx answer of GET /api/status."""
    parts = urllib.parse.urlsplit(url)
    while not stop.is_set():
        try:
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=0.2)
            conn.request("GET", "/api/status")
            status = conn.getresponse().status
            conn.close()
            if 200 <= status < 300:
                return int(time.time() * 1000)
        except OSError:
            pass
        time.sleep(0.005)
    return None


def one_round(desktop, url):
    stop = threading.Event()
    result = {}
    poller = threading.Thread(target=lambda: result.setdefault("first", first_2xx_millis(url, stop)))
    began = time.perf_counter()
    answer = desktop.call("start_server")
    answered_ms = (time.perf_counter() - began) * 1000
    if answer["state"] not in ("starting", "running"):
        raise RuntimeError(f"start_server answered {answer['state']}: {answer['message']}")
    poller.start()
    deadline = time.monotonic() + 45
    verified_at = None
    while verified_at is None and time.monotonic() < deadline:
        status = desktop.call("get_server_status")
        # This round's line: after its own start line.
        for entry in status["logs"]:
            if entry["message"].startswith("[desktop] Starting server with access mode"):
                verified_at = None
            elif entry["message"] == VERIFIED_LINE:
                verified_at = entry["timestamp"]
        time.sleep(0.01)
    poller.join(timeout=5)
    stop.set()
    poller.join()
    desktop.call("stop_server", timeout=30)
    if verified_at is None or result.get("first") is None:
        raise RuntimeError("the agent was not verified")
    return answered_ms, verified_at - result["first"]


def main():
    def launch_options(parser):
        parser.add_argument("--mode", default="same-network", choices=["same-network", "tailscale"])
        parser.add_argument("--url", required=True, help="the agent's listener, e.g. http://10.1.2.3:19826")

    options, program = call_timing_options(__doc__, "desktop_launch.py", rounds=10, more_options=launch_options)

    with private_desktop(program) as desktop:
        desktop.call("set_access_mode", {"mode": options.mode})
        # No account service here: the account check is answered for it.
        desktop.call("test_revalidation", {"status": "unavailable"})
        answers, verifications = [], []
        for _ in range(options.rounds):
            answered, verified = one_round(desktop, options.url)
            answers.append(answered)
            verifications.append(verified)
            print(f"start_server answered in {answered:.1f} ms; verified {verified} ms after the first 2xx",
                  flush=True)
        print(f"start_server answer: median {statistics.median(answers):.1f} ms, max {max(answers):.1f} ms "
              f"(target 50 ms)")
        print(f"verified after the first 2xx: median {statistics.median(verifications):.0f} ms, "
              f"max {max(verifications)} ms (target 500 ms)")


if __name__ == "__main__":
    main()
