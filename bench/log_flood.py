#!/usr/bin/env python3
"""Peers that never paired, each from its own address, send every route open
before a session (the /ws upgrades aside) without pause; the agent's log
folder is measured while they do. Halfway through, a paired Viewer connects and the time until its
"Session connected" line is in the log is taken. With --uploads, a paired
Controller that holds control uploads a small file every 2 s meanwhile, and
each upload's answer is timed to its own line in the log. Run by
bench/log_flood.sh inside the agent's network namespace; prints one JSON
object."""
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


UPLOAD_EVERY_S = 2
UPLOAD_LINE = "Files upload accepted: "


async def upload(host, port, source, token, name):
    """Uploads one small file named `name` to Documents; returns the status."""
    boundary = "vlbench" + os.urandom(8).hex()
    part = lambda field, value, file="": (  # noqa: E731
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\""
        + (f"; filename=\"{file}\"" if file else "") + f"\r\n\r\n{value}\r\n")
    body = (part("root", "documents") + part("path", "[]") + part("file", f"{name}\n" * 8, name)
            + f"--{boundary}--\r\n").encode()
    reader, writer = await connect(host, port, source)
    try:
        writer.write((f"POST /api/files/upload HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
                      f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                      f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
        status, _ = await read_answer(reader)
        return status
    finally:
        writer.close()


class LogTail:
    """Reads the lines the log folder gains, and notes when each upload's
    own line (found by its file name) first appears."""

    def __init__(self, folder):
        self.folder = folder
        self.offsets = {}
        self.partial = {}
        self.seen = {}  # file name -> (monotonic time, the line carries a count)

    def poll(self):
        now = time.monotonic()
        for f in sorted(os.listdir(self.folder)):
            path = os.path.join(self.folder, f)
            with open(path, "rb") as fh:
                fh.seek(self.offsets.get(f, 0))
                data = fh.read()
            self.offsets[f] = self.offsets.get(f, 0) + len(data)
            lines = (self.partial.pop(f, b"") + data).split(b"\n")
            self.partial[f] = lines.pop()
            for line in lines:
                text = line.decode(errors="replace")
                at = text.find(UPLOAD_LINE)
                if at < 0:
                    continue
                name = text[at + len(UPLOAD_LINE):].split(" ", 1)[0]
                self.seen.setdefault(name, (now, "suppressed=" in text))


async def uploads(host, port, source, token, start, until, done):
    """An upload every UPLOAD_EVERY_S from `start` until `until`; appends
    (name, status, answered at) to `done`."""
    k = 0
    while start + k * UPLOAD_EVERY_S < until:
        await asyncio.sleep(max(0.0, start + k * UPLOAD_EVERY_S - time.monotonic()))
        name = f"bench-upload-{k + 1:04d}-{os.urandom(4).hex()}.txt"
        try:
            status = await upload(host, port, source, token, name)
        except (OSError, asyncio.IncompleteReadError, ValueError) as e:
            status = f"error: {e}"
        done.append((name, status, time.monotonic()))
        k += 1


async def keep_alive(writer, stop):
    """An unasked pong now and then, which the agent hears as the socket's
    answer to its pings: the reader here answers none, and a socket that
    is silent for a minute is closed, and its control with it."""
    while not stop.is_set():
        writer.write(bytes([0x8A, 0x80]) + os.urandom(4))  # a masked pong, empty
        await writer.drain()
        try:
            await asyncio.wait_for(stop.wait(), 15)
        except asyncio.TimeoutError:
            pass


async def watch(tail, stop):
    while not stop.is_set():
        tail.poll()
        await asyncio.sleep(0.02)


def upload_figures(done, tail):
    answered = [(n, t) for n, status, t in done if status == 200]
    lined = [(n, t) for n, t in answered if n in tail.seen]
    delays = [tail.seen[n][0] - t for n, t in lined]
    return {
        "sent": len(done),
        "answered_200": len(answered),
        "not_200": [[n, s] for n, s, _ in done if s != 200],
        "with_own_line": len(lined),
        "lines_with_suppressed": sum(1 for n, _ in lined if tail.seen[n][1]),
        "max_answer_to_line_s": round(max(delays), 3) if delays else None,
        "over_2_s": sum(1 for d in delays if d > 2),
        "missing": [n for n, _ in answered if n not in tail.seen],
    }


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
    p.add_argument("--uploads", action="store_true", help="a paired Controller uploads a file every 2 s")
    p.add_argument("--controller-source", help="the Controller's address (with --uploads)")
    p.add_argument("--new-code", help="a command that prints the agent's next pairing code (with --uploads)")
    a = p.parse_args()
    if a.uploads and not (a.controller_source and a.new_code):
        p.error("--uploads needs --controller-source and --new-code")

    first, count = a.sources.split(":")
    base = first.rsplit(".", 1)
    sources = [f"{base[0]}.{int(base[1]) + k}" for k in range(int(count))]

    # The Viewer pairs before the flood.
    token = await pair(a.host, a.port, a.viewer_source, a.code)
    if a.uploads:
        # Imported here: that module imports this one.
        from log_viewer_flood import drain, next_code, paired_controller

        controller_token, creader, cwriter = await paired_controller(
            a.host, a.port, a.controller_source, await next_code(a.new_code))
        controller_tasks = [asyncio.create_task(drain(creader))]
        await asyncio.sleep(1)

    start = time.monotonic()
    until = start + a.seconds
    counts = {}
    before = folder_bytes(a.logs)
    tasks = [asyncio.create_task(peer(a.host, a.port, s, n, until, counts)) for n, s in enumerate(sources)]
    if a.uploads:
        tail, done, stop = LogTail(a.logs), [], asyncio.Event()
        tail.poll()
        controller_tasks.append(asyncio.create_task(watch(tail, stop)))
        controller_tasks.append(asyncio.create_task(keep_alive(cwriter, stop)))
        tasks.append(asyncio.create_task(
            uploads(a.host, a.port, a.controller_source, controller_token, start, until, done)))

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
    if a.uploads:
        # The last uploads' lines may still be on their way.
        last = max((t for _, _, t in done), default=time.monotonic())
        while time.monotonic() < last + 5 and len(tail.seen) < len(done):
            await asyncio.sleep(0.1)
        stop.set()
        await asyncio.gather(*controller_tasks[1:])
        tail.poll()
        cwriter.close()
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
        **({"uploads": upload_figures(done, tail)} if a.uploads else {}),
    }))


if __name__ == "__main__":
    asyncio.run(main())
