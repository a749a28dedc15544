#!/usr/bin/env python3
"""Expected output of a long agent conversation under Python's Jinja2.

An agent conversation is a system prompt, a user message, then `turns` pairs
of an assistant message calling the tool read_file (a short arguments
object) and the tool's short result, then a user message. Templates that
look back over the earlier messages at every message do work growing with
the square of their number; this renders one of them at a size past the
engine's base step limit and writes the length and SHA-256 of the text to
tests/data/jinja/agent_conversation.json, which
tests/promptcraft/jinja/long_conversation_test.cc compares with the engine's
render of the same conversation (built the same way in C++).

Run once by hand when the template or the conversation changes; CI only
compares against the committed file.

    python3 scripts/jinja_agent_expected.py [--llama-cpp DIR]
    python3 scripts/jinja_agent_expected.py --survey OUT_DIR [--llama-cpp DIR]

--survey renders every models/templates/*.jinja with agent conversations of
several sizes and with conversations of 1 MB and 8 MB of short messages,
writing the conversations (conv_<case>.json) and Jinja2's outcome per
template and case (python.json: seconds, length and SHA-256 of the text, or
the exception) to OUT_DIR, for comparing the engine's renders with them
(length and SHA-256, with the steps and bytes of RenderBudget::last_usage)
when choosing the constants of proxy_server/promptcraft/jinja/render_limits.h.
"""
import argparse
import glob
import hashlib
import json
import os
import sys
import time

from jinja_expected import make_env, render

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(ROOT, "tests", "data", "jinja", "agent_conversation.json")

TEMPLATE = "google-gemma-4-31B-it"
TURNS = 2500

READ_FILE_TOOL = {
    "type": "function",
    "function": {
        "name": "read_file",
        "description": "Read a file of the repository.",
        "parameters": {
            "type": "object",
            "properties": {"path": {"type": "string", "description": "Path from the repository root"}},
            "required": ["path"],
        },
    },
}


def agent_conversation(turns):
    messages = [
        {"role": "system", "content": "You are a coding agent. Read files with the tools before you answer."},
        {"role": "user", "content": "Find where the render budget is set."},
    ]
    for i in range(turns):
        messages.append({
            "role": "assistant",
            "content": "",
            "tool_calls": [{
                "id": f"call_{i}",
                "type": "function",
                "function": {"name": "read_file", "arguments": {"path": f"src/module_{i}.cc"}},
            }],
        })
        messages.append({"role": "tool", "tool_call_id": f"call_{i}", "content": f"int value_{i} = {i};"})
    messages.append({"role": "user", "content": "Summarise what you found."})
    return messages


FILLER = "The quick brown fox jumps over the lazy dog while the compiler checks every line. "


def filler(label, size):
    text = label + " " + FILLER * (size // len(FILLER) + 1)
    return text[:size]


def short_conversation(size):
    """Short messages (about 1 KB each, every fourth turn a tool call and its
    result) until the JSON text of the list reaches `size` bytes."""
    messages = [{"role": "system", "content": "You are a helpful assistant."}]
    total = len(json.dumps(messages, ensure_ascii=False))
    i = 0
    while total < size:
        turn = [{"role": "user", "content": filler(f"Question {i}:", 800)}]
        if i % 4 == 3:
            turn.append({
                "role": "assistant",
                "content": "",
                "tool_calls": [{
                    "id": f"call_{i}",
                    "type": "function",
                    "function": {"name": "read_file", "arguments": {"path": f"notes/{i}.txt"}},
                }],
            })
            turn.append({"role": "tool", "tool_call_id": f"call_{i}", "content": filler(f"Note {i}:", 1000)})
        else:
            turn.append({"role": "assistant", "content": filler(f"Answer {i}:", 1400)})
        for m in turn:
            total += len(json.dumps(m, ensure_ascii=False)) + 2
        messages.extend(turn)
        i += 1
    return messages


def read_template(llama_cpp, name):
    with open(os.path.join(llama_cpp, "models", "templates", name + ".jinja"), encoding="utf-8", newline="") as f:
        return f.read()


def outcome(source, messages, tools):
    start = time.perf_counter()
    try:
        text = render(source, messages, tools)
    except Exception as e:  # the engine refuses alike or differs: compared by hand
        return {"seconds": time.perf_counter() - start, "error": f"{type(e).__name__}: {e}"[:300]}
    data = text.encode("utf-8")
    return {"seconds": time.perf_counter() - start, "length": len(data),
            "sha256": hashlib.sha256(data).hexdigest()}


def survey(llama_cpp, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    cases = {f"agent_{k}": agent_conversation(k) for k in (250, 500, 1000, 1750, 2500)}
    cases["short_1MB"] = short_conversation(1_000_000)
    cases["short_8MB"] = short_conversation(8_000_000)
    for case, messages in cases.items():
        with open(os.path.join(out_dir, f"conv_{case}.json"), "w", encoding="utf-8") as f:
            json.dump({"messages": messages, "tools": [READ_FILE_TOOL]}, f, ensure_ascii=False)
    results = {}
    for path in sorted(glob.glob(os.path.join(llama_cpp, "models", "templates", "*.jinja"))):
        name = os.path.basename(path)[: -len(".jinja")]
        source = read_template(llama_cpp, name)
        results[name] = {}
        for case, messages in cases.items():
            results[name][case] = outcome(source, messages, [READ_FILE_TOOL])
            print(name, case, json.dumps(results[name][case]), file=sys.stderr, flush=True)
        with open(os.path.join(out_dir, "python.json"), "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--llama-cpp", default=os.path.expanduser("~/.cache/tavllm/llama.cpp"))
    parser.add_argument("--survey", metavar="OUT_DIR")
    args = parser.parse_args()
    if args.survey:
        survey(args.llama_cpp, args.survey)
        return
    messages = agent_conversation(TURNS)
    result = outcome(read_template(args.llama_cpp, TEMPLATE), messages, [READ_FILE_TOOL])
    if "error" in result:
        sys.exit(f"{TEMPLATE}: {result['error']}")
    print(f"{TEMPLATE}, {len(messages)} messages: {result['length']} bytes in {result['seconds']:.1f} s")
    with open(FIXTURE, "w", encoding="utf-8") as f:
        json.dump({"template": TEMPLATE, "turns": TURNS, "messages": len(messages),
                   "length": result["length"], "sha256": result["sha256"]}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
