#!/usr/bin/env python3
"""The desktop signed in with an empty revocation queue, left idle.

Runs a test build's `virelant-desktop --headless` (the account side is the
same as a release build's; only the test front end lets a script sign in)
against the scripted account service of the tests, signs in, then leaves it
for --minutes and reports:
  - requests to the account service after the sign-in: target 0 (the worker
    makes none with an empty queue);
  - keychain reads (Secret Service searches seen on the session bus) per
    minute after the sign-in: target 1;
  - resident memory of the desktop process: the shell's figure (80 MiB) holds;
  - CPU of the desktop process over the whole idle time: the shell's figure
    (2 % of a core) holds.
Needs root (private mount and network namespaces: the test authority is
trusted there only, the machine's CA store is never touched, and the host's
network changes do not wake the worker), openssl, python3, dbus-run-session,
gnome-keyring-daemon and dbus-monitor.
    python3 bench/desktop_account_idle.py --build build/dev [--minutes 5]

With --page permissions the desktop runs with its window (`--runner`, on the
display in DISPLAY: an Xvfb with a window manager) and the signed-in panel
shows the Permissions page, its three polls running (agent status, download
folder, Background Startup); the desktop's CPU target is the same 2 % of a
core, and the CPU of WebKit's own processes (the panel's script) is shown
beside it.
    python3 bench/desktop_account_idle.py --build build/dev --minutes 3 --page permissions
"""
import argparse
import json
import os
import subprocess
import sys
import time

from account_session import Mock, run_staged, unlock_keyring
from proc_stats import cpu_seconds, descendants, rss_mib


def web_cpu_seconds(pid):
    total = 0.0
    for child in descendants(pid):
        try:
            total += cpu_seconds(child)
        except OSError:
            pass
    return total


PAGE_BUTTON = "[...document.querySelectorAll('.pages button')].find((b) => b.textContent === %s)"


def open_page(call, label):
    """Reloads the panel (its session gate then restores the new sign-in) and selects the page."""
    ids = iter(range(1000, 10**6))

    def until(script, what, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if call(next(ids), "test_page_eval", {"script": script}).get("ok") is True:
                return
            time.sleep(0.2)
        sys.exit(f"the panel never {what}")

    until("return document.readyState === 'complete' && typeof window.virelant === 'object';", "came up")
    call(next(ids), "test_page_eval", {"script": "setTimeout(() => location.reload(), 0); return true;"})
    time.sleep(1)
    button = PAGE_BUTTON % json.dumps(label.capitalize())
    until(f"return document.readyState === 'complete' && Boolean({button});", "showed the signed-in pages")
    until(f"{button}.click(); return document.querySelector('[data-page={label}]') !== null;", f"opened {label}")


def session(args):
    """Inside the mount namespace and the session bus."""
    unlock_keyring(args.folder)
    monitor_log = os.path.join(args.folder, "bus.log")
    monitor = subprocess.Popen(["dbus-monitor", "--session", "member='SearchItems'"],
                               stdout=open(monitor_log, "w"), stderr=subprocess.DEVNULL)
    mock = Mock(args.folder)
    mock.answer_agreeably()
    env = dict(os.environ, VIRELANT_ACCOUNT_ORIGIN=mock.origin)
    desktop = subprocess.Popen([os.path.join(args.build, "Virelant.app/Contents/MacOS/virelant-desktop"),
                                "--runner" if args.page else "--headless"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=env)
    answers = {}

    def call(n, cmd, cmd_args=None):
        desktop.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": cmd_args or {}}) + "\n")
        desktop.stdin.flush()
        while n not in answers:
            answer = json.loads(desktop.stdout.readline())
            answers[answer["id"]] = answer
        return answers[n]

    # The revocation worker's first pass holds the account lock a moment.
    n = 100
    while call(n, "revalidate_desktop_session").get("ok") == "busy":
        n += 1
        time.sleep(0.1)
    call(1, "start_desktop_login", {"email": "owner@example.com"})
    call(2, "poll_desktop_login")
    completed = call(3, "complete_desktop_login")
    if "ok" not in completed:
        sys.exit(f"the sign-in failed: {completed}")
    if args.page:
        open_page(call, args.page)
    time.sleep(2)
    mock.call({"op": "clear"})
    searches_before = open(monitor_log).read().count("member=SearchItems")
    web_before = web_cpu_seconds(desktop.pid)
    cpu_before, wall_before = cpu_seconds(desktop.pid), time.monotonic()
    time.sleep(args.minutes * 60)
    minutes = (time.monotonic() - wall_before) / 60
    cpu = (cpu_seconds(desktop.pid) - cpu_before) / (minutes * 60) * 100
    web_cpu = (web_cpu_seconds(desktop.pid) - web_before) / (minutes * 60) * 100
    requests = len(mock.requests())
    searches = open(monitor_log).read().count("member=SearchItems") - searches_before
    print(f"account-service requests while idle for {minutes:.1f} min: {requests} (target 0)")
    print(f"keychain reads per minute: {searches / minutes:.2f} (target 1)")
    print(f"resident memory: {rss_mib(desktop.pid):.1f} MiB (the shell's target 80 MiB)")
    print(f"CPU while idle: {cpu:.2f} % of a core (the shell's target 2 %)")
    if args.page:
        print(f"  {args.page} page open; WebKit's processes beside it: {web_cpu:.2f} % of a core")
    desktop.stdin.close()
    desktop.wait(timeout=30)
    monitor.terminate()
    mock.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--minutes", type=float, default=5)
    parser.add_argument("--stage", default="outer")
    parser.add_argument("--folder")
    parser.add_argument("--page", choices=["permissions"], help="run with the window, this page open")
    args = parser.parse_args()
    me = [sys.executable, os.path.abspath(__file__), "--build", os.path.abspath(args.build), "--minutes",
          str(args.minutes)]
    if args.page:
        me += ["--page", args.page]
    run_staged(args, me, session)


if __name__ == "__main__":
    main()
