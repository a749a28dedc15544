#!/usr/bin/env python3
"""Writes tests/data/core/regex_cases.json: the matches python3's re finds for
generated patterns on a few subjects. Run from the repository root; CI only
reads the output.

The patterns open with the shapes the regex wrapper treats apart (anchors,
inline flags, a group, a repeated single character) followed by assorted
tails, top-level alternations included. Each case lists, per subject, the
non-overlapping matches of finditer as [start, end, group1_start, group1_end]
in UTF-8 byte offsets (-1 for an unset or absent group 1)."""
import json
import random
import re

PREFIXES = ["", "^", "\\b", "(?i)", "(?m)^", "(?s)"]
GROUPS = ["", "(", "(?:"]
ITEMS = ["a", "\\w", "\\d", "\\s", "\\S", ".", "[a-c]", "[^b]", "[]a]", "\u00e9", "\\.", "\\x41", "\\t",
         "[\\s\\d]", "[x\\S]"]
QUANTIFIERS = ["", "*", "+", "?", "*?", "+?", "++", "*+", "{2}", "{1,3}", "{,2}"]
GROUP_QUANTIFIERS = ["", "", "+", "*", "{2}"]
TAILS = ["", "b", "[bc]", "\\d", "$", "\\Z", "x|y", "|b", "(?:b|c)+", "\\b", "a*$", "(b)", "(?=b)", ".*?c",
         "\\s*$", "|", "\u00e9|a"]
SUBJECTS = ["aab abc", "aaaa", "  a1b2 c3\n", "\u00c9\u00e9A.b\u00e9b", "xyz", "", "ab\nba\n", "123abc_ 4",
            "a\tb\t\tc", "AaBbCc", "b]a]]b", "\u65e5\u672c a1 \u00e9\u00e9c"]


def byte_offset(text, index):
    return len(text[:index].encode("utf-8"))


def spans(pattern, subject):
    out = []
    for m in re.finditer(pattern, subject):
        g1 = [-1, -1]
        if m.re.groups >= 1 and m.start(1) >= 0:
            g1 = [byte_offset(subject, m.start(1)), byte_offset(subject, m.end(1))]
        out.append([byte_offset(subject, m.start()), byte_offset(subject, m.end())] + g1)
    return out


def main():
    rng = random.Random(20261214)
    seen = set()
    cases = []
    while len(cases) < 700:
        group = rng.choice(GROUPS)
        pattern = rng.choice(PREFIXES) + group + rng.choice(ITEMS) + rng.choice(QUANTIFIERS)
        if group:
            pattern += ")" + rng.choice(GROUP_QUANTIFIERS)
        pattern += rng.choice(TAILS)
        if pattern in seen:
            continue
        seen.add(pattern)
        try:
            re.compile(pattern)
        except re.error:
            continue
        cases.append({"pattern": pattern, "matches": [spans(pattern, s) for s in SUBJECTS]})
    with open("tests/data/core/regex_cases.json", "w", encoding="utf-8") as f:
        f.write('{"subjects": ' + json.dumps(SUBJECTS, ensure_ascii=False) + ',\n"cases": [\n')
        f.write(",\n".join(json.dumps(c, ensure_ascii=False, separators=(",", ":")) for c in cases))
        f.write("\n]}\n")


if __name__ == "__main__":
    main()
