#!/usr/bin/env python3
"""The desktop program's start, second copy, memory and idle CPU.

Runs the bundle's `virelant-desktop` (a release build) as the calling user
on the display in DISPLAY (an Xvfb with a window manager, a session bus and
an unlocked keyring around it, as the end-to-end tests make them):
  - start: from the spawn to the first window titled "Virelant" being mapped
    (polled with wmctrl every 5 ms), --rounds times; target <= 1.0 s;
  - second copy: a second `virelant-desktop` while the first runs, from the
    spawn to its exit ("Another Virelant Desktop owns ..."); target <= 100 ms;
  - resident memory of the desktop process (WebKit's own processes apart)
    after --minutes with the panel open; target <= 80 MiB;
  - CPU of the desktop process over the last minute of that time, panel open
    and polling; target <= 2 % of one core.
Each round quits the desktop with SIGTERM.
    python3 bench/desktop_window.py --bundle build/release/Virelant.app [--rounds 5] [--minutes 10]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

from proc_stats import cpu_seconds, largest_mappings, pss_mib, rss_mib, status_mib


def mapped():
    out = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout
    return any(line.endswith(" Virelant") for line in out.splitlines())


def start(program):
    return subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def quit_desktop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", default="build/release/Virelant.app")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--minutes", type=float, default=10)
    args = parser.parse_args()
    program = os.path.join(args.bundle, "Contents/MacOS/virelant-desktop")

    starts, seconds = [], []
    for _ in range(args.rounds):
        began = time.monotonic()
        proc = start(program)
        while not mapped():
            if proc.poll() is not None:
                sys.exit(f"the desktop ended with {proc.returncode}")
            time.sleep(0.005)
        starts.append(time.monotonic() - began)
        began = time.monotonic()
        second = subprocess.run([program], capture_output=True, text=True)
        seconds.append(time.monotonic() - began)
        if second.returncode != 0 or not second.stderr.startswith("Another Virelant Desktop"):
            sys.exit(f"the second copy answered {second.returncode}: {second.stderr}")
        quit_desktop(proc)
    print(f"start to window mapped: median {statistics.median(starts) * 1000:.0f} ms, "
          f"max {max(starts) * 1000:.0f} ms (target 1000 ms)")
    print(f"second copy exits: median {statistics.median(seconds) * 1000:.1f} ms, "
          f"max {max(seconds) * 1000:.1f} ms (target 100 ms)")

    proc = start(program)
    while not mapped():
        time.sleep(0.05)
    time.sleep(max(0.0, args.minutes * 60 - 60))
    cpu_before, wall_before = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(min(60.0, args.minutes * 60))
    cpu = (cpu_seconds(proc.pid) - cpu_before) / (time.monotonic() - wall_before) * 100
    print(f"resident memory after {args.minutes:g} min: {rss_mib(proc.pid):.1f} MiB (target 80 MiB)")
    # Most of it is shared library pages, which PSS divides among their users.
    print(f"  of it anonymous {status_mib(proc.pid, 'RssAnon'):.1f}, files {status_mib(proc.pid, 'RssFile'):.1f}, "
          f"shared memory {status_mib(proc.pid, 'RssShmem'):.1f} MiB; PSS {pss_mib(proc.pid):.1f} MiB")
    print(f"  largest (MiB): {largest_mappings(proc.pid)}")
    print(f"idle CPU over the last minute: {cpu:.2f} % of a core (target 2 %)")
    quit_desktop(proc)


if __name__ == "__main__":
    main()
