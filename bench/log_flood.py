#!/usr/bin/env python3
"""Peers that never paired, each from its own address, send every route open
before a session (the /ws upgrades aside) without pause; the agent's log
folder is measured while they do. Halfway through, a paired Viewer connects and the time until its
"Session connected" line is in the log is taken. Run by bench/log_flood.sh
inside the agent's network namespace; prints one JSON object."""
import argparse
import asyncio
import base64
import json
import os
import socket
import struct
import time


def routes(i):
    token = f"{i:032x}"
    body = b"{}"
    post = lambda path, b=body: (  # noqa: E731
        f"POST {path} HTTP/1.1\r\nHost: {{host}}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(b)}\r\n\r\n").encode() + b
    get = lambda path: f"GET {path} HTTP/1.1\r\nHost: {{host}}\r\n\r\n".encode()  # noqa: E731
    return [
        get("/api/status"),
        post("/api/pair"),
        post("/api/pair", json.dumps({"code": f"{i % 1000000:06d}"}).encode()),
        get("/api/pair-status"),
        get(f"/api/direct-access/pending/{token}"),
        post(f"/api/direct-access/pending/{token}/redeem"),
        get(f"/c/{token}"),
        get(f"/p/{token}"),
        get(f"/validator/enroll/{token}"),
        get("/api/validator/enrollment"),
        post("/api/validator/enrollment/candidate"),
        post("/api/validator/presence/challenge"),
        post("/api/validator/presence/confirm"),
    ]


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    if length:
        await reader.readexactly(length)
    return status, head


async def connect(host, port, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.bind((source, 0))
    await asyncio.get_running_loop().sock_connect(sock, (host, port))
    return await asyncio.open_connection(sock=sock)


async def peer(host, port, source, n, until, counts):
    requests = [r.replace(b"{host}", f"{host}:{port}".encode()) for r in routes(n)]
    i = 0
    while time.monotonic() < until:
        try:
            reader, writer = await connect(host, port, source)
            while time.monotonic() < until:
                request = requests[i % len(requests)]
                i += 1
                writer.write(request)
                status, head = await read_answer(reader)
                counts[status] = counts.get(status, 0) + 1
                if status == 101 or b"connection: close" in head.lower():
                    break
            writer.close()
        except (OSError, asyncio.IncompleteReadError, ValueError):
            counts["error"] = counts.get("error", 0) + 1
            await asyncio.sleep(0.01)


def ws_text(payload):
    data = payload.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    head += bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + struct.pack("!H", len(data))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


async def viewer(host, port, source, token):
    """Connects and authenticates; returns when the socket is open."""
    reader, writer = await connect(host, port, source)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\nOrigin: http://{host}:{port}\r\n\r\n")
                 .encode())
    status, _ = await read_answer(reader)
    if status != 101:
        raise RuntimeError(f"viewer upgrade answered {status}")
    writer.write(ws_text(json.dumps({"type": "session_auth", "token": token})))
    await writer.drain()
    return reader, writer


async def pair(host, port, source, code):
    """The session token of a pairing with `code` from `source`."""
    reader, writer = await connect(host, port, source)
    body = json.dumps({"code": code}).encode()
    writer.write((f"POST /api/pair HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
    head = await reader.readuntil(b"\r\n\r\n")
    rest = await reader.read()
    writer.close()
    if int(head.split(b" ", 2)[1]) != 200:
        raise SystemExit(f"pairing failed: {head!r} {rest!r}")
    return json.loads(rest)["session_token"]


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))


def log_text(folder):
    out = ""
    for f in sorted(os.listdir(folder)):
        with open(os.path.join(folder, f), errors="replace") as fh:
            out += fh.read()
    return out


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--sources", required=True, help="first.address:count, e.g. 100.64.78.1:234")
    p.add_argument("--viewer-source", required=True)
    p.add_argument("--code", required=True)
    p.add_argument("--seconds", type=float, default=150)
    p.add_argument("--logs", required=True)
    a = p.parse_args()

    first, count = a.sources.split(":")
    base = first.rsplit(".", 1)
    sources = [f"{base[0]}.{int(base[1]) + k}" for k in range(int(count))]

    # The Viewer pairs before the flood.
    token = await pair(a.host, a.port, a.viewer_source, a.code)

    start = time.monotonic()
    until = start + a.seconds
    counts = {}
    before = folder_bytes(a.logs)
    tasks = [asyncio.create_task(peer(a.host, a.port, s, n, until, counts)) for n, s in enumerate(sources)]

    samples = []
    connected_after = None
    viewer_socket = None
    while time.monotonic() < until:
        await asyncio.sleep(1)
        samples.append((time.monotonic() - start, folder_bytes(a.logs)))
        if viewer_socket is None and time.monotonic() - start >= a.seconds / 2:
            seen = log_text(a.logs).count("Session connected: ")
            asked = time.monotonic()
            try:
                viewer_socket = await viewer(a.host, a.port, a.viewer_source, token)
            except (OSError, RuntimeError) as e:
                viewer_socket = str(e)
                continue
            while time.monotonic() - asked < 10:
                if log_text(a.logs).count("Session connected: ") > seen:
                    connected_after = time.monotonic() - asked
                    break
                await asyncio.sleep(0.05)
    await asyncio.gather(*tasks)
    end_bytes = folder_bytes(a.logs)
    last_minute = [b for t, b in samples if t >= a.seconds - 60]
    growth_last_60 = end_bytes - (last_minute[0] if last_minute else before)
    print(json.dumps({
        "peers": len(sources),
        "seconds": a.seconds,
        "answers": {str(k): v for k, v in sorted(counts.items(), key=lambda kv: str(kv[0]))},
        "log_bytes_whole_run": end_bytes - before,
        "log_bytes_last_60_s": growth_last_60,
        "log_MB_an_hour_at_that_pace": round(growth_last_60 * 60 / 1e6, 3),
        "viewer_line_after_s": None if connected_after is None else round(connected_after, 3),
        "viewer": viewer_socket if isinstance(viewer_socket, str) else "connected",
    }))


if __name__ == "__main__":
    asyncio.run(main())
