#!/usr/bin/env python3
"""What a GGUF model's first request costs a fresh `tavllm serve`, beside
llama.cpp's own mapped load and first token, in one run.

For each model size (random-weight F32 llamas as bench/gguf_load_bench.cc
makes them: 0.5GB, and with --large 2GB and 4GB), warm (the file in the page
cache) and cold (its pages evicted first), ROUNDS times in turn:

  server   a fresh `tavllm serve` on the model (context 256, 4 threads);
           one chat request of one token: its wall time, and the server's
           CPU (user + system) from before the request to its answer
  mapped   llama.cpp's default load and first token, the row
           BM_GgufLoad/<size>/mapped/<warm|cold> of gguf_load_bench:
           load_cpu_s + first_token_cpu_ms, load_wall_s + first_token_ms

and prints each pair with the target: the server's first-request CPU at
most twice the mapped load and first token, plus 1 s.

  scripts/server_first_request.py --tavllm build/bin/tavllm \\
      --load-bench build/bin/gguf_load_bench \\
      --make-gguf build/bin/make_test_gguf --llama-source ~/.cache/tavllm/llama.cpp \\
      [--large] [--rounds 2] [--port 9320]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

SHAPES = {
    "0.5GB": {"n_embd": 1024, "n_layer": 4, "n_head": 16, "n_ff": 2816},
    "2GB": {"n_embd": 2048, "n_layer": 7, "n_head": 16, "n_ff": 5632},
    "4GB": {"n_embd": 2048, "n_layer": 17, "n_head": 16, "n_ff": 5632},
}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def post(url, body, timeout=600):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as res:
        return res.status, json.loads(res.read())


def server_first_request(tavllm, model_dir, port):
    proc = subprocess.Popen([tavllm, "serve", "--model", model_dir, "--port", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5).read()
                break
            except OSError:
                time.sleep(0.05)
        before = cpu_seconds(proc.pid)
        start = time.monotonic()
        status, answer = post(f"http://127.0.0.1:{port}/v1/chat/completions",
                              {"model": "m", "messages": [{"role": "user", "content": "Hello, how are you?"}],
                               "max_tokens": 1})
        wall = time.monotonic() - start
        cpu = cpu_seconds(proc.pid) - before
        if status != 200:
            raise RuntimeError(f"answer {status}: {answer}")
        return cpu, wall
    finally:
        proc.terminate()
        proc.wait()


def mapped_row(load_bench, size, mode):
    out = subprocess.run([load_bench, f"--benchmark_filter=^BM_GgufLoad/{size}/mapped/{mode}(/|$)",
                          "--benchmark_format=json", "--benchmark_repetitions=1"],
                         env=dict(os.environ, TAVLLM_BENCH_LARGE_MODELS="1") if size != "0.5GB" else os.environ,
                         capture_output=True, text=True, check=True).stdout
    rows = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    r = rows[0]
    return r["load_cpu_s"] + r["first_token_cpu_ms"] / 1e3, r["load_wall_s"] + r["first_token_ms"] / 1e3


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tavllm", required=True)
    p.add_argument("--load-bench", required=True)
    p.add_argument("--make-gguf", required=True)
    p.add_argument("--llama-source", required=True)
    p.add_argument("--large", action="store_true")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--port", type=int, default=9320)
    a = p.parse_args()
    sizes = ["0.5GB"] + (["2GB", "4GB"] if a.large else [])
    with tempfile.TemporaryDirectory() as tmp:
        for size in sizes:
            spec = os.path.join(tmp, size + ".json")
            with open(spec, "w") as f:
                json.dump({"random": dict(SHAPES[size], seed=1)}, f)
            weights = os.path.join(tmp, size + ".gguf")
            subprocess.run([a.make_gguf, a.llama_source, spec, weights], check=True, capture_output=True)
            model_dir = os.path.join(tmp, size)
            os.makedirs(model_dir)
            with open(os.path.join(model_dir, "model.json"), "w") as f:
                json.dump({"id": "m", "backend": "llama.cpp", "weights": weights, "context_size": 256,
                           "threads": 4, "temperature": 0.0}, f)
            mib = os.path.getsize(weights) >> 20
            for mode in ("warm", "cold"):
                for r in range(a.rounds):
                    if mode == "cold":
                        evict(weights)
                    else:
                        warm(weights)
                    cpu, wall = server_first_request(a.tavllm, model_dir, a.port)
                    m_cpu, m_wall = mapped_row(a.load_bench, size, mode)
                    target = 2 * m_cpu + 1
                    print(f"{size} ({mib} MiB) {mode} round {r + 1}: server first request {cpu:.2f} s CPU, "
                          f"{wall:.2f} s wall; llama.cpp mapped load + first token {m_cpu:.2f} s CPU, "
                          f"{m_wall:.2f} s wall; target {target:.2f} s CPU: {'met' if cpu <= target else 'MISSED'}",
                          flush=True)


if __name__ == "__main__":
    sys.exit(main())
