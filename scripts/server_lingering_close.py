#!/usr/bin/env python3
"""Clients that send their whole request before they read, against a running
`tavllm serve` (the mock model, default caps: 32 MiB a body, 256 MiB for the
bodies together), as most HTTP libraries do.

budget: CLIENTS asyncio clients each send a whole chat body of BODY bytes at
RATE bytes per second, all at once, so that the bodies' budget fills and
some are refused (503) while they are still sending; each reads its answer
only once it has sent everything.
cap: blocking clients send CAP_BODY bytes at CAP_RATE bytes per second over
the body cap, one with a declared length (refused at its head) and one
chunked (refused once the cap is passed), and read only afterwards.
lingering (with --pid): LINGERING connections refused at their head whose
clients read the answer and keep the connection open, silent: the server's
resident memory and threads before and while they linger.

Prints, per scenario, how many clients got each status and how many met an
error (a reset or a broken pipe while sending, or no answer). Asserts
nothing about time.

  scripts/server_lingering_close.py --port PORT [--pid PID] [--clients 300]
"""
import argparse
import asyncio
import json
import socket
import threading
import time


def chat_body(size):
    body = json.dumps({"messages": [{"role": "user", "content": "Hello"}], "max_tokens": 4}).encode()
    return body + b" " * (size - len(body))  # JSON allows trailing white space


def status_of(answer):
    return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") and len(answer) >= 12 else None


def outcome(error, answer):
    if error:
        return error
    status = status_of(answer)
    return str(status) if status else "no answer"


async def paced_client(port, body, rate, piece):
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    error = None
    try:
        writer.write(head)
        start = time.monotonic()
        for at in range(0, len(body), piece):
            writer.write(body[at:at + piece])
            await writer.drain()
            ahead = start + (at + piece) / rate - time.monotonic()
            if ahead > 0:
                await asyncio.sleep(ahead)
    except OSError as e:
        error = "send: " + type(e).__name__
    answer = b""
    try:
        answer = await reader.read()  # to the end of the connection
    except OSError as e:
        error = error or "read: " + type(e).__name__
    writer.close()
    return outcome(error, answer)


async def budget(args):
    body = chat_body(args.body)
    return await asyncio.gather(*(paced_client(args.port, body, args.rate, 4096) for _ in range(args.clients)))


def blocking_client(port, chunked, size, rate, results):
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {size}"
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\n{framing}\r\n\r\n").encode()
    piece = 64 << 10
    data = b"x" * piece
    unit = b"%x\r\n" % piece + data + b"\r\n" if chunked else data
    error = None
    answer = b""
    with socket.create_connection(("127.0.0.1", port)) as s:
        try:
            s.sendall(head)
            start = time.monotonic()
            for sent in range(piece, size + 1, piece):
                s.sendall(unit)
                ahead = start + sent / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            if chunked:
                s.sendall(b"0\r\n\r\n")
        except OSError as e:
            error = "send: " + type(e).__name__
        try:
            while piece := s.recv(65536):
                answer += piece
        except OSError as e:
            error = error or "read: " + type(e).__name__
    results["chunked" if chunked else "declared length"] = outcome(error, answer)


def cap(args):
    results = {}
    threads = [threading.Thread(target=blocking_client, args=(args.port, chunked, args.cap_body, args.cap_rate, results))
               for chunked in (False, True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def lingering(args):
    before = {"rss_kib": proc_status(args.pid, "VmRSS"), "threads": proc_status(args.pid, "Threads")}
    clients = []
    answered = 0
    for _ in range(args.lingering):
        s = socket.create_connection(("127.0.0.1", args.port))
        s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\nContent-Length: 100\r\n\r\n".encode())
        clients.append(s)
    for s in clients:
        answer = b""
        while piece := s.recv(65536):  # the server shuts its side after the answer
            answer += piece
        answered += status_of(answer) == 400
    while_lingering = {"rss_kib": proc_status(args.pid, "VmRSS"), "threads": proc_status(args.pid, "Threads")}
    for s in clients:
        s.close()
    return {"connections": args.lingering, "answered_400": answered, "before": before,
            "while_lingering": while_lingering,
            "bytes_per_connection": round((while_lingering["rss_kib"] - before["rss_kib"]) * 1024 / args.lingering)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--clients", type=int, default=300)
    parser.add_argument("--body", type=int, default=1 << 20)
    parser.add_argument("--rate", type=int, default=64 << 10, help="bytes per second of each budget client")
    parser.add_argument("--cap-body", type=int, default=40 << 20)
    parser.add_argument("--cap-rate", type=int, default=4 << 20)
    parser.add_argument("--pid", type=int, help="the server's process, for the lingering scenario")
    parser.add_argument("--lingering", type=int, default=2000)
    args = parser.parse_args()

    start = time.monotonic()
    outcomes = asyncio.run(budget(args))
    counts = {}
    for o in outcomes:
        counts[o] = counts.get(o, 0) + 1
    budget_s = time.monotonic() - start
    start = time.monotonic()
    capped = cap(args)
    cap_s = time.monotonic() - start
    held = lingering(args) if args.pid else None
    print(json.dumps({
        "budget": {"clients": args.clients, "body_bytes": args.body, "rate": args.rate,
                   "seconds": round(budget_s, 1), "outcomes": counts},
        "cap": {"body_bytes": args.cap_body, "rate": args.cap_rate,
                "seconds": round(cap_s, 1), "outcomes": capped},
        "lingering": held,
    }, indent=1))


if __name__ == "__main__":
    main()
