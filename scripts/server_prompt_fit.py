#!/usr/bin/env python3
"""What a prompt that cannot fit its context costs a running `tavllm serve`.

Serves four GGUF models of the test model "copies" (its template prints the
first message as many times as the message asks: "copies 38 ..."; the test
models' vocabulary) at a context of 262,144 tokens, and sends a message of
900 KB (under the server's own estimate of the context, so it is admitted)
that the template prints 20 or 38 times (18 or 34 MB of prompt). Prints, per
case, the answers, the server's CPU time and its peak resident memory
(VmHWM, reset before each case), and the longest /health answer while the
case ran:

  1. one request of 38 copies, then a plain question to every model;
  2. eight requests of 20 copies at once, two to each model;
  3. one request of 38 copies whose client leaves LEAVE seconds in: the
     server's CPU in the 5 s after the leave;
  4. one request of 38 copies to a server under an address-space cap
     (--cap-gib, 2.5 by default), then a plain question.

  scripts/server_prompt_fit.py --tavllm build/bin/tavllm \\
      --model-file build/test_models/copies.gguf [--leave 8] [--port 9310]

With --body-costs instead: what one request holds from its body to its
refusal, for bodies of 8, 16 and 32 MiB (the largest the server admits)
holding one message that the template prints once, whole and streamed, on
one such model at the model's own context (2,048 tokens; a context_size of 0
lets the body past the server's estimate): the server's peak resident memory
above what it held before.

With --first-token instead: the time from sending an ordinary streamed
request (a short chat; a message of 200 KB, tokenized in pieces) to its
first answer text, median and least of 15, on one such model: run it with
this build's tavllm and with one built without these changes to compare.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

CONTEXT = 262144
MESSAGE_BYTES = 900_000
LINE = "The model reads the question and the files it was given, then answers.\n"


def message(copies):
    return "copies %02d " % copies + LINE * (MESSAGE_BYTES // len(LINE))


def chat_body(model, text):
    return json.dumps({"model": model, "max_tokens": 4, "messages": [{"role": "user", "content": text}]}).encode()


def send(port, body):
    head = ("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)).encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head + body)
    return s


def status_of(port, body):
    with send(port, body) as s:
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    status = int(data[9:12]) if len(data) >= 12 else 0
    text = data.split(b"\r\n\r\n", 1)[-1]
    try:
        detail = json.loads(text)["error"]["message"]
    except (ValueError, KeyError, TypeError):
        detail = ""
    return status, detail


def health_seconds(port):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
    except OSError:
        return float("inf")
    return time.monotonic() - start


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def hwm_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_hwm(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


class Server:
    def __init__(self, args, root, cap_gib=None, models=4, context=CONTEXT):
        self.port = args.port
        self.models = models
        dirs = []
        for i in range(models):
            d = os.path.join(root, "copies%d" % i)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "model.json"), "w") as f:
                json.dump({"id": "copies%d" % i, "backend": "llama.cpp", "weights": os.path.abspath(args.model_file),
                           "context_size": context, "threads": 1, "temperature": 0.0}, f)
            dirs.append(d)
        command = [args.tavllm, "serve", "--port", str(self.port)]
        for d in dirs:
            command += ["--model", d]
        if cap_gib:
            command = ["prlimit", "--as=%d" % int(cap_gib * (1 << 30))] + command
        # prlimit sets the cap and runs the server in its own place.
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        for _ in range(600):
            if health_seconds(self.port) != float("inf"):
                break
            time.sleep(0.1)
        for i in range(models):  # load the models
            status_of(self.port, chat_body("copies%d" % i, "Hi"))

    def alive(self):
        return self.process.poll() is None

    def plain(self):
        return [status_of(self.port, chat_body("copies%d" % i, "Hi"))[0] for i in range(self.models)]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()


def watch_health(port, stop, longest):
    while not stop.is_set():
        longest[0] = max(longest[0], health_seconds(port))
        time.sleep(0.05)


def measure(server, work):
    reset_hwm(server.pid)
    cpu = cpu_seconds(server.pid)
    stop, longest = threading.Event(), [0.0]
    watcher = threading.Thread(target=watch_health, args=(server.port, stop, longest))
    watcher.start()
    start = time.monotonic()
    outcome = work()
    wall = time.monotonic() - start
    stop.set()
    watcher.join()
    return outcome, cpu_seconds(server.pid) - cpu, hwm_mib(server.pid), longest[0], wall


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def body_costs(args, root):
    server = Server(args, root, models=1, context=0)
    try:
        for mib in (8, 16, 32):
            for stream in (False, True):
                # A line takes one byte more in JSON (its line feed escaped);
                # the body's JSON around the message about 100 bytes.
                text = LINE * (((mib << 20) - 200) // (len(LINE) + 1))
                body = json.dumps({"model": "copies0", "max_tokens": 4, "stream": stream,
                                   "messages": [{"role": "user", "content": text}]}).encode()
                time.sleep(1)
                before = rss_mib(server.pid)
                out, cpu, hwm, health, wall = measure(server, lambda: status_of(server.port, body))
                print("body of %.1f MiB, %s: %s; CPU %.1f s; peak RSS %.0f MiB above the %.0f MiB held before (%.1f "
                      "times the body); then %s" % (len(body) / (1 << 20), "streamed" if stream else "whole",
                                                   out[0], cpu, hwm - before, before,
                                                   (hwm - before) / (len(body) / (1 << 20)), server.plain()))
    finally:
        server.stop()


def first_answer_seconds(port, body):
    start = time.monotonic()
    with send(port, body) as s:
        data = b""
        # The role's chunk carries an empty content: wait for text.
        while not re.search(rb'"delta": \{"content": "[^"]', data):
            piece = s.recv(65536)
            if not piece:
                return float("inf")
            data += piece
        seconds = time.monotonic() - start
        while s.recv(65536):
            pass
    return seconds


def first_token(args, root):
    server = Server(args, root, models=1)
    try:
        chat = [{"role": "system", "content": "You answer briefly."},
                {"role": "user", "content": "What is the capital of France?"},
                {"role": "assistant", "content": "Paris."},
                {"role": "user", "content": "And of Italy?"}]
        long_text = LINE * (200_000 // len(LINE))
        for name, messages in (("a short chat", chat), ("a message of 200 KB", [{"role": "user", "content": long_text}])):
            body = json.dumps({"model": "copies0", "max_tokens": 4, "stream": True, "messages": messages}).encode()
            first_answer_seconds(server.port, body)  # warm
            times = sorted(first_answer_seconds(server.port, body) for _ in range(15))
            print("%s: first answer text after %.1f ms (median of 15; least %.1f ms)"
                  % (name, times[7] * 1000, times[0] * 1000))
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tavllm", required=True)
    parser.add_argument("--model-file", required=True)
    parser.add_argument("--port", type=int, default=9310)
    parser.add_argument("--leave", type=float, default=8.0)
    parser.add_argument("--cap-gib", type=float, default=2.5)
    parser.add_argument("--body-costs", action="store_true")
    parser.add_argument("--first-token", action="store_true")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="prompt_fit_")
    if args.first_token:
        try:
            first_token(args, root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        return
    if args.body_costs:
        try:
            body_costs(args, root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        return
    try:
        server = Server(args, root)
        try:
            body38 = chat_body("copies0", message(38))
            out, cpu, hwm, health, wall = measure(server, lambda: status_of(server.port, body38))
            print("38 copies: %s; CPU %.1f s, peak RSS %.0f MiB, /health at most %.2f s, %.1f s; then %s"
                  % (out, cpu, hwm, health, wall, server.plain()))

            def eight():
                results = [None] * 8
                def one(k):
                    results[k] = status_of(server.port, chat_body("copies%d" % (k % 4), message(20)))[0]
                threads = [threading.Thread(target=one, args=(k,)) for k in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                return results
            out, cpu, hwm, health, wall = measure(server, eight)
            print("8 x 20 copies to 4 models: %s; CPU %.1f s, peak RSS %.0f MiB, /health at most %.2f s, %.1f s; "
                  "then %s" % (out, cpu, hwm, health, wall, server.plain()))

            def leave():
                s = send(server.port, body38)
                time.sleep(args.leave)
                s.close()
                before = cpu_seconds(server.pid)
                time.sleep(5)
                return "CPU in the 5 s after the leave %.2f s" % (cpu_seconds(server.pid) - before)
            out, cpu, hwm, health, wall = measure(server, leave)
            print("38 copies, client gone after %.0f s: %s; peak RSS %.0f MiB; then %s"
                  % (args.leave, out, hwm, server.plain()))
        finally:
            server.stop()

        server = Server(args, root, cap_gib=args.cap_gib)
        try:
            out, cpu, hwm, health, wall = measure(server, lambda: status_of(server.port, body38))
            print("38 copies under a %.1f GiB address-space cap: %s; CPU %.1f s, peak RSS %.0f MiB; alive %s; then %s"
                  % (args.cap_gib, out, cpu, hwm, server.alive(), server.plain()))
        finally:
            server.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
