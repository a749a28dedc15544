#!/usr/bin/env python3
"""Expected renders of the substring-searching str methods and filters.

Renders each template with Python's Jinja2 (default environment) over
generated texts and needles and writes
tests/data/promptcraft/jinja_search_cases.json: the templates, and per case
its variables and, per template, the text Jinja2 rendered or the kind of
error it raised ({"error": kind}).

The texts are small-alphabet words ({a, b}, with "é" for code-point indices
that differ from byte offsets) and long periodic texts with periodic needles
that almost match everywhere: the hard cases of a linear search. Start, end
and count arguments run over negative, past-the-end and None values.

Run by hand when the cases change; CI only compares with the committed file.

    python3 scripts/jinja_search_expected.py
"""
import json
import os
import random

import jinja2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "promptcraft", "jinja_search_cases.json")

# Variables: s (the text), sub (the needle), a and b (start and end, or
# None), k (maxsplit or count), new (replacement).
TEMPLATES = [
    "{{ s.find(sub) }}|{{ s.rfind(sub) }}|{{ s.count(sub) }}|{{ sub in s }}",
    "{{ s.find(sub, a) }}|{{ s.rfind(sub, a) }}|{{ s.count(sub, a) }}",
    "{{ s.find(sub, a, b) }}|{{ s.rfind(sub, a, b) }}|{{ s.count(sub, a, b) }}",
    "{{ s.index(sub) }}",
    "{{ s.rindex(sub) }}",
    "{{ s.index(sub, a, b) }}",
    "{{ s.rindex(sub, a, b) }}",
    "{{ s.split(sub) }}|{{ s.rsplit(sub) }}",
    "{{ s.split(sub, k) }}|{{ s.rsplit(sub, k) }}|{{ s.split(sep=sub, maxsplit=k) }}",
    "{{ s.partition(sub) }}|{{ s.rpartition(sub) }}",
    "{{ s.replace(sub, new) }}|{{ s.replace(sub, new, k) }}",
    "{{ s|replace(sub, new) }}|{{ s|replace(sub, new, k) }}",
]


def kind_of(e):
    return type(e).__name__


def word(rng, alphabet, length):
    return "".join(rng.choice(alphabet) for _ in range(length))


def small_case(rng):
    alphabet = rng.choice(["ab", "ab", "abé"])
    s = word(rng, alphabet, rng.randint(0, 14))
    roll = rng.random()
    if roll < 0.4 and s:
        i = rng.randint(0, len(s) - 1)
        sub = s[i : rng.randint(i, min(len(s), i + 5))]
    elif roll < 0.5:
        sub = ""
    else:
        sub = word(rng, alphabet, rng.randint(1, 4))
    return s, sub


def periodic_case(rng):
    piece = word(rng, rng.choice(["ab", "abc", "aé"]), rng.randint(1, 4))
    s = piece * rng.randint(5, 25)
    # A stray character or two breaks the period here and there.
    for _ in range(rng.randint(0, 2)):
        i = rng.randint(0, len(s) - 1)
        s = s[:i] + rng.choice("abé") + s[i + 1 :]
    sub = (piece * 25)[: rng.randint(2, min(len(s), 50))]
    if rng.random() < 0.6:
        # The needle differs at one end: found nowhere or only near a stray.
        sub = sub[:-1] + "b" if rng.random() < 0.5 else "b" + sub[1:]
    return s, sub


def index(rng, n):
    roll = rng.random()
    if roll < 0.2:
        return None
    if roll < 0.35:
        return rng.choice([-(n + 3), n + 3, -1, 0])
    return rng.randint(-n - 1, n + 1)


def main():
    env = jinja2.Environment()
    rng = random.Random(4747)
    cases = []
    for i in range(500):
        s, sub = small_case(rng) if i < 420 else periodic_case(rng)
        n = len(s)
        variables = {
            "s": s,
            "sub": sub,
            "a": index(rng, n),
            "b": index(rng, n),
            "k": rng.choice([-1, 0, 1, 2, 3, rng.randint(0, n + 1)]),
            "new": rng.choice(["", "x", "yé", "abab"]),
        }
        results = []
        for source in TEMPLATES:
            try:
                results.append(env.from_string(source).render(**variables))
            except Exception as e:  # the kind is what the engine compares
                results.append({"error": kind_of(e)})
        cases.append({"variables": variables, "results": results})
    def dumps(v):
        return json.dumps(v, ensure_ascii=False)

    with open(OUT, "w", encoding="utf-8") as f:
        f.write('{"generator": "scripts/jinja_search_expected.py", "jinja2": %s,\n' % dumps(jinja2.__version__))
        f.write(' "templates": [\n  %s],\n' % ",\n  ".join(dumps(t) for t in TEMPLATES))
        f.write(' "cases": [\n  %s]}\n' % ",\n  ".join(dumps(c) for c in cases))
    print(f"{len(cases)} cases x {len(TEMPLATES)} templates -> {OUT}")


if __name__ == "__main__":
    main()
