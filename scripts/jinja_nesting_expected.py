#!/usr/bin/env python3
"""What Python's Jinja2 does with every rule of the template grammar nested
or chained deep.

Each row of FORMS builds a template from a recipe: `head`, then `open`
repeated n times, then `middle`, then `close` repeated n times, then `tail`
(a chain has no `close`; a nesting repeats both). For each row this renders
the template with n = 100,000 and with the largest n that Jinja2 still
renders (searched, up to 100,000), and writes the recipes and outcomes to
tests/data/jinja/nesting.json: the length and SHA-256 of the text, or the
exception's class name. tests/promptcraft/jinja/nesting_test.cc builds the
same templates and expects the same text where Jinja2 renders, and a clean
template error where it fails (RecursionError, mostly), never a crash.

The largest n depends on Python's stack (recursion limit 1000 here, Python
3.11); run once by hand when the rows change; CI only compares against the
committed file.

    python3 scripts/jinja_nesting_expected.py
"""
import hashlib
import json
import os
import sys

from jinja_expected import make_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(ROOT, "tests", "data", "jinja", "nesting.json")
LONGEST = 100000

# Values that go on as deep as a chain reads them: a namespace whose
# attribute is itself, a list holding itself, a bound method returning
# itself.
SELF_NS = "{% set x = namespace() %}{% set x.a = x %}"
SELF_LIST = "{% set l = [] %}{% set _ = l.append(l) %}"
SELF_GET = "{% set d = {} %}{% set _ = d.update({'g': d.get}) %}"
MACRO = "{% macro f(v=1) %}{{ v }}{% endmacro %}"
CALLER = "{% macro f() %}{{ caller() }}{% endmacro %}"

# name: (head, open, middle, close, tail)
FORMS = {
    # Expressions that nest.
    "parentheses": ("{{ ", "(", "1", ")", " }}"),
    "list": ("{{ ", "[", "1", "]", "|length }}"),
    "tuple": ("{{ ", "(", "1", ",)", "|length }}"),
    "dict value": ("{{ ", "{1: ", "1", "}", "|length }}"),
    "dict key": ("{{ {", "(", "1", ")", ": 1}|length }}"),
    "subscript": (SELF_LIST + "{{ ", "l[", "0", "]", "|length }}"),
    "slice": ("{{ ", "[1][:", "1", "]|length", " }}"),
    "call argument": (MACRO + "{{ ", "f(", "1", ")", " }}"),
    "keyword argument": ("{{ ", "dict(a=", "1", ")", "|length }}"),
    "star argument": ("{{ ", "dict(*[", "[]", "])", "|length }}"),
    "double star argument": ("{{ ", "dict(**", "{}", ")", "|length }}"),
    "filter argument": ("{{ ", "1|default(", "1", ")", " }}"),
    "test argument": ("{{ ", "1 is sameas(", "1", ")", " }}"),
    "not": ("{{ ", "not ", "1", "", " }}"),
    "minus": ("{{ ", "-", "1", "", " }}"),
    "plus": ("{{ ", "+", "1", "", " }}"),
    "else branches": ("{{ ", "1 if 0 else ", "1", "", " }}"),
    "condition": ("{{ 1 if ", "(1 if ", "1", " else 0)", " else 0 }}"),
    "chains in parentheses": ("{{ ", "(", "1", " + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1)", " }}"),
    "macro default": ("{% macro m(v=", "(", "1", ")", ") %}{{ v }}{% endmacro %}{{ m() }}"),
    # Chains: one link per repetition.
    "+": ("{{ 1", " + 1", "", "", " }}"),
    "-": ("{{ 1", " - 1", "", "", " }}"),
    "*": ("{{ 1", " * 1", "", "", " }}"),
    "/": ("{{ 1", " / 1", "", "", " }}"),
    "//": ("{{ 1", " // 1", "", "", " }}"),
    "%": ("{{ 1", " % 1", "", "", " }}"),
    "**": ("{{ 1", " ** 1", "", "", " }}"),
    "~": ("{{ (1", " ~ 1", "", "", ")|length }}"),
    "and": ("{{ 1", " and 1", "", "", " }}"),
    "or": ("{{ 0", " or 0", "", "", " }}"),
    "<": ("{{ 1", " < 2", "", "", " }}"),
    "==": ("{{ 1", " == 1", "", "", " }}"),
    "in": ("{{ 1", " in [1]", "", "", " }}"),
    "not in": ("{{ 1", " not in [2]", "", "", " }}"),
    "if without else": ("{{ 1", " if 1", "", "", " }}"),
    "filters": ("{{ 1", "|string", "", "", " }}"),
    "tests": ("{{ 1", " is number", "", "", " }}"),
    "attributes": (SELF_NS + "{{ x", ".a", "", "", " is defined }}"),
    "subscripts": (SELF_LIST + "{{ l", "[0]", "", "", "|length }}"),
    "slices": ("{{ [1]", "[:]", "", "", "|length }}"),
    "calls": (SELF_GET + "{{ d.get('g')", "('g')", "", "", " is defined }}"),
    "method calls": ("{{ 'a'", ".lower()", "", "", " }}"),
    "string literals": ("{{ 'a'", " 'a'", "", "", "|length }}"),
    "list items": ("{{ [1", ", 1", "", "", "]|length }}"),
    "tuple items": ("{{ (1", ", 1", "", "", ")|length }}"),
    "dict items": ("{{ {0: 1", ", 0: 1", "", "", "}|length }}"),
    "call arguments": ("{{ '{}'.format(1", ", 1", "", "", ") }}"),
    "filter block filters": ("{% filter upper", "|lower", "", "", " %}a{% endfilter %}"),
    "set block filters": ("{% set a | upper", "|lower", "", "", " %}a{% endset %}{{ a }}"),
    "statements": ("", "{{ 1 }}", "", "", ""),
    "elif branches": ("{% if 0 %}", "{% elif 0 %}", "", "", "{% else %}1{% endif %}"),
    # Statements that nest.
    "if": ("", "{% if 1 %}", "1", "{% endif %}", ""),
    "else": ("", "{% if 0 %}{% else %}", "1", "{% endif %}", ""),
    "for": ("", "{% for i in [1] %}", "1", "{% endfor %}", ""),
    "for else": ("", "{% for i in [] %}{% else %}", "1", "{% endfor %}", ""),
    "with": ("", "{% with a = 1 %}", "1", "{% endwith %}", ""),
    "set block": ("", "{% set a %}", "1", "{% endset %}", "{{ a }}"),
    "filter block": ("", "{% filter upper %}", "a", "{% endfilter %}", ""),
    "macro": ("", "{% macro m() %}", "1", "{% endmacro %}", "{{ m() }}"),
    "call block": (CALLER, "{% call f() %}", "1", "{% endcall %}", ""),
}


def template(form, n):
    head, open_, middle, close, tail = form
    return head + open_ * n + middle + close * n + tail


def outcome(source):
    try:
        text = make_env().from_string(source).render()
    except RecursionError:
        return {"error": "RecursionError"}
    except Exception as e:  # noqa: BLE001 - the class is what is recorded
        return {"error": type(e).__name__}
    data = text.encode("utf-8")
    return {"length": len(text), "sha256": hashlib.sha256(data).hexdigest(), "text_start": text[:40]}


def largest(form):
    """The largest n up to LONGEST that Jinja2 renders, by bisection."""
    if "error" not in outcome(template(form, LONGEST)):
        return LONGEST
    lo, hi = 1, LONGEST
    if "error" in outcome(template(form, lo)):
        return None
    while lo + 1 < hi:
        mid = (lo + hi) // 2
        if "error" in outcome(template(form, mid)):
            hi = mid
        else:
            lo = mid
    return lo


def main():
    sys.setrecursionlimit(1000)
    rows = []
    for name, form in FORMS.items():
        most = largest(form)
        head, open_, middle, close, tail = form
        recipe = {"name": name, "head": head, "open": open_, "middle": middle, "close": close, "tail": tail}
        sizes = sorted({n for n in (most, LONGEST) if n})
        for n in sizes:
            rows.append(dict(recipe, n=n, **outcome(template(form, n))))
        print(f"{name:22} Jinja2 renders up to {most}", file=sys.stderr)
    with open(FIXTURE, "w", encoding="utf-8") as f:
        json.dump({"jinja2": __import__("jinja2").__version__, "python": sys.version.split()[0], "rows": rows},
                  f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
