#!/usr/bin/env python3
"""Expected outputs of the real chat templates under Python's Jinja2.

Renders every models/templates/*.jinja of the llama.cpp tree with a few
conversations in the default Jinja2 configuration (JSON filter without ASCII
escapes and without key sorting) and writes, per template and conversation,
tests/data/jinja/<template>.<case>.txt (the rendered text) or
tests/data/jinja/<template>.<case>.err.txt (the exception class name when
Jinja2 raises). The conversations go to tests/data/jinja/conversations.json.

Run once by hand when the conversations or the templates change; CI only
compares against the committed files.

    python3 scripts/jinja_expected.py [--llama-cpp DIR] [--bench]

--bench also times Jinja2 on the benchmark workload of bench/jinja_bench.cc
(Qwen2.5 template, 41 messages, one tool).
"""
import argparse
import glob
import json
import os
import sys
import timeit

import jinja2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "jinja")

BOS = "<s>"
EOS = "</s>"

WEATHER_TOOL = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Get the current weather in a city.",
        "parameters": {
            "type": "object",
            "properties": {
                "city": {"type": "string", "description": "City name"},
                "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]},
            },
            "required": ["city"],
        },
    },
}

UNICODE_TOOL = {
    "type": "function",
    "function": {
        "name": "traduire",
        "description": "Traduit un texte – l'outil du café <fr> & \"co\" 日本語",
        "parameters": {
            "type": "object",
            "properties": {"texte": {"type": "string", "description": "Le texte à traduire"}},
            "required": ["texte"],
        },
    },
}

CASES = {
    "basic": {
        "messages": [
            {"role": "system", "content": "You are a helpful assistant."},
            {"role": "user", "content": "Hello! What is 2 + 2?"},
            {"role": "assistant", "content": "2 + 2 is 4."},
            {"role": "user", "content": "And 3 + 3?"},
        ],
        "tools": [],
    },
    "user_only": {
        "messages": [{"role": "user", "content": "Write a haiku about the sea."}],
        "tools": [],
    },
    "tools": {
        "messages": [
            {"role": "system", "content": "You are a weather bot."},
            {"role": "user", "content": "What's the weather in Paris?"},
            {
                "role": "assistant",
                "content": "",
                "tool_calls": [
                    {
                        "id": "call_0123456789abcdef0123456789abcdef",
                        "type": "function",
                        "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"},
                    }
                ],
            },
            {
                "role": "tool",
                "content": "{\"temperature\": 18, \"unit\": \"celsius\"}",
                "tool_call_id": "call_0123456789abcdef0123456789abcdef",
                "name": "get_weather",
            },
            {"role": "assistant", "content": "It is 18 °C in Paris."},
            {"role": "user", "content": "Thanks!"},
        ],
        "tools": [WEATHER_TOOL],
    },
    "unicode": {
        "messages": [
            {"role": "system", "content": "Réponds en français, s'il te plaît."},
            {"role": "user", "content": "Qu'est-ce que c'est : « 日本語 » 😀 <b>&</b>?"},
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {
                        "id": "call_1",
                        "type": "function",
                        "function": {"name": "traduire", "arguments": {"texte": "l'été 日本"}},
                    }
                ],
            },
            {"role": "tool", "content": "C'est « l'été ».", "tool_call_id": "call_1", "name": "traduire"},
        ],
        "tools": [UNICODE_TOOL],
    },
    "parts": {
        "messages": [
            {"role": "system", "content": [{"type": "text", "text": "Describe images briefly."}]},
            {
                "role": "user",
                "content": [
                    {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
                    {"type": "text", "text": "What is in this picture?"},
                ],
            },
            {
                "role": "assistant",
                "content": "A cat.",
                "reasoning_content": "The image shows a small animal with whiskers.",
            },
            {"role": "user", "content": [{"type": "text", "text": "Are you sure?"}]},
        ],
        "tools": [],
    },
}


def render_tools(tools):
    out = []
    for tool in tools or []:
        if isinstance(tool, dict) and "function" in tool:
            fn = tool["function"]
            out.append(
                {
                    "type": tool.get("type"),
                    "function": {
                        "name": fn.get("name", ""),
                        "description": fn.get("description", ""),
                        "parameters": fn.get("parameters", {}),
                    },
                }
            )
    return out


def make_env():
    env = jinja2.Environment()
    env.policies["json.dumps_kwargs"] = {"ensure_ascii": False, "sort_keys": False}
    return env


def render(source, messages, tools):
    env = make_env()
    template = env.from_string(source)
    return template.render(
        messages=messages,
        tools=render_tools(tools),
        add_generation_prompt=True,
        bos_token=BOS,
        eos_token=EOS,
        image_pad="<|image_pad|>",
        vision_start="<|vision_start|>",
        vision_end="<|vision_end|>",
    )


def bench_conversation():
    messages = [{"role": "system", "content": "You are a helpful assistant."}]
    for i in range(20):
        messages.append({"role": "user", "content": f"Question number {i}: what's the weather like today?"})
        messages.append({"role": "assistant", "content": f"Answer number {i}: it's sunny and 20 degrees."})
    return messages, [WEATHER_TOOL]


def bench(llama_cpp):
    path = os.path.join(llama_cpp, "models", "templates", "Qwen-Qwen2.5-7B-Instruct.jinja")
    with open(path, encoding="utf-8") as f:
        source = f.read()
    messages, tools = bench_conversation()
    assert len(messages) == 41
    n = 300
    t = timeit.timeit(lambda: render(source, messages, tools), number=n) / n
    print(f"python jinja2 compile+render: {t * 1e3:.3f} ms/call")
    template = make_env().from_string(source)
    kw = dict(messages=messages, tools=render_tools(tools), add_generation_prompt=True,
              bos_token=BOS, eos_token=EOS)
    n = 3000
    t = timeit.timeit(lambda: template.render(**kw), number=n) / n
    print(f"python jinja2 render only:    {t * 1e3:.3f} ms/call")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--llama-cpp", default=os.path.expanduser("~/.cache/tavllm/llama.cpp"))
    parser.add_argument("--bench", action="store_true")
    args = parser.parse_args()
    if args.bench:
        bench(args.llama_cpp)
        return
    os.makedirs(OUT, exist_ok=True)
    for old in glob.glob(os.path.join(OUT, "*.txt")):
        os.remove(old)
    with open(os.path.join(OUT, "conversations.json"), "w", encoding="utf-8") as f:
        json.dump(CASES, f, ensure_ascii=False, indent=1)
        f.write("\n")
    templates = sorted(glob.glob(os.path.join(args.llama_cpp, "models", "templates", "*.jinja")))
    counts = {"ok": 0, "err": 0}
    for path in templates:
        name = os.path.basename(path)[: -len(".jinja")]
        with open(path, encoding="utf-8", newline="") as f:
            source = f.read()
        for case, conv in CASES.items():
            base = os.path.join(OUT, f"{name}.{case}")
            try:
                text = render(source, conv["messages"], conv["tools"])
            except Exception as e:  # the kind is what the C++ side compares
                with open(base + ".err.txt", "w", encoding="utf-8") as f:
                    f.write(type(e).__name__ + "\n")
                counts["err"] += 1
                print(f"{name}.{case}: {type(e).__name__}: {e}", file=sys.stderr)
                continue
            with open(base + ".txt", "w", encoding="utf-8", newline="") as f:
                f.write(text)
            counts["ok"] += 1
    print(f"{len(templates)} templates: {counts['ok']} outputs, {counts['err']} errors")


if __name__ == "__main__":
    main()
