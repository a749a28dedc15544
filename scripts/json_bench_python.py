#!/usr/bin/env python3
"""Times Python's json and jsonschema on the documents of bench/json_documents.h.

The C++ benchmarks (bench/json_bench.cc, json_schema_bench.cc) measure the
same documents; run both on the same machine and compare medians.
"""
import json
import statistics
import time

import jsonschema


def chat_request(size_goal):
    messages = []
    size = 0
    roles = ["system", "user", "assistant"]
    i = 0
    while size < size_goal:
        content = f"Message {i}: " + "The quick brown fox jumps over the lazy dog. " * (i % 7 + 1)
        content += "caf\u00e9 \u2615 \"quoted\"\n"
        m = {"role": roles[i % 3], "content": content}
        if i % 15 == 2:
            m["tool_calls"] = [{"id": f"call_{i}", "type": "function", "function": {
                "name": "read_file",
                "arguments": f'{{"path": "src/file_{i}.txt", "limit": {i * 3}}}'}}]
        size += len(content.encode()) + 60
        messages.append(m)
        i += 1
    params = {"type": "object", "properties": {"path": {"type": "string"},
              "limit": {"type": "integer", "minimum": 0}}, "required": ["path"]}
    tool = {"type": "function", "function": {"name": "read_file", "description": "Reads a file.",
                                             "parameters": params}}
    return {"model": "qwen2.5-7b-instruct", "temperature": 0.7, "top_p": 0.95, "max_tokens": 1024,
            "stream": False, "messages": messages, "tools": [tool]}


MULTILINGUAL_PHRASES = [
    "The quick brown fox jumps over the lazy dog.",
    "Le cœur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en canoë au delà des îles.",
    "日本語のテキストと中文文本混合在一起，用于测试解析速度。東京都の天気はどうですか？",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. Привет, мир!",
    "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. Καλημέρα κόσμε!",
    "Emoji: 😀🚀🌍✨👍🏽 🇯🇵 and \"quoted\" text\twith a tab.",
    "Größe: 12 × 7 — naïve façade, señor. Ça coûte 15 €.",
]
MULTILINGUAL_LANGS = ["en", "fr", "ja", "ru", "el", "zh"]


def multilingual_chat_request(size_goal):
    def phrase(k):
        return MULTILINGUAL_PHRASES[k % len(MULTILINGUAL_PHRASES)]

    def dumps(v):
        return json.dumps(v, ensure_ascii=False)

    tools = []
    for k in range(40):
        properties = {
            "query": {"type": "string", "description": phrase(k + 1)},
            "limit": {"type": "integer", "minimum": 0, "maximum": 100},
            "lang": {"type": "string", "enum": ["en", "fr", "ja", "zh", "ru", "el"]},
        }
        params = {"type": "object", "properties": properties, "required": ["query"]}
        tools.append({"type": "function", "function": {
            "name": f"tool_{k}", "description": phrase(k) + " " + phrase(k + 3), "parameters": params}})
    messages = [{"role": "system", "content": phrase(0) + " " + phrase(1) + " " + phrase(2)}]
    size = 0
    i = 0
    while size < size_goal:
        content = f"{i}: " + "".join(phrase(i % 7 + k) + " " for k in range(i % 5 + 1)) + "\n"
        extra = 0
        if i % 4 == 0:
            m = {"role": "user", "content": content}
        elif i % 4 == 1:
            text = dumps({"query": phrase(i), "lang": MULTILINGUAL_LANGS[i % 6], "limit": i % 100})
            extra = len(text.encode())
            m = {"role": "assistant", "content": content, "tool_calls": [{
                "id": f"call_{i}", "type": "function",
                "function": {"name": f"tool_{i % 40}", "arguments": text}}]}
        elif i % 4 == 2:
            text = dumps({"results": [phrase(i), phrase(i + 2)], "count": i % 17})
            extra = len(text.encode())
            m = {"role": "tool", "tool_call_id": f"call_{i - 1}", "content": text}
        else:
            m = {"role": "assistant", "content": content}
        size += len(content.encode()) + extra + 16
        messages.append(m)
        i += 1
    return {"model": "qwen2.5-7b-instruct", "temperature": 0.7, "top_p": 0.95, "max_tokens": 1024,
            "stream": False, "messages": messages, "tools": tools}


def number_array(count):
    return [k * 7919 % 1000003 if k % 2 else k * 0.37 + 1.0 / 3.0 for k in range(count)]


def object_text(count):
    return "{" + ", ".join(f'"key_{k}": {k}' for k in range(count)) + "}"


def median_seconds(fn, repeat=7):
    """Median CPU time of `fn`, comparable to Google Benchmark's CPU column
    on a machine that other work shares."""
    times = []
    for _ in range(repeat):
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return statistics.median(times)


def main():
    docs = {
        "chat request": json.dumps(chat_request(1_200_000), ensure_ascii=False),
        "multilingual chat request": json.dumps(multilingual_chat_request(1_200_000), ensure_ascii=False),
        "number array": json.dumps(number_array(750_000)),
    }
    for name, text in docs.items():
        t = median_seconds(lambda: json.loads(text))
        size = len(text.encode())
        print(f"json.loads {name}: {size} bytes, {t * 1e3:.2f} ms, {size / t / 2**20:.1f} MiB/s")
    for n in (1_000, 10_000, 100_000):
        text = object_text(n)
        print(f"json.loads object of {n} members: {median_seconds(lambda: json.loads(text)) * 1e3:.2f} ms")
    numbers = number_array(200_000)
    print(f"json.dumps 200000 numbers: {median_seconds(lambda: json.dumps(numbers)) * 1e3:.2f} ms")
    validator = jsonschema.Draft7Validator({"uniqueItems": True})
    for n in (1_000, 10_000, 100_000):
        items = list(range(n))
        t = median_seconds(lambda: validator.is_valid(items), repeat=3)
        print(f"jsonschema uniqueItems {n} integers: {t * 1e6:.0f} us")


if __name__ == "__main__":
    main()
