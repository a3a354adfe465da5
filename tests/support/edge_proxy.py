#!/usr/bin/env python3
"""The edge in front of the agent's proxy ingress for end-to-end tests.

Listens on 127.0.0.1:<port>, keeps each request's Host, replaces any
forwarding headers with X-Forwarded-For (the client's address) and
X-Forwarded-Proto "http", and passes the request to the upstream address.
One request per upstream connection ("Connection: close" is added), except
upgrades, which are piped both ways as they are. Prints {"port": N} once
listening.
"""
import argparse
import asyncio
import json
import sys

DROPPED = {b"x-forwarded-for", b"x-forwarded-proto", b"x-forwarded-host", b"forwarded"}
MAX_HEAD = 64 * 1024


def rewrite_head(head, client):
    lines = head.split(b"\r\n")
    out = [lines[0]]
    upgrade = False
    for line in lines[1:]:
        name = line.split(b":", 1)[0].strip().lower()
        if name in DROPPED:
            continue
        if name == b"connection":
            if b"upgrade" in line.lower():
                upgrade = True
                out.append(line)
            continue
        out.append(line)
    if not upgrade:
        out.append(b"Connection: close")
    out.append(b"X-Forwarded-For: " + client.encode())
    out.append(b"X-Forwarded-Proto: http")
    return b"\r\n".join(out) + b"\r\n\r\n"


async def pipe(reader, writer, half_close):
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            writer.write(chunk)
            await writer.drain()
        if half_close and writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        pass


async def handle(reader, writer, upstream):
    up_writer = None
    try:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            return
        client = writer.get_extra_info("peername")[0]
        try:
            up_reader, up_writer = await asyncio.open_connection(*upstream)
        except OSError:
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            return
        up_writer.write(rewrite_head(head[:-4], client))
        to_agent = asyncio.ensure_future(pipe(reader, up_writer, True))
        to_client = asyncio.ensure_future(pipe(up_reader, writer, False))
        # The answer decides: once the agent closes, the client is done.
        await to_client
        to_agent.cancel()
    finally:
        for w in (up_writer, writer):
            if w is not None:
                w.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=18080)
    parser.add_argument("--upstream", default="127.0.0.1:26819")
    args = parser.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    upstream = (host, int(port))
    server = await asyncio.start_server(lambda r, w: handle(r, w, upstream), "127.0.0.1", args.port,
                                        limit=MAX_HEAD)
    print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
