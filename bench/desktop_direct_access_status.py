#!/usr/bin/env python3
"""`get_direct_access_status` against a real agent, through the file bridge.

Runs the bundle's `virelant-desktop --headless` (a dev or ci build: release
builds have no headless front end) under a private Xvfb, starts the agent
with `ensure_agent_for_direct_access`, then times --rounds calls of
`get_direct_access_status` from request to answer (each one a request file
that the agent claims on its 150 ms poll, and our own 100 ms poll of the
answer). Target: median at most 300 ms.

Run it as an ordinary user (the desktop refuses root) with no other agent on
port 19826:
    python3 bench/desktop_direct_access_status.py [--bundle build/dev/Virelant.app] [--rounds 30]
"""
import statistics

from desktop_launch import call_timing_options, private_desktop, time_calls


def main():
    options, program = call_timing_options(__doc__, "desktop_direct_access_status.py")

    with private_desktop(program) as desktop:
        # No account service here: the account check is answered for it.
        desktop.call("test_revalidation", {"status": "unavailable"})
        started = desktop.call("ensure_agent_for_direct_access", timeout=90)
        if started["state"] != "running":
            raise RuntimeError(f"the agent did not start: {started['message']}")
        desktop.call("get_direct_access_status")  # the first exchange creates nothing further; warm-up
        took = time_calls(desktop, "get_direct_access_status", options.rounds)
        print(f"get_direct_access_status: median {statistics.median(took):.0f} ms, min {min(took):.0f} ms, "
              f"max {max(took):.0f} ms over {len(took)} calls (target: median 300 ms)")
        desktop.call("stop_server", timeout=30)


if __name__ == "__main__":
    main()
