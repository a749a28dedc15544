#!/usr/bin/env python3
"""Expected results of the tool-call and reasoning patterns under Python's re.

Draws short texts from a fixed-seed soup of tags, white space and words and
writes, for each, what the reference patterns give:
  blocks      payloads of "<tool_call>\\s*(.*?)\\s*(?:</tool_call>|(?=<tool_call>)|\\Z)"
  tool_code   codes of "<start_of_turn>tool_code\\s*(.*?)\\s*</start_of_turn>"
  thinking    contents of "<think>\\s*(.*?)\\s*</think>" (case-insensitive)
  markup      the answer text with tool markup and reasoning removed (null for none)
  reasoning   the joined, trimmed reasoning (null for none)
to tests/data/promptcraft/tool_markup_cases.json. The C++ linear scans and
text_without_tool_markup / extract_thinking_content are compared against it.

Run once by hand when the soup changes; CI only reads the committed file.

    python3 scripts/tool_markup_expected.py
"""
import json
import os
import random
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "promptcraft", "tool_markup_cases.json")

BLOCK = re.compile(r"<tool_call>\s*(.*?)\s*(?:</tool_call>|(?=<tool_call>)|\Z)", re.S)
TOOL_CODE = re.compile(r"<start_of_turn>tool_code\s*(.*?)\s*</start_of_turn>", re.S)
THINK = re.compile(r"<think>\s*(.*?)\s*</think>", re.S | re.I)

REMOVAL_STEPS = [
    (re.compile(r"<tool_call>.*?(?:</tool_call>|(?=<tool_call>)|\Z)", re.S), ""),
    (re.compile(r"</start_of_turn>\s*<start_of_turn>tool_code\s*.*?(?=(</start_of_turn>\s*<start_of_turn>tool_code|$))", re.S), ""),
    (re.compile(r"<start_of_turn>tool_output\s*.*?(?=(</start_of_turn>|$))", re.S), ""),
    (re.compile(r"</?start_of_turn>|</?end_of_turn>"), ""),
    (re.compile(r"\btool_code\b|\btool_output\b"), ""),
    (re.compile(r"\n{3,}"), "\n\n"),
]
TEMPLATE_MARKERS = ["<start_of_turn>", "</start_of_turn>", "<end_of_turn>", "</end_of_turn>", "<bos>"]


def clean_template_artifacts(text):
    if not text:
        return text
    text = re.sub(r"<think>\s*.*?</think>", "", text, flags=re.S | re.I)
    text = re.sub(r"<think>\s*.*$", "", text, flags=re.S | re.I)
    for marker in TEMPLATE_MARKERS:
        text = text.replace(marker, "")
    text = re.sub(r"\n{3,}", "\n\n", text)
    text = text.strip()
    return text or None


def without_markup(text):
    if text == "":
        return text
    for pattern, replacement in REMOVAL_STEPS:
        text = pattern.sub(replacement, text)
    return clean_template_artifacts(text)


def reasoning(text):
    if not text:
        return None
    found = THINK.findall(text)
    if not found:
        return None
    return "\n".join(found).strip()


# Only characters on which Python's str.isspace / isalnum and the system's
# white-space and word classes agree.
FRAGMENTS = [
    "<tool_call>", "</tool_call>", "<tool_call>", "</tool_call>",
    "<start_of_turn>", "</start_of_turn>", "</start_of_turn>", "<start_of_turn>tool_code",
    "<start_of_turn>tool_code", "</start_of_turn>\n<start_of_turn>tool_code", "<start_of_turn>tool_output",
    "<end_of_turn>", "</end_of_turn>", "<start_of_turn>model", "tool_code", "tool_output", "my_tool_code",
    "<think>", "</think>", "<THINK>", "</Think>", "<bos>",
    '{"name": "a", "arguments": {}}', '{"name": "b"', "print(1)", "x", "é", "жук", "7", "<", ">", "/", "_",
    " ", " ", "  ", "\n", "\n", "\n\n\n", "\t", "\r\n", "\u00a0", "\u2028", "\x1c", "\u3000", "\x85",
]


def main():
    rng = random.Random(20261214)
    texts = ["", "\n", "<tool_call>", "<tool_call>\n", "<think></think>"]
    while len(texts) < 600:
        texts.append("".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 14))))
    cases = []
    for text in texts:
        cases.append({
            "text": text,
            "blocks": BLOCK.findall(text),
            "tool_code": TOOL_CODE.findall(text),
            "thinking": THINK.findall(text),
            "markup": without_markup(text),
            "reasoning": reasoning(text),
        })
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(json.dumps(case, ensure_ascii=True) for case in cases) + "\n]\n")


if __name__ == "__main__":
    main()
