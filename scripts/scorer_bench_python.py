#!/usr/bin/env python3
"""Python's per-line read and write of a run-record file: the reference
figure of bench/scorer_bench.cc.

For each line: json.loads, then json.dumps (ensure_ascii=False, the run-record
file's form) into an output file. Prints one line, "<cpu seconds> <wall
seconds>", of the fastest of `repeat` passes. The C++ benchmark runs this on
the file it scores, in the same run, and shows both figures side by side.

    scorer_bench_python.py RECORDS.jsonl [REPEAT]
"""
import json
import os
import sys
import tempfile
import time


def one_pass(path, out_path):
    with open(path, encoding="utf-8") as src, open(out_path, "w", encoding="utf-8") as dst:
        for line in src:
            line = line.strip()
            if not line:
                continue
            dst.write(json.dumps(json.loads(line), ensure_ascii=False) + "\n")


def main():
    path = sys.argv[1]
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    fd, out_path = tempfile.mkstemp(suffix=".jsonl")
    os.close(fd)
    best = None
    try:
        for _ in range(repeat):
            cpu, wall = time.process_time(), time.perf_counter()
            one_pass(path, out_path)
            cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
            if best is None or cpu < best[0]:
                best = (cpu, wall)
    finally:
        os.unlink(out_path)
    print(f"{best[0]:.6f} {best[1]:.6f}")


if __name__ == "__main__":
    main()
