#!/usr/bin/env python3
"""Expected renders of templates over integers beyond 64 bits.

Renders each case with Python's Jinja2 (the default environment, tojson
without ASCII escapes or key sorting, as the engine's) and writes
tests/data/promptcraft/jinja_big_integer_cases.json: per case the template,
its variables (JSON, so big integers keep their digits; the file's
"variables" where a case has none) and either the text
Jinja2 rendered ("expected") or the kind of error it raised ("error", in the
engine's names).

The engine computes exactly only within 128 bits (and // or % of any integer
by a 64-bit one). Where Python's exact result needs more, the case says so:
"engine_error" gives the reason the engine raises OverflowError instead, and
"python" keeps the digits Python printed, for the record. Such a case must
never print other digits.

Run by hand when the cases change; CI only compares with the committed file.

    python3 scripts/jinja_big_integer_expected.py
"""
import json
import os
import random

import jinja2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "promptcraft", "jinja_big_integer_cases.json")

X = 123456789012345678901234567890
U = 18446744073709551615
LIMIT = 2**127  # the engine's exact arithmetic holds |v| < LIMIT
I64 = (-(2**63), 2**63)

ISSUE_VARS = {
    "x": X,
    "u": U,
    "n": -X,
    "m": -1,
    "d": {"x": X, "u": U},
    "message": {
        "role": "assistant",
        "tool_calls": [
            {"type": "function", "function": {"name": "lookup", "arguments": {"id": X, "seq": U, "page": 2}}}
        ],
    },
    "s": "123456789012345678901234567890",
}

# Templates over ISSUE_VARS. (Jinja2 3.1 compiles (-1) ** x to the Python
# text -1 ** x, which negates 1 ** x; powers of negative numbers take the
# base from a variable.) A pair (template, reason) marks a case where the
# engine deliberately raises OverflowError instead of Python's digits.
FIXED = [
    "{{ x }}|{{ u }}|{{ n }}",
    "{{ x|string }}|{{ u|string }}|{{ x ~ '' }}|{{ (x|string)|length }}",
    "{{ x|tojson }}|{{ u|tojson }}|{{ d.x|tojson }}|{{ d|tojson }}|{{ [x, u, n]|tojson }}",
    "{{ d.x }}|{{ d['u'] }}|{{ d }}|{{ [x, u] }}|{{ (x, u) }}|{{ x|pprint }}",
    "{% for k, v in message.tool_calls[0].function.arguments.items() %}{{ k }}={{ v }};{% endfor %}",
    "{% for k, v in message.tool_calls[0].function.arguments|dictsort %}{{ k }}={{ v|tojson }};{% endfor %}",
    "{{ message.tool_calls[0].function.arguments|tojson }}",
    "{% set args = message.tool_calls[0].function.arguments %}{{ args.id }} {{ args['seq'] }} {{ args|items|list }}",
    "{{ x is integer }}|{{ u is integer }}|{{ x is number }}|{{ x is float }}|{{ x is string }}|{{ d.x is integer }}",
    "{{ x is odd }}|{{ x is even }}|{{ u is odd }}|{{ x is divisibleby 3 }}|{{ x is divisibleby 7 }}",
    "{{ x is sameas x }}|{{ x is eq x }}|{{ x is lt u }}|{{ x is defined }}",
    "{{ x % 7 }}|{{ x // 7 }}|{{ n % 7 }}|{{ n // 7 }}|{{ x % -7 }}|{{ x // -7 }}",
    "{{ x + 1 }}|{{ x - 1 }}|{{ x * 3 }}|{{ -x }}|{{ +x }}|{{ x - x }}|{{ x + n }}",
    "{{ u + 1 }}|{{ u - 1 }}|{{ u * 2 }}|{{ u // 2 }}|{{ u % 1000 }}|{{ -u }}",
    "{{ x / 7 }}|{{ u / 3 }}|{{ x / x }}|{{ n / 3 }}|{{ x / 2.5 }}|{{ x * 1.5 }}|{{ x + 0.5 }}",
    "{{ 2 ** 64 }}|{{ 2 ** 63 }}|{{ (-2) ** 63 }}|{{ 10 ** 30 }}|{{ 2 ** 126 }}|{{ 3 ** 80 }}",
    "{{ 1 ** x }}|{{ 0 ** x }}|{{ m ** x }}|{{ m ** (x + 1) }}|{{ x ** 0 }}|{{ x ** 1 }}|{{ 2 ** -1 }}|{{ x ** -1 }}",
    "{{ 9223372036854775807 + 1 }}|{{ -9223372036854775807 - 2 }}|{{ 4294967296 * 4294967296 }}",
    "{{ (-9223372036854775807 - 1) // -1 }}|{{ -(-9223372036854775807 - 1) }}|{{ (-9223372036854775807 - 1)|abs }}",
    "{{ 123456789012345678901234567890 }}|{{ 0x1ffffffffffffffff }}|{{ 0b1_0000000000000000000000000000000000000000000000000000000000000000 }}",
    "{{ 1e19|int }}|{{ 1e300|int }}|{{ -1.5e19|int }}|{{ 2.5|int }}|{{ (2**53 + 0.0)|int }}",
    "{{ '123456789012345678901234567890'|int }}|{{ s|int }}|{{ '-18446744073709551616'|int }}|{{ ' 1_000_000_000_000_000_000_000 '|int }}",
    "{{ 'ffffffffffffffffffffffff'|int(base=16) }}|{{ '0x1ffffffffffffffff'|int(base=0) }}|{{ '1e400'|int }}|{{ 'nan'|int }}|{{ '1.5e20'|int }}",
    "{{ x|int }}|{{ u|int }}|{{ x|float }}|{{ u|float }}|{{ n|float }}|{{ x|abs }}|{{ n|abs }}",
    "{{ x|round }}|{{ x|round(2) }}|{{ x|round(-5) }}|{{ n|round(-1) }}|{{ x|round(0, 'floor') }}|{{ x|round(1, 'ceil') }}|{{ 1e20|round(0, 'common') }}",
    "{{ 12345678901234567|round(-2) }}|{{ 25|round(-1) }}|{{ 35|round(-1) }}|{{ 4|round(-1) }}|{{ 5|round(-1) }}|{{ 1e20|round(None) }}",
    "{{ x == x }}|{{ x == u }}|{{ x != n }}|{{ u == 18446744073709551615 }}|{{ x == 1.2345678901234568e+29 }}|{{ 2**70 == 2.0**70 }}",
    "{{ x < u }}|{{ n < u }}|{{ x > 1.2e29 }}|{{ x < 1.3e29 }}|{{ u >= 1.8446744073709552e19 }}|{{ u < 1.8446744073709552e19 }}",
    "{{ 9007199254740993 == 9007199254740992.0 }}|{{ 9007199254740993 > 9007199254740992.0 }}|{{ 2**63 == 9223372036854775808.0 }}",
    "{{ [x, 1, u, n, 2.5]|sort }}|{{ [x, u, n]|max }}|{{ [x, u, n]|min }}|{{ [x, u]|sort(reverse=true) }}",
    "{{ [x, u, x, u, 1]|unique|list }}|{{ [x, u]|sum }}|{{ [u, u]|sum }}|{{ [x, 0.5]|sum }}",
    "{{ {x: 'a', u: 'b'}[x] }}|{{ {x: 'a'}[x + 0] }}|{{ x in [u, x] }}|{{ x in {x: 1} }}|{{ (2**70) in {2.0**70: 1} }}",
    "{{ {2**64: 'a', 18446744073709551616.0: 'b'} }}|{{ {x: 1}|tojson }}",
    "{{ '%d|%i|%x|%X|%o|%s|%r' % (x, u, x, u, x, x, n) }}|{{ '%40d|%-40d|%+d' % (x, x, x) }}",
    "{{ '%e|%f|%g|%.3e' % (x, x, x, u) }}",
    "{{ '{}|{:,}|{:_x}|{:>40}|{:e}|{:+d}|{:b}'.format(x, x, x, x, x, x, u) }}|{{ '{:#x}'.format(n) }}",
    "{{ x|filesizeformat }}|{{ x|filesizeformat(true) }}",
    "{{ [1, 2, 3][:x] }}|{{ [1, 2, 3][n:] }}|{{ 'abc'[:u] }}|{{ [1, 2, 3][x] }}",
    "{{ [1, 2, 3]|batch(x)|list }}|{{ 'abc'|truncate(x) }}",
    "{{ 'abc'.find('c', 0, x) }}",
    "{{ x if x else 0 }}|{{ not x }}|{{ x and 1 }}|{{ x or 1 }}|{{ x|default(5) }}|{{ [x]|first }}",
    "{{ x|length }}",
    "{{ 'a' * x }}",
    "{{ range(x)|list }}",
    "{{ x|list }}",
    "{{ x + 'a' }}",
    "{{ x % 0 }}",
    "{{ x // 0 }}",
    "{{ x / 0 }}",
    "{{ '%c' % x }}",
    "{{ 'ab'.center(x) }}",
    "{{ (10 ** 400)|float }}",
    ("{{ x * x }}", "beyond 128 bits"),
    ("{{ 2 ** 127 }}", "beyond 128 bits"),
    ("{{ 3 ** 100 }}", "beyond 128 bits"),
    ("{{ u * u * u }}", "beyond 128 bits"),
    ("{{ x ** 2 }}", "beyond 128 bits"),
]

# Integers near the edges the engine has: int64, uint64, int128 and beyond.
EDGES = [
    2**63 - 1, 2**63, 2**63 + 1, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, 2**64 + 1,
    -(2**64), 10**19, 10**20, -(10**19), 2**127 - 1, -(2**127) + 1, 2**127, 10**38, 10**39, 10**40,
]


def big_values(rng, count):
    values = list(EDGES)
    while len(values) < count:
        digits = rng.randint(19, 40)
        v = rng.randint(10 ** (digits - 1), 10**digits - 1)
        values.append(v if rng.random() < 0.7 else -v)
    return values


def small_values(rng):
    return [0, 1, -1, 2, 7, -7, 10, 1000, 2**31, -(2**53), 2**62, rng.randint(-(10**12), 10**12)]


def fits(v):
    return -LIMIT < v < LIMIT


def engine_exact(op, a, b):
    """Whether the engine computes a op b exactly (else OverflowError)."""
    if op in ("//", "%") and b != 0 and I64[0] <= b < I64[1]:
        return True
    if not (fits(a) and fits(b)):
        if op == "**" and (a in (0, 1, -1) or b in (0, 1)):
            return True
        return False
    if op == "/":
        return True
    if op in ("//", "%") and b == 0:
        return True  # both raise
    try:
        r = {"+": a + b, "-": a - b, "*": a * b, "//": a // b, "%": a % b}[op] if op != "**" else a**b
    except ZeroDivisionError:
        return True
    return fits(r)


def kind_of(e):
    name = type(e).__name__
    return {"ZeroDivisionError": "ArithmeticError"}.get(name, name)


def render(env, source, variables):
    try:
        return {"expected": env.from_string(source).render(**variables)}
    except Exception as e:  # the kind is what the engine compares
        return {"error": kind_of(e)}


def main():
    env = jinja2.Environment()
    env.policies["json.dumps_kwargs"] = {"ensure_ascii": False, "sort_keys": False}
    rng = random.Random(20261214)
    cases = []

    for item in FIXED:
        source, reason = (item, None) if isinstance(item, str) else item
        case = {"source": source}
        result = render(env, source, ISSUE_VARS)
        if reason:
            case["engine_error"] = reason
            case["python"] = result.get("expected", result.get("error"))
        else:
            case.update(result)
        cases.append(case)

    bigs = big_values(rng, 60)
    smalls = small_values(rng)
    ops = ["+", "-", "*", "//", "%", "/"]
    for _ in range(300):
        a = rng.choice(bigs)
        b = rng.choice(bigs + smalls) if rng.random() < 0.6 else rng.choice(smalls)
        if rng.random() < 0.3:
            a, b = b, a
        op = rng.choice(ops)
        case = {"source": "{{ a %s b }}" % op, "variables": {"a": a, "b": b}}
        result = render(env, case["source"], case["variables"])
        if "expected" in result and not engine_exact(op, a, b):
            case["engine_error"] = "beyond 128 bits"
            case["python"] = result["expected"]
        else:
            case.update(result)
        cases.append(case)

    for _ in range(40):
        a = rng.choice(smalls + [3, -3, 10, 2])
        b = rng.randint(0, 130)
        case = {"source": "{{ a ** b }}", "variables": {"a": a, "b": b}}
        result = render(env, case["source"], case["variables"])
        if not engine_exact("**", a, b):
            case["engine_error"] = "beyond 128 bits"
            case["python"] = result.get("expected", result.get("error"))
        else:
            case.update(result)
        cases.append(case)

    # Comparisons with ints, floats near the value, and other big integers.
    cmps = ["==", "!=", "<", "<=", ">", ">="]
    for _ in range(200):
        a = rng.choice(bigs)
        pick = rng.random()
        if pick < 0.4:
            f = float(a)
            b = rng.choice([f, f * (1 + 2**-52), f * (1 - 2**-52), -f])
        elif pick < 0.7:
            b = rng.choice(bigs)
        elif pick < 0.85:
            b = rng.choice(smalls)
        else:
            b = a
        source = "{{ (a %s b, b %s a) }}" % (rng.choice(cmps), rng.choice(cmps))
        case = {"source": source, "variables": {"a": a, "b": b}}
        case.update(render(env, source, case["variables"]))
        cases.append(case)

    # Filters, tests and conversions of single values.
    unary = [
        "{{ v }}|{{ v|string }}|{{ v|tojson }}|{{ [v]|tojson }}|{{ {'v': v}|tojson }}",
        "{{ v is integer }}|{{ v is number }}|{{ v is odd }}|{{ -v }}|{{ v|abs }}",
        "{{ v|int }}|{{ v|float }}|{{ v|round }}|{{ v|round(-3) }}|{{ (v|float)|int }}",
        "{{ v|string|int }}|{{ '%d' % v }}|{{ '%x' % v }}|{{ '{:,}'.format(v) }}|{{ '%.6e' % v }}",
        "{{ [v, 0, v + 0]|unique|list }}|{{ {v: 1}[v] }}|{{ v in [v] }}|{{ [v, 1.5, -v]|sort }}",
    ]
    for v in bigs:
        source = rng.choice(unary)
        case = {"source": source, "variables": {"v": v}}
        result = render(env, source, case["variables"])
        exact = fits(v) or not any(part in source for part in ("round(-3)", "v + 0"))
        if "expected" in result and not exact:
            case["engine_error"] = "beyond 128 bits"
            case["python"] = result["expected"]
        else:
            case.update(result)
        cases.append(case)

    with open(OUT, "w", encoding="utf-8") as f:
        json.dump({"variables": ISSUE_VARS, "cases": cases}, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print("wrote %d cases to %s" % (len(cases), OUT))


if __name__ == "__main__":
    main()
