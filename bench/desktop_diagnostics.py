#!/usr/bin/env python3
"""One run of the readiness checks (`get_diagnostics`) with a verified agent.

Runs the bundle's `virelant-desktop --headless` (a dev or ci build: release
builds have no headless front end) under a private Xvfb, starts the agent in
Same Network mode, waits until it is verified, and then times --rounds calls
of `get_diagnostics` from request to answer (no Tailscale check: the saved
mode is Same Network). Target: median at most 150 ms.

Run it as an ordinary user (the desktop refuses root) on a machine with a
private address for Same Network:
    python3 bench/desktop_diagnostics.py [--bundle build/dev/Virelant.app] [--rounds 30]
"""
import statistics
import time

from desktop_launch import call_timing_options, private_desktop, time_calls


def main():
    options, program = call_timing_options(__doc__, "desktop_diagnostics.py")

    with private_desktop(program) as desktop:
        desktop.call("set_access_mode", {"mode": "same-network"})
        # No account service here: the account check is answered for it.
        desktop.call("test_revalidation", {"status": "unavailable"})
        desktop.call("start_server")
        deadline = time.monotonic() + 45
        while desktop.call("get_server_status")["url_verified"] != "verified":
            if time.monotonic() > deadline:
                raise RuntimeError("the agent was not verified")
            time.sleep(0.1)
        # The first run warms the executable's digest cache; it is not counted.
        first = desktop.call("get_diagnostics")
        states = {e["key"]: e["state"] for e in first["diagnostics"]}
        if states["server-process"] != "ok" or states["port"] != "ok":
            raise RuntimeError(f"the agent is not verified by the checks: {states}")
        took = time_calls(desktop, "get_diagnostics", options.rounds)
        print(f"get_diagnostics: median {statistics.median(took):.1f} ms, min {min(took):.1f} ms, "
              f"max {max(took):.1f} ms over {len(took)} runs (target: median 150 ms)")
        desktop.call("stop_server", timeout=30)


if __name__ == "__main__":
    main()
