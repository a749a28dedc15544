#!/usr/bin/env python3
"""Writes fuzz seeds whose keys all share one value of libstdc++'s unkeyed
std::hash<std::string_view> (16 printable bytes each, made as
tests/support/std_hash_keys.h makes them: the hash's last block solved for one
state; the state aimed at here is another, so the keys differ), for the targets that reach the keyed tables: json_parse,
chat_request, tool_calls, json_schema, json_repair_schema and npu_callback.
Run from the repository root; the fuzzers only read the output."""
import json
import os

MASK = (1 << 64) - 1
MUL = 0xC6A4A7935BD1E995  # std::_Hash_bytes's multiplier
SEED = 0xC70F6907  # std::hash's seed
AIMED_STATE = 0x5EED5EED5EED5EED
MUL_INVERSE = pow(MUL, -1, 1 << 64)
LETTERS = bytes(c for c in range(0x21, 0x7F) if c not in b'"\\')
MEMBER = set(LETTERS)


def shift_mix(v):
    return v ^ (v >> 47)


def block_term(block):
    return (shift_mix((block * MUL) & MASK) * MUL) & MASK


def block_for_term(term):
    return (shift_mix((term * MUL_INVERSE) & MASK) * MUL_INVERSE) & MASK


def spelled(number):
    out = bytearray()
    for _ in range(8):
        out.append(LETTERS[number % len(LETTERS)])
        number //= len(LETTERS)
    return bytes(out)


def std_hash(key):
    """libstdc++'s std::_Hash_bytes(key, len, 0xc70f6907), 64-bit."""
    h = SEED ^ ((len(key) * MUL) & MASK)
    whole = len(key) & ~7
    for at in range(0, whole, 8):
        h = ((h ^ block_term(int.from_bytes(key[at:at + 8], "little"))) * MUL) & MASK
    if len(key) & 7:
        h = ((h ^ int.from_bytes(key[whole:], "little")) * MUL) & MASK
    h = (shift_mix(h) * MUL) & MASK
    return shift_mix(h)


def aimed_keys(n):
    start = SEED ^ ((16 * MUL) & MASK)
    wanted = (AIMED_STATE * MUL_INVERSE) & MASK
    keys = []
    a = 0
    while len(keys) < n:
        first = spelled(a)
        after_first = ((start ^ block_term(int.from_bytes(first, "little"))) * MUL) & MASK
        second = block_for_term(wanted ^ after_first).to_bytes(8, "little")
        if all(b in MEMBER for b in second):
            keys.append((first + second).decode())
        a += 1
    assert len({std_hash(k.encode()) for k in keys}) == 1
    return keys


def write(target, name, data):
    path = os.path.join("fuzz", "corpus", target, name)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    keys = aimed_keys(120)  # enough to aim; small enough to fuzz fast
    obj = {k: i for i, k in enumerate(keys)}
    text = json.dumps(obj)
    write("json_parse", "keys_of_one_std_hash", text[:-1] + ", " + json.dumps(keys[0]) + ": -1}")

    hello = [{"role": "user", "content": "Hello"}]
    write("chat_request", "keys_of_one_std_hash_metadata", json.dumps({"messages": hello, "metadata": obj}))
    write("chat_request", "keys_of_one_std_hash_stop", json.dumps({"messages": hello, "stop": keys + keys[:2]}))
    write("chat_request", "stop_over_the_bound", json.dumps({"messages": hello, "stop": [""] * 1025}))
    # Seeds of nested records hold fewer keys: a large seed makes every
    # input the fuzzer tries as large.
    few = keys[:40]
    calls = [{"id": k, "type": "function", "function": {"name": "f", "arguments": "{}"}} for k in few]
    results = [{"role": "tool", "tool_call_id": k, "content": "x"} for k in few]
    write("chat_request", "keys_of_one_std_hash_tool_call_ids",
          json.dumps({"messages": hello + [{"role": "assistant", "tool_calls": calls}] + results}))

    properties = {k: {"type": "integer"} for k in few}
    closed = {"type": "object", "properties": properties, "required": few, "additionalProperties": False}
    tools = [{"type": "function", "function": {"name": "f", "parameters": closed}},
             {"type": "function", "function": {"name": "g", "parameters": {
                 "type": "object", "properties": {"tags": {"type": "array", "uniqueItems": True,
                                                            "items": {"enum": few}}}}}}]
    arguments = {k.lower(): str(i) for i, k in enumerate(few)}
    block = json.dumps({"name": "f", "arguments": arguments})
    tags = json.dumps({"name": "g", "arguments": {"tags": few}})
    # Options byte: tools from the input (bit 3), strict mode off.
    write("tool_calls", "keys_of_one_std_hash",
          b"\x08" + json.dumps(tools).encode() + b"\x00" +
          f"<tool_call>{block[:-2]}</tool_call><tool_call>{tags}</tool_call>".encode())

    write("json_schema", "keys_of_one_std_hash_properties",
          json.dumps(closed) + "\x00" + json.dumps({k: 1 for k in few[:-1]}))
    write("json_schema", "keys_of_one_std_hash_enum_unique",
          json.dumps({"uniqueItems": True, "items": {"enum": keys}}) + "\x00" + json.dumps(keys + keys[:1]))
    numbers = ["1" + "0" * 29 + str(1000 + i) for i in range(100)] + [str(2**64 - 1 - i) for i in range(100)]
    write("json_schema", "values_of_one_former_hash",
          '{"uniqueItems": true}\x00[' + ", ".join(numbers) + ", " + "[" * 70 + "1" + "]" * 70 + ", " +
          "[" * 70 + "2" + "]" * 70 + "]")

    write("json_repair_schema", "keys_of_one_std_hash",
          json.dumps(closed) + "\x00" + json.dumps({k.lower(): str(i) for i, k in enumerate(few)})[:-1])

    # Flags 0, the limit byte; the stop texts (0x1E between), NUL; pieces of
    # status NORMAL, the last one completing a stop text.
    pieces = [bytes([1]) + k[:5].encode() for k in keys[:20]] + [bytes([2]) + keys[7].encode()]
    write("npu_callback", "stops_of_one_std_hash",
          b"\x00\x00" + b"\x1e".join(k.encode() for k in keys) + b"\x00" + b"\x1e".join(pieces))


if __name__ == "__main__":
    main()
