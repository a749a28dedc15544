#!/usr/bin/env python3
"""Memory held for request bodies waiting at a running `tavllm serve`.

Opens CLIENTS connections that each declare a chat body of BODY bytes and
send all of it but its last byte (or SEND bytes) slowly (STEP bytes per client per round,
round-robin, PAUSE seconds between rounds), so that every body is waiting at
once. Prints the server's resident memory before, at the end of sending
(and its peak), and after the clients close, and how many bodies were refused
(503) or otherwise answered, and the status of a chat sent while they wait
and after they close.

  scripts/server_body_budget.py --pid PID --port PORT [--clients 300]
"""
import argparse
import json
import select
import socket
import time


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def settled_rss_kib(pid, collect=lambda: None):
    """The resident size once it has stopped changing (the server has read
    what the sockets held)."""
    last = -1 << 30
    while True:
        collect()
        now = rss_kib(pid)
        if abs(now - last) < 1024:
            return now
        last = now
        time.sleep(1.0)


def chat_request(port, body):
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head + body)
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    return int(data[9:12]) if len(data) >= 12 else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--clients", type=int, default=300)
    parser.add_argument("--body", type=int, default=1 << 20)
    parser.add_argument("--send", type=int, help="bytes sent of each body (default: all but the last)")
    parser.add_argument("--step", type=int, default=16 << 10)
    parser.add_argument("--pause", type=float, default=0.02)
    args = parser.parse_args()

    before = rss_kib(args.pid)
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {args.body}\r\n\r\n").encode()
    body = b"x" * (args.body - 1 if args.send is None else min(args.send, args.body - 1))  # never whole
    clients = []
    for _ in range(args.clients):
        s = socket.create_connection(("127.0.0.1", args.port))
        s.sendall(head)
        s.setblocking(False)
        clients.append({"socket": s, "sent": 0, "answer": b"", "closed": False})

    def collect():
        for c in clients:
            if c["closed"]:
                continue
            try:
                while True:
                    piece = c["socket"].recv(65536)
                    if not piece:
                        c["closed"] = True
                        break
                    c["answer"] += piece
            except (BlockingIOError, InterruptedError):
                pass
            except ConnectionError:
                c["closed"] = True

    start = time.monotonic()
    while any(c["sent"] < len(body) and not c["answer"] and not c["closed"] for c in clients):
        for c in clients:
            if c["sent"] >= len(body) or c["answer"] or c["closed"]:
                continue
            try:
                c["sent"] += c["socket"].send(body[c["sent"]:c["sent"] + args.step])
            except (BlockingIOError, InterruptedError):
                pass
            except ConnectionError:
                c["closed"] = True
        collect()
        time.sleep(args.pause)
    sending = time.monotonic() - start
    held = settled_rss_kib(args.pid, collect)
    collect()
    peak = rss_kib(args.pid, "VmHWM")
    chat = json.dumps({"messages": [{"role": "user", "content": "Hello"}], "max_tokens": 4}).encode()
    status_while = chat_request(args.port, chat)
    statuses = {}
    for c in clients:
        status = int(c["answer"][9:12]) if len(c["answer"]) >= 12 else None
        statuses[status] = statuses.get(status, 0) + 1
    waiting_bytes = sum(c["sent"] for c in clients if not c["answer"])
    for c in clients:
        c["socket"].close()
    after = settled_rss_kib(args.pid)
    status_after = chat_request(args.port, chat)
    print(json.dumps({
        "clients": args.clients, "body_bytes": args.body, "sending_s": round(sending, 2),
        "answers": {str(k): v for k, v in statuses.items()},
        "bytes_sent_by_waiting_bodies_mib": round(waiting_bytes / 2**20, 1),
        "rss_before_mib": round(before / 1024, 1), "rss_while_waiting_mib": round(held / 1024, 1),
        "rss_peak_mib": round(peak / 1024, 1), "rss_after_close_mib": round(after / 1024, 1),
        "chat_while_waiting": status_while, "chat_after_close": status_after,
    }, indent=1))


if __name__ == "__main__":
    main()
