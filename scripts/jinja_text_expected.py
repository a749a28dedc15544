#!/usr/bin/env python3
"""Expected renders of the text filters and str methods that walk a text.

Renders each case with Python's Jinja2 (the default environment) and writes
tests/data/promptcraft/jinja_text_cases.json: per case the template, its
variables and either the text Jinja2 rendered ("expected") or the kind of
error it raised ("error", in the engine's names).

The cases are generated from a fixed seed over alphabets chosen for what the
engine walks one character at a time or in pieces: case mapping (final
sigma and the case-ignorable characters around it, mappings that expand to
several characters, titlecase letters, ill-cased ASCII), wordwrap (long
words, hyphens, white space runs, widths from 1), urlencode (bytes beyond
ASCII, reserved characters, dicts and pairs) and float/int of text (digits
of other scripts, underscores, exponents, signs, white space). Long texts
(beyond the engine's 64 KiB pieces) are built inside the template and
compared through their length and a sample of their characters.

Run by hand when the cases change; CI only compares with the committed file.

    python3 scripts/jinja_text_expected.py
"""
import json
import os
import random

import jinja2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "promptcraft", "jinja_text_cases.json")

ENV = jinja2.Environment()

ERRORS = {
    "TypeError": "TypeError",
    "ValueError": "ValueError",
    "OverflowError": "OverflowError",
    "UndefinedError": "UndefinedError",
}

# Characters whose case mapping depends on context or expands: sigma in all
# forms, case-ignorable marks and apostrophes, ΐ (3 code points upper-cased
# and folded), ß, the ǆ titlecase trio, İ (lower-cases to 2), ligatures, ŉ,
# Greek with ypogegrammeni, CJK (uncased), digits and separators of title.
CASE_ALPHABET = [
    "a", "A", "z", "Σ", "σ", "ς", "ΐ", "ΰ", "ß", "ǆ", "ǅ", "Ǆ", "İ", "i", "ı", "'", ".", "\u0301", "\u0345",
    " ", "1", "-", "(", "ﬃ", "ŉ", "ἀ", "ᾳ", "ᾼ", "中", "É", "é", "\u2003", "\n", "_",
]

WRAP_ALPHABET = ["a", "b", "c", "-", "--", " ", "  ", "\n", "\t", "é", "ΐ", "x-y", "a.", "!", "中"]

URL_ALPHABET = ["a", "Z", "0", " ", "/", "&", "=", "?", "ÿ", "中", "~", "_", ".", "-", "+", "%", "\n", "😀"]

NUMBER_TEXTS = [
    "0", "42", "-7", "+3", " 12 ", "\u2003 5\u3000", "1_000", "1__0", "_1", "1_", "١٢٣", "１２",
    "3.25", "-.5", "+.5", "5.", ".", "1e3", "1E+3", "2.5e-3", "1e400", "-1e400", "1e-400", "1_0.2_5e1_0",
    "0x1F", "12abc", "", " ", "inf", "-Infinity", "nan", "NaN", "9" * 30, "1" * 400, "0" * 500 + "1",
    "1" * 5000, "-" + "2" * 4400, "1.5e", "e5", "1e5.0", "٣.١٤", "\x1c1", "1\x1f",
]


def outcome(source, variables):
    try:
        return {"expected": ENV.from_string(source).render(**variables)}
    except Exception as e:  # noqa: BLE001 - the kind is the expectation
        kind = ERRORS.get(type(e).__name__)
        if kind is None:
            raise
        return {"error": kind}


def random_text(rng, alphabet, most):
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, most)))


def case_cases(rng):
    template = (
        "{{ s.upper() }}|{{ s.lower() }}|{{ s.capitalize() }}|{{ s.title() }}|{{ s.swapcase() }}|"
        "{{ s.casefold() }}|{{ s|upper }}|{{ s|lower }}|{{ s|capitalize }}|{{ s|title }}"
    )
    fixed = ["", "Σ", "aΣ", "AΣ", "ΣΣ", "aΣ'", "aΣ'b", "a'Σ", "ΣaΣ", "a\u0301Σ\u0301", "ΐ", "ß", "ǆa ǅb Ǆc",
             "İ", "ﬃ", "ŉ", "ᾳ ᾼ", "hello wörld", "a-b(c{d[e<f g", "中Σa"]
    texts = fixed + [random_text(rng, CASE_ALPHABET, 12) for _ in range(250)]
    cases = [{"source": template, "variables": {"s": t}} for t in texts]
    # Long texts built in the template, beyond one piece: sigmas and
    # expanding characters across the piece boundaries.
    for unit, n in [("aΣ ", 30000), ("Σ", 40000), ("ΐ", 40000), ("ß'Σ", 25000), ("é" * 3 + "Σ", 20000),
                    ("'" * 7 + "Σ", 9000), ("\u0301", 70000)]:
        for method in ["upper()", "lower()", "capitalize()", "title()", "swapcase()", "casefold()"]:
            source = "{% set t = (u * " + str(n) + ")." + method + " %}{{ t|length }}:{{ t[::997] }}:{{ t[-40:] }}"
            cases.append({"source": source, "variables": {"u": unit}})
        source = "{% set t = (u * " + str(n) + ")|title %}{{ t|length }}:{{ t[::997] }}:{{ t[-40:] }}"
        cases.append({"source": source, "variables": {"u": unit}})
    return cases


def wrap_cases(rng):
    cases = []
    for _ in range(300):
        text = random_text(rng, WRAP_ALPHABET, 30)
        width = rng.randint(1, 12)
        args = [str(width)]
        if rng.random() < 0.3:
            args.append("break_long_words=false")
        if rng.random() < 0.3:
            args.append("break_on_hyphens=false")
        if rng.random() < 0.3:
            args.append("wrapstring='|'")
        cases.append({"source": "{{ s|wordwrap(" + ", ".join(args) + ") }}", "variables": {"s": text}})
    # One long word, cut line by line; with hyphens inside.
    for unit, n, width in [("a", 5000, 1), ("a", 5000, 7), ("ab-", 3000, 5), ("é", 4000, 3), ("a-", 3000, 1),
                           (" ", 3000, 1), ("a ", 2000, 1)]:
        for extra in ["", ", break_on_hyphens=false", ", break_long_words=false"]:
            source = ("{% set t = (u * " + str(n) + ")|wordwrap(" + str(width) + extra +
                      ") %}{{ t|length }}:{{ t[::97] }}:{{ t[-30:] }}")
            cases.append({"source": source, "variables": {"u": unit}})
    return cases


def url_cases(rng):
    cases = []
    for _ in range(60):
        text = random_text(rng, URL_ALPHABET, 12)
        cases.append({"source": "{{ s|urlencode }}", "variables": {"s": text}})
    for _ in range(20):
        d = {random_text(rng, URL_ALPHABET, 5): random_text(rng, URL_ALPHABET, 5) for _ in range(rng.randint(0, 3))}
        cases.append({"source": "{{ d|urlencode }}|{{ d.items()|list|urlencode }}", "variables": {"d": d}})
    cases.append({"source": "{{ 42|urlencode }}|{{ none|urlencode }}|{{ {'a': 1, 2: [3]}|urlencode }}",
                  "variables": {}})
    cases.append({"source": "{{ [('a', 'b'), ('c', 'd', 'e')]|urlencode }}", "variables": {}})
    cases.append({"source": "{{ (u * 30000)|urlencode|length }}:{{ ({u * 20000: u * 10000})|urlencode|length }}",
                  "variables": {"u": "ÿ /"}})
    return cases


def number_cases():
    cases = []
    for text in NUMBER_TEXTS:
        # (Python reads any number of hexadecimal digits, the engine up to
        # its limit of decimal digits: long texts only in base 10.)
        source = "{{ s|float }}|{{ s|int }}|{{ s|float('x') }}" + ("|{{ s|int(7, 16) }}" if len(text) < 100 else "")
        cases.append({"source": source, "variables": {"s": text}})
    return cases


def main():
    rng = random.Random(47)
    raw = case_cases(rng) + wrap_cases(rng) + url_cases(rng) + number_cases()
    cases = []
    for c in raw:
        c.update(outcome(c["source"], c["variables"]))
        cases.append(c)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump({"jinja2": jinja2.__version__, "cases": cases}, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"{len(cases)} cases written to {OUT}")


if __name__ == "__main__":
    main()
