#!/usr/bin/env python3
"""The desktop's weight: its processes with the window open and hidden, and
how fast the window comes back.

Runs a release bundle's `virelant-desktop` signed in (a session stored in the
keyring, which the scripted account service of the tests accepts), so that
the panel shows Access with its polls running, on a private Xvfb with
openbox, a session bus and an unlocked keyring, and prints:
  - start to a mapped "Virelant" window, median of --rounds (target <= 1 s);
  - each of the desktop's processes (the desktop, WebKit's web and network
    processes): RSS, PSS, CPU and wake-ups (voluntary context switches of
    all threads), --open seconds after the window mapped and --hidden
    seconds after it was closed (hidden); CPU and wake-ups over the second
    half of each. Targets: open, together <= 120 MiB PSS and the desktop
    <= 80 MiB RSS; hidden, together <= 90 MiB PSS and <= 1 % of a core;
  - the tray's Open (its "Open Virelant" item, clicked over D-Bus as a tray
    host does) to the window mapped and to its picture being again the one
    it showed when it was closed, median of --rounds (target 200 ms); the
    first round after the --hidden wait, the others after --rehide seconds.
Needs root (see account_session.py), Xvfb, openbox, wmctrl and gdbus.
    sudo python3 bench/desktop_weight.py --bundle build/release/Virelant.app
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

from account_session import TOKEN, Mock, run_staged, unlock_keyring
from proc_stats import (command_name, cpu_seconds, descendants, largest_mappings, private_mib, pss_mib, rss_mib,
                        wakeups, wakeups_since)
from x11_window import Display

TITLE = "Virelant"
GPU_STACK = re.compile(r"libLLVM|/dri/|libgallium|libEGL_mesa|libGLX_mesa|libglapi")


def wait_for(check, seconds, step=0.001):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(step)
    return None


class Session:
    """The desktop's surroundings: display, window manager, account service;
    close() ends what it started, desktops included."""

    def __init__(self, args):
        self.started, self.display, self.mock = [], None, None
        try:
            self._start(args)
        except BaseException:
            self.close()
            raise

    def _start(self, args):
        unlock_keyring(args.folder)
        subprocess.run(["secret-tool", "store", "--label=Virelant session", "service", "com.virelant.desktop.auth",
                        "account", "active-session"], input=TOKEN, text=True, check=True)
        # Xvfb picks a free display itself and names it once it is ready.
        read, write = os.pipe()
        self.started.append(subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24",
                                              "-nolisten", "tcp"], stderr=subprocess.DEVNULL, pass_fds=(write,)))
        os.close(write)
        with os.fdopen(read) as f:
            self.display_name = ":" + f.readline().strip()
        os.environ["DISPLAY"] = self.display_name
        self.display = Display(self.display_name)
        self.started.append(subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL))
        # The release build's own account service, answered in the private network.
        self.mock = Mock(args.folder, 443)
        self.mock.answer_agreeably()
        self.program = os.path.join(args.bundle, "Contents", "MacOS", "virelant-desktop")
        self.log = open(os.path.join(args.folder, "desktop.log"), "w")

    def start(self):
        proc = subprocess.Popen([self.program], stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                env=os.environ)
        self.started.append(proc)
        return proc

    def window(self):
        return self.display.viewable_window(TITLE)

    def close(self):
        if self.display:
            self.display.close()
        if self.mock:
            self.mock.stop()
        # Newest first: the desktops before the display they use.
        for proc in reversed(self.started):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def quit_desktop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, check=True).stdout


class Tray:
    """The desktop's tray menu as a tray host sees it on the session bus."""

    def __init__(self, pid):
        names = re.findall(r"'(:[0-9.]+)'", gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/",
                                                  "--method", "org.freedesktop.DBus.ListNames"))
        self.path = "/org/ayatana/NotificationItem/virelant/Menu"
        for name in names:
            answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                     "/", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name],
                                    capture_output=True, text=True).stdout
            if answer.strip() != f"(uint32 {pid},)":
                continue
            layout = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", self.path,
                                     "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"],
                                    capture_output=True, text=True).stdout
            if "Open Virelant" in layout:
                self.name = name
                break
        else:
            sys.exit("the desktop's tray menu is not on the session bus")
        self.open_id = re.search(r"\((\d+), \{'label': <'Open Virelant'>\}", layout).group(1)

    def open(self):
        gdbus("--dest", self.name, "--object-path", self.path, "--method", "com.canonical.dbusmenu.Event", "--",
              self.open_id, "clicked", "<int32 0>", "0")

    def ping_seconds(self):
        began = time.monotonic()
        gdbus("--dest", self.name, "--object-path", "/", "--method", "org.freedesktop.DBus.Peer.Ping")
        return time.monotonic() - began


def webkit_users():
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/maps") as f:
                    if "libwebkit2gtk" in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def processes(desktop):
    return [desktop, *descendants(desktop)]


def counters(pids):
    out = {}
    for pid in pids:
        try:
            out[pid] = (cpu_seconds(pid), wakeups(pid), time.monotonic())
        except OSError:
            pass
    return out


def report(title, before, pids):
    """One line per process: memory now, CPU and wake-ups since `before`."""
    print(f"{title}:")
    total_pss = total_own = total_cpu = 0.0
    for pid in pids:
        try:
            name, rss, pss, own = command_name(pid), rss_mib(pid), pss_mib(pid), private_mib(pid)
            cpu, woken, now = counters([pid])[pid]
            with open(f"/proc/{pid}/maps") as f:
                gpu = sorted({os.path.basename(line.split()[5]) for line in f
                              if len(line.split()) > 5 and GPU_STACK.search(line.split()[5])})
            largest = largest_mappings(pid, 4)
        except (OSError, KeyError):
            continue
        if pid in before:
            cpu0, woken0, then = before[pid]
            share, rate = (cpu - cpu0) / (now - then) * 100, wakeups_since(woken0, woken) / (now - then)
        else:
            share = rate = float("nan")
        total_pss += pss
        total_own += own
        total_cpu += share
        print(f"  {name:<16} RSS {rss:6.1f} MiB  PSS {pss:6.1f} MiB  private {own:6.1f} MiB  CPU {share:5.2f} %  "
              f"wake-ups {rate:6.1f}/s")
        print(f"    largest (MiB): {largest}; GPU stack: {', '.join(gpu) or 'none'}")
    print(f"  together: PSS {total_pss:.1f} MiB (private {total_own:.1f} MiB), CPU {total_cpu:.2f} % of a core")
    # PSS divides shared pages among every process that maps them.
    others = len(set(webkit_users()) - set(pids))
    if others:
        print(f"  (beside them {others} other processes map WebKit and share its pages)")


def closed_and_reopened(session, tray, picture_before):
    """Seconds from the tray's Open to the window mapped and to it showing `picture_before` again."""
    began = time.monotonic()
    tray.open()
    window = wait_for(session.window, 10)
    mapped = time.monotonic() - began
    if window is None:
        return mapped, None
    drawn = wait_for(lambda: session.display.picture(window) == picture_before, 10)
    return mapped, (time.monotonic() - began) if drawn else None


def session(args):
    env = Session(args)
    try:
        starts = []
        for _ in range(args.rounds):
            began = time.monotonic()
            proc = env.start()
            if wait_for(env.window, 30) is None:
                sys.exit(f"no window; the desktop's output is in {env.log.name}")
            starts.append(time.monotonic() - began)
            time.sleep(2)
            quit_desktop(proc)
        print(f"start to window mapped: median {statistics.median(starts) * 1000:.0f} ms, "
              f"max {max(starts) * 1000:.0f} ms (target 1000 ms)", flush=True)

        proc = env.start()
        window = wait_for(env.window, 30)
        mapped_at = time.monotonic()
        time.sleep(args.open / 2)
        before = counters(processes(proc.pid))
        time.sleep(max(0.0, mapped_at + args.open - time.monotonic()))
        if not any(r["path"] == "/api/auth/desktop/me" for r in env.mock.requests()):
            env.log.flush()
            sys.exit(f"the panel never restored the stored session; requests {env.mock.requests()}; "
                     f"the desktop's output: {open(env.log.name).read()}")
        report(f"window open {args.open:g} s", before, processes(proc.pid))

        tray = Tray(proc.pid)
        times = []
        for round_ in range(args.rounds):
            picture = env.display.picture(window)
            subprocess.run(["wmctrl", "-c", TITLE], check=True)
            if wait_for(lambda: env.window() is None, 10) is None:
                sys.exit("the window did not close")
            hidden_at = time.monotonic()
            wait = args.hidden if round_ == 0 else args.rehide
            if round_ == 0:
                time.sleep(wait / 2)
                before = counters(processes(proc.pid))
            time.sleep(max(0.0, hidden_at + wait - time.monotonic()))
            if round_ == 0:
                report(f"window hidden {args.hidden:g} s", before, processes(proc.pid))
            mapped, drawn = closed_and_reopened(env, tray, picture)
            times.append(drawn if drawn is not None else float("inf"))
            print(f"  tray Open: mapped after {mapped * 1000:.0f} ms, drawn as before after "
                  + (f"{drawn * 1000:.0f} ms" if drawn is not None else "never (10 s)"), flush=True)
            window = wait_for(env.window, 10)
            time.sleep(5)
        print(f"tray Open to the panel drawn as it was: median {statistics.median(times) * 1000:.0f} ms "
              f"(target 200 ms; a D-Bus call from gdbus alone takes {tray.ping_seconds() * 1000:.0f} ms)")
        quit_desktop(proc)
    finally:
        env.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bundle", default="build/release/Virelant.app")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--open", type=float, default=60, help="seconds open before the first figures")
    parser.add_argument("--hidden", type=float, default=120, help="seconds hidden before the second figures")
    parser.add_argument("--rehide", type=float, default=30, help="seconds hidden before the later Opens")
    parser.add_argument("--account-host", default="account.virelant.app",
                        help="the host of the bundle's account-service origin")
    parser.add_argument("--stage", default="outer")
    parser.add_argument("--folder")
    args = parser.parse_args()
    me = [sys.executable, os.path.abspath(__file__), "--bundle", os.path.abspath(args.bundle), "--rounds",
          str(args.rounds), "--open", str(args.open), "--hidden", str(args.hidden), "--rehide", str(args.rehide), "--account-host", args.account_host]
    run_staged(args, me, session, args.account_host)


if __name__ == "__main__":
    main()
