#!/usr/bin/env python3
"""Expected renders of templates over integers beyond 64 bits, and of the
numeric filters and tests at the edges of the double and 128-bit ranges
(filesizeformat, odd and even, round).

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
import math
import os
import random

import jinja2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "promptcraft", "jinja_big_integer_cases.json")

X = 123456789012345678901234567890
U = 18446744073709551615
LIMIT = 2**127  # the engine's exact arithmetic holds -LIMIT <= v < LIMIT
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
    # zero over a divisor beyond 2**53 (the sign is the divisor's)
    "{{ 0 / x }}|{{ 0 / n }}|{{ (x - x) / u }}|{{ -7 % 1 / 3837230164176710316 }}|{{ 0 / -3837230164176710316 }}",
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
    "{{ -(2**126) * 2 }}|{{ '-170141183460469231731687303715884105728'|int + 1 }}|{{ (-(2**126) * 2) // -1 }}",
    "{{ (-1e19)|filesizeformat }}|{{ '1_000'|filesizeformat }}|{{ 2.0 is even }}|{{ 3.0 is odd }}|{{ 2.5 is even }}",
    "{{ '0x1F'|filesizeformat }}",
    "{{ 1e308|round(1, 'ceil') }}",
    "{{ 1e308|round(1, 'floor') }}",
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
    return -LIMIT <= v < LIMIT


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
    return {"ZeroDivisionError": "ArithmeticError", "FilterArgumentError": "TemplateRuntimeError"}.get(name, name)


def render(env, source, variables):
    try:
        return {"expected": env.from_string(source).render(**variables)}
    except Exception as e:  # the kind is what the engine compares
        return {"error": kind_of(e)}


# Operands around the ends of the signed 128-bit range (and of 64 bits).
EDGES_128 = [
    -(2**127), -(2**127) + 1, -(2**127) + 2, 2**127 - 1, 2**127 - 2, -(2**127) - 1, 2**127,
    2**126, -(2**126), 2**126 + 1, -(2**126) - 1, 2**64, -(2**64), 2**63, -(2**63),
]
SMALL_128 = [0, 1, -1, 2, -2, 3, -3, 7, 2**63 - 1, -(2**63)]


def floats_near(rng, x, count):
    """x and doubles one ulp or a few around it."""
    out = [x]
    for _ in range(count):
        out.append(math.nextafter(x, math.inf) if rng.random() < 0.5 else math.nextafter(x, -math.inf))
    return out


def size_values(rng):
    """filesizeformat inputs: integers, big integers, floats and texts."""
    values = [0, 1, -1, 2, 999, 1000, 1023, 1024, -999, -1000, 10**19, -(10**19), 2**63, -(2**63) - 1,
              -(2**64), -(2**127), 2**127 - 1, -(2**200), 2**200, 10**308, -(10**308), 10**309, -(10**309),
              2**1023, -(2**1024), True, False, None, [1]]
    for k in range(1, 11):
        for base in (1000, 1024):
            values += [base**k, base**k - 1, -(base**k)]
            values += floats_near(rng, float(base**k), 2)
    values += [1e24, 1e23, 1e27, -1e19, -1.5e19, 0.5, -0.5, -0.0, 1.5, 999.9, 1023.99, 1e308, -1e308,
               1.7976931348623157e308, -1.7976931348623157e308, 5e-324, -5e-324, 2.0**63, -(2.0**63)]
    for _ in range(20):
        values.append(rng.choice([1, -1]) * 10 ** rng.uniform(0, 308))
    values += ["1_000", "0x1F", " 1e3 ", "inf", "-inf", "+Infinity", "nan", "-NaN", "-0", "1__0", "_1", "1_",
               "1e400", "-1e400", "1e-400", "١٢٣٤", "  2048 \n", "\x1c5", "", " ",
               "12.5e3", ".5", "5.", "1e", "--1", "1,000", "-1e19", "-123456789012345678901234567890", "1e1_0",
               "0b101", "１０００"]
    return values


def parity_values():
    return [0, 1, -1, -3, 2**63 - 1, -(2**63), 2**64, -(2**64) - 1, 2**127 - 1, -(2**127), 10**40 + 1,
            -(10**40) - 1, 2**200, 2.0, 3.0, 2.5, -3.0, -2.0, 0.0, -0.0, 1e300, 2.0**53, 9007199254740993.0,
            1.5, -1.5, 1e-300, 5e-324, 4.0**100, True, False, "a", "%d", "%s", "%s%s", None, [1], {"a": 1}]


def round_values(rng):
    values = [1e308, -1e308, 1.7976931348623157e308, -1.7976931348623157e308, 1e300, 2.675, 0.5, -0.5, 1.5,
              2.5, -0.4, 0.4, 0.0, -0.0, 1e-310, 5e-324, 123.456, 15.0, 25.0, -25.0, 1e22, 1e23, 5e22,
              4.5e15, 0.125, 2.0**60 + 2**8, 5, 15, 25, -25, 0, True, 2**63, -(2**127), 2**127 - 1,
              -(2**127) + 5, 10**30 + 5 * 10**20, -(10**38), 2**200]
    for _ in range(15):
        values.append(rng.choice([1, -1]) * 10 ** rng.uniform(-320, 308))
    return values


ROUND_PRECISIONS = [0, 1, 2, -1, -2, 5, 15, 16, 22, 23, 100, 300, 301, 308, 309, 320, 323, 324, 400, -20,
                    -22, -23, -100, -300, -307, -308, -309, -323, -324, -400, 2**70, -(2**70), 1.5, -0.5, None]


def round_exact(v, p, method, result):
    """Whether the engine computes the round exactly (else OverflowError)."""
    if method != "common" or isinstance(v, float) or isinstance(p, float) or p is None or p >= 0:
        return True
    return fits(v) and ("expected" not in result or fits(int(result["expected"])))


def edge_cases(env, rng):
    cases = []

    def add(source, variables, exact=True):
        case = {"source": source, "variables": variables}
        result = render(env, source, variables)
        if not exact and "expected" in result:
            case["engine_error"] = "beyond 128 bits"
            case["python"] = result["expected"]
        else:
            case.update(result)
        cases.append(case)

    # filesizeformat reads its value with float(): exact digits below the
    # base, however negative; texts as float() reads them.
    for v in size_values(rng):
        add("{{ v|filesizeformat }}", {"v": v})
        add("{{ v|filesizeformat(true) }}", {"v": v})
    for text in ("inf", "nan", "-inf"):
        add("{{ (v|float * 1000)|filesizeformat }}|{{ (v|float - v|float)|filesizeformat(true) }}", {"v": text})

    # odd and even are Python's value % 2 == 1 and == 0.
    for v in parity_values():
        add("{{ v is even }}|{{ v is odd }}", {"v": v})
    for text in ("inf", "-inf", "nan"):
        add("{{ v|float is even }}|{{ v|float is odd }}|{{ (v|float - v|float) is odd }}", {"v": text})
    add("{{ undefined_name is odd }}", {})

    # round: common, ceil and floor near the double's range and past it.
    values = round_values(rng)
    for v in values:
        for method in ("common", "ceil", "floor"):
            for p in rng.sample(ROUND_PRECISIONS, 6):
                if isinstance(p, int) and not isinstance(v, float) and p < -(2**20):
                    continue  # Python computes 10**(2**70) for an integer
                if method != "common" and isinstance(p, int) and p > 2**20:
                    continue  # Python computes 10**(2**70)
                source = "{{ v|round(p, m) }}"
                variables = {"v": v, "p": p, "m": method}
                result = render(env, source, variables)
                add(source, variables, round_exact(v, p, method, result))
    for source in ("{{ v|round(1, 'bad') }}", "{{ v|round }}", "{{ v|round(1, 'ceil') }}", "{{ 1.5|round(v) }}",
                   "{{ 1.5|round(v, 'floor') }}"):
        for v in ("a", None):
            add(source, {"v": v})
        add(source.replace("v", "undefined_name"), {})
    for text in ("inf", "-inf", "nan"):
        for method in ("common", "ceil", "floor"):
            add("{{ v|float|round(2, m) }}", {"v": text, "m": method})

    # Every arithmetic operator at the ends of the signed 128-bit range.
    ops = ["+", "-", "*", "//", "%", "/", "**"]
    for a in EDGES_128:
        for op in ops:
            for b in SMALL_128 + rng.sample(EDGES_128, 4):
                if op == "**":
                    if b not in (0, 1, 2, 3, -1, 2**63 - 1) or (b == 2**63 - 1 and abs(a) > 1):
                        continue
                if op in ("//", "%", "/") and b == 0:
                    continue
                source = "{{ a %s b }}" % op
                variables = {"a": a, "b": b}
                if rng.random() < 0.5 and op != "**":
                    variables = {"a": b, "b": a}
                x, y = variables["a"], variables["b"]
                # (A negative exponent computes in floats.)
                add(source, variables, (op == "**" and y < 0) or engine_exact(op, x, y))
    for base, e in ((-2, 127), (2, 127), (-2, 126), (2, 126), (-2, 128), (-(2**63), 2), (2**63, 2), (-8, 42),
                    (-(2**127), 1), (-(2**127), 2), (-1, 2**127), (-1, -(2**127)), (2, -1), (-(2**127), -1)):
        variables = {"a": base, "b": e}
        add("{{ a ** b }}", variables, engine_exact("**", base, e) if e >= 0 else True)
    # Held values at the edges: printed, converted, negated, compared, hashed.
    for v in EDGES_128:
        add("{{ v }}|{{ v|string }}|{{ v|tojson }}|{{ -v }}|{{ v|abs }}|{{ (v|string)|int }}|{{ {v: 1}[v] }}|"
            "{{ v|float }}|{{ '%d' % v }}|{{ v is odd }}", {"v": v})
        w = rng.choice(EDGES_128)
        add("{{ (v < w, v <= w, v == w, v != w, v > w, v >= w) }}|{{ [v, w]|max }}|{{ v in [w] }}|"
            "{{ {v: 1, w: 2}|length }}", {"v": v, "w": w})
        add("{{ v|round(-1) }}|{{ v|round(-38) }}|{{ v|round(-39) }}", {"v": v}, fits(v) and
            all(fits(round(v, p)) for p in (-1, -38, -39)))
    return cases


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

    cases += edge_cases(env, random.Random(20261215))

    with open(OUT, "w", encoding="utf-8") as f:
        json.dump({"variables": ISSUE_VARS, "cases": cases}, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print("wrote %d cases to %s" % (len(cases), OUT))


if __name__ == "__main__":
    main()
