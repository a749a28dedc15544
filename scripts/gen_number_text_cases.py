#!/usr/bin/env python3
"""Writes tests/data/core/number_text_cases.json: how python3's float() and
int() read each text. Run from the repository root; CI only reads the output.

"float" is repr() of float(text) or null when it raises; "int" is str() of
int(text) or null; "int_as_float" is repr(float(int(text))) for integers
beyond the 64-bit range (the reading keeps the nearest double)."""
import json
import random

TEXTS = [
    " 5 ", "\xa05", "\x1c5", "5\x1c", "\x1f5", "\x855", "\u20285", "\u200b5", "\u30005", "5\u3000",
    "\t\n5\r\x0b\x0c", "1__0", "_1", "1_", "1_0", "1_0.5", "1._5", "1_0e1_0", "1e+_5", "0x10", "0o7",
    "0b1", ".5", "5.", "1.e5", ".e5", ".", "1e", "1e5", "1E-5", "-1e+5", "+1.5", "-", "+", "",
    " ", "-inF", "Infinity ", "+inf", "-infinity", "infinit", "nan", "-NaN", "nan1", "inf5",
    "\uff11\u0662", "\u0661.\u0662", "\u0661_\u0662", "\u00b2", "\u2155", "0_0", "00", "007", "-0",
    "+0.0", "5\x00", "1" * 30, "-" + "9" * 25, "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "18446744073709551616", "1.5e-400", "1e400",
    "-1e400", "2.2250738585072014e-308", "4.9e-324", "1e-330", "0.1", "0.30000000000000004",
    "123456789012345678901234567890.5", "1,5", "1 000", "5 5", "++5", "+-5", "5-", "e5",
    "True", "one", "\u0665\u0660", "\U0001d7d9", "1\u0301",
]


def reading(f, t):
    try:
        return f(t)
    except (ValueError, OverflowError):
        return None


def main():
    rng = random.Random(7)
    texts = list(TEXTS)
    alphabet = "0123456789_.eE+- \u0661\uff15"
    for _ in range(300):
        texts.append("".join(rng.choice(alphabet) for _ in range(rng.randint(1, 8))))
    cases = []
    for t in texts:
        f = reading(float, t)
        i = reading(int, t)
        case = {"text": t, "float": None if f is None else repr(f), "int": None if i is None else str(i)}
        if i is not None and not (-(2**63) <= i < 2**63):
            case["int_as_float"] = repr(float(i))
        cases.append(case)
    with open("tests/data/core/number_text_cases.json", "w", encoding="utf-8") as out:
        json.dump(cases, out, ensure_ascii=True, indent=0)
        out.write("\n")


if __name__ == "__main__":
    main()
