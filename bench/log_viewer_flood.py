#!/usr/bin/env python3
"""A Controller and a plain Viewer send every kind of /ws message the agent
refuses, and the Controller the three Files floods (a location that does not
exist, a path that does not, a new folder each time), without pause; the
agent's log folder is measured while they do. Run by bench/log_flood.sh
(MODE=viewers) inside the agent's network namespace; prints one JSON object."""
import argparse
import asyncio
import json
import time

from log_flood import connect, folder_bytes, pair, read_answer, viewer, ws_text


def controller_messages(i):
    click = lambda **f: {"type": "mouseClick", **f}  # noqa: E731
    return [
        click(x=-1, y=5),
        click(x=200000, y=5),
        click(),
        click(x=5, y=5, button="fourth"),
        {"type": "keydown", "key": "k" * 60},
        {"type": "keydown", "key": ""},
        {"type": "textInput", "text": "t" * 1025},
        {"type": "textInput", "text": "a\tb"},
        {"type": "shortcut", "keys": ["cmd", "shift", "q"]},
        {"type": f"no_such_type_{i}"},
        {"type": "reclaim_control"},
    ]


VIEWER_MESSAGES = [
    {"type": "reclaim_control"},
    {"type": "mouseClick", "x": 5, "y": 5},
    {"type": "kick_session"},
    {"type": "approve_control_request"},
    {"type": "deny_control_request"},
    {"type": "release_control"},
    {"type": "clipboard_set"},
]


def files_requests(i):
    return [
        ("/api/files/list", {"root": f"nowhere{i}"}),
        ("/api/files/list", {"root": "documents", "path": ["gone"]}),
        ("/api/files/mkdir", {"root": "documents", "name": f"made{i}"}),
    ]


async def drain(reader):
    try:
        while await reader.read(65536):
            pass
    except (OSError, asyncio.IncompleteReadError):
        pass


async def send_messages(writer, make, until, counts, name):
    i = 0
    while time.monotonic() < until:
        for m in make(i):
            writer.write(ws_text(json.dumps(m)))
            counts[name] = counts.get(name, 0) + 1
        i += 1
        await writer.drain()
        await asyncio.sleep(0)


async def files_flood(host, port, source, token, until, counts):
    i = 0
    while time.monotonic() < until:
        try:
            reader, writer = await connect(host, port, source)
            while time.monotonic() < until:
                path, body = files_requests(i)[i % 3]
                data = json.dumps(body).encode()
                writer.write((f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
                              f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode()
                             + data)
                status, _ = await read_answer(reader)
                counts[f"files {status}"] = counts.get(f"files {status}", 0) + 1
                i += 1
            writer.close()
        except (OSError, asyncio.IncompleteReadError, ValueError):
            counts["files error"] = counts.get("files error", 0) + 1
            await asyncio.sleep(0.01)


async def paired_controller(host, port, source, code):
    """Pairs from `source` with `code` and takes control; returns the session
    token and the open socket (reader, writer)."""
    token = await pair(host, port, source, code)
    reader, writer = await viewer(host, port, source, token)
    writer.write(ws_text(json.dumps({"type": "request_control"})))
    await writer.drain()
    return token, reader, writer


async def next_code(command):
    proc = await asyncio.create_subprocess_shell(command, stdout=asyncio.subprocess.PIPE)
    return (await proc.communicate())[0].decode().strip()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--controller-source", required=True)
    p.add_argument("--viewer-source", required=True)
    p.add_argument("--code", required=True)
    p.add_argument("--new-code", required=True, help="a command that prints the agent's next pairing code")
    p.add_argument("--seconds", type=float, default=150)
    p.add_argument("--logs", required=True)
    a = p.parse_args()

    controller_token, creader, cwriter = await paired_controller(a.host, a.port, a.controller_source, a.code)
    viewer_token = await pair(a.host, a.port, a.viewer_source, await next_code(a.new_code))
    vreader, vwriter = await viewer(a.host, a.port, a.viewer_source, viewer_token)
    await asyncio.sleep(1)

    start = time.monotonic()
    until = start + a.seconds
    counts = {}
    before = folder_bytes(a.logs)
    tasks = [
        asyncio.create_task(drain(creader)),
        asyncio.create_task(drain(vreader)),
        asyncio.create_task(send_messages(cwriter, controller_messages, until, counts, "controller messages")),
        asyncio.create_task(send_messages(vwriter, lambda i: VIEWER_MESSAGES, until, counts, "viewer messages")),
        asyncio.create_task(files_flood(a.host, a.port, a.controller_source, controller_token, until, counts)),
    ]
    samples = []
    while time.monotonic() < until:
        await asyncio.sleep(1)
        samples.append((time.monotonic() - start, folder_bytes(a.logs)))
    await asyncio.gather(*tasks[2:])
    end_bytes = folder_bytes(a.logs)
    last_minute = [b for t, b in samples if t >= a.seconds - 60]
    growth_last_60 = end_bytes - (last_minute[0] if last_minute else before)
    print(json.dumps({
        "seconds": a.seconds,
        "sent": counts,
        "log_bytes_whole_run": end_bytes - before,
        "log_bytes_last_60_s": growth_last_60,
        "log_MB_an_hour_at_that_pace": round(growth_last_60 * 60 / 1e6, 3),
    }))
    for w in (cwriter, vwriter):
        w.close()


if __name__ == "__main__":
    asyncio.run(main())
