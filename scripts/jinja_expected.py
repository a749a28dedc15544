#!/usr/bin/env python3
"""Expected outputs of the real chat templates under Python's Jinja2.

Renders every models/templates/*.jinja of the llama.cpp tree with a few
conversations in the default Jinja2 configuration (JSON filter without ASCII
escapes and without key sorting) and writes, per template and conversation,
tests/data/jinja/<template>.<case>.txt (the rendered text) or
tests/data/jinja/<template>.<case>.err.txt (the exception class name when
Jinja2 raises). The conversations go to tests/data/jinja/conversations.json.
It also renders the expressions of SEMANTICS (Python semantics of methods,
formatting and filters) into tests/data/jinja/semantics.json, with the error
kind (as the engine names it) where Jinja2 raises.

Run once by hand when the conversations or the templates change; CI only
compares against the committed files.

    python3 scripts/jinja_expected.py [--llama-cpp DIR] [--bench]

--bench also times Jinja2 on the benchmark workloads of bench/jinja_bench.cc
(Qwen2.5 template, 41 and 408 messages, one tool).
"""
import argparse
import copy
import glob
import json
import os
import sys
import timeit

import jinja2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "jinja")

BOS = "<s>"
EOS = "</s>"

WEATHER_TOOL = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Get the current weather in a city.",
        "parameters": {
            "type": "object",
            "properties": {
                "city": {"type": "string", "description": "City name"},
                "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]},
            },
            "required": ["city"],
        },
    },
}

UNICODE_TOOL = {
    "type": "function",
    "function": {
        "name": "traduire",
        "description": "Traduit un texte – l'outil du café <fr> & \"co\" 日本語",
        "parameters": {
            "type": "object",
            "properties": {"texte": {"type": "string", "description": "Le texte à traduire"}},
            "required": ["texte"],
        },
    },
}

CASES = {
    "basic": {
        "messages": [
            {"role": "system", "content": "You are a helpful assistant."},
            {"role": "user", "content": "Hello! What is 2 + 2?"},
            {"role": "assistant", "content": "2 + 2 is 4."},
            {"role": "user", "content": "And 3 + 3?"},
        ],
        "tools": [],
    },
    "user_only": {
        "messages": [{"role": "user", "content": "Write a haiku about the sea."}],
        "tools": [],
    },
    "tools": {
        "messages": [
            {"role": "system", "content": "You are a weather bot."},
            {"role": "user", "content": "What's the weather in Paris?"},
            {
                "role": "assistant",
                "content": "",
                "tool_calls": [
                    {
                        "id": "call_0123456789abcdef0123456789abcdef",
                        "type": "function",
                        "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"},
                    }
                ],
            },
            {
                "role": "tool",
                "content": "{\"temperature\": 18, \"unit\": \"celsius\"}",
                "tool_call_id": "call_0123456789abcdef0123456789abcdef",
                "name": "get_weather",
            },
            {"role": "assistant", "content": "It is 18 °C in Paris."},
            {"role": "user", "content": "Thanks!"},
        ],
        "tools": [WEATHER_TOOL],
    },
    "unicode": {
        "messages": [
            {"role": "system", "content": "Réponds en français, s'il te plaît."},
            {"role": "user", "content": "Qu'est-ce que c'est : « 日本語 » 😀 <b>&</b>?"},
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {
                        "id": "call_1",
                        "type": "function",
                        "function": {"name": "traduire", "arguments": {"texte": "l'été 日本"}},
                    }
                ],
            },
            {"role": "tool", "content": "C'est « l'été ».", "tool_call_id": "call_1", "name": "traduire"},
        ],
        "tools": [UNICODE_TOOL],
    },
    "parts": {
        "messages": [
            {"role": "system", "content": [{"type": "text", "text": "Describe images briefly."}]},
            {
                "role": "user",
                "content": [
                    {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
                    {"type": "text", "text": "What is in this picture?"},
                ],
            },
            {
                "role": "assistant",
                "content": "A cat.",
                "reasoning_content": "The image shows a small animal with whiskers.",
            },
            {"role": "user", "content": [{"type": "text", "text": "Are you sure?"}]},
        ],
        "tools": [],
    },
}


# Expressions with Python semantics (string methods and their arguments,
# formatting, filters, printing of Python's iterables), rendered with
# SEMANTICS_VARIABLES; the results go to tests/data/jinja/semantics.json.
SEMANTICS_VARIABLES = {
    "s": "Héllo, World",
    "n": 7,
    "f": 2.5,
    "l": [3, 1, 2],
    "d": {"b": 1, "a": [1, {"x": None}]},
    "users": [
        {"name": "ann", "city": "Paris"},
        {"name": "bob", "city": "paris"},
        {"name": "cid", "city": "Oslo"},
        {"name": "dan"},
    ],
    "long": "The quick brown fox jumps over the lazy dog; well-known pangrams are full-length tests.",
}

SEMANTICS = [
    # str methods take exactly Python's arguments
    "{{ 'hello'.startswith('l', 2) }}|{{ 'hello'.startswith('l', 3, 4) }}|{{ 'hello'.startswith(('x', 'he')) }}",
    "{{ 'hello'.endswith('l', 0, 3) }}|{{ 'hello'.endswith('lo', -2) }}|{{ 'abc'.startswith('', 4) }}",
    "{{ 'banana'.find('a', 2) }}|{{ 'banana'.find('a', 2, 3) }}|{{ 'banana'.rfind('a', 0, 4) }}|{{ 'abc'.find('', 3) }}|{{ 'abc'.find('', 4) }}",
    "{{ 'banana'.count('a', 2) }}|{{ 'banana'.count('an', -4) }}|{{ 'abc'.count('', 1) }}|{{ 'abc'.count('', 5) }}",
    "{{ 'héllo wörld'.index('ö', 3) }}|{{ 'héllo'.rindex('l') }}|{{ 'héllo'.find('l', -2) }}",
    "{{ 'banana'.index('a', 6) }}",
    "{{ 'a\nb\n'.splitlines(true) }}|{{ 'a\r\nb'.splitlines(keepends=true) }}|{{ 'a\nb'.splitlines() }}",
    "{{ 'abc'.upper(1) }}",
    "{{ 'abc'.strip('a', 'b') }}",
    "{{ [1, 2].append(1, 2) }}",
    "{{ 'abc'.replace('a', 'b', 1, 2) }}",
    "{{ 'Hello'.replace('l', 'L', 'x') }}",
    "{{ 'abc'.center(9, fillchar='*') }}",
    "{{ 'a b c'.split(maxsplit=1) }}|{{ 'a,b,c'.rsplit(',', maxsplit=1) }}|{{ 'a b'.split(sep=None) }}",
    "{{ 'a b'.split(x=1) }}",
    "{{ 'abc'.find() }}",
    "{{ 'abc'.find('b', 'x') }}",
    "{{ {'a': 1}.get('a', 2, 3) }}",
    "{{ {'a': 1}.keys(1) }}",
    "{{ [3, 1, 2].index(2, 0, 2) }}",
    "{{ [3, 1, 2].index(1, 2) }}",
    "{% set x = [3, 1, 2] %}{% set _ = x.sort(reverse=true) %}{{ x }}",
    "{% set x = [3, 1, 2] %}{{ x.pop(0) }}{{ x }}{{ x.insert(-1, 9) }}{{ x }}",
    "{{ (1, 2, 1).count(1) }}|{{ (1, 2).index(2) }}",
    "{% set d2 = {'a': 1, 'b': 2} %}{{ d2.popitem() }}{{ d2 }}",
    "{{ {}.fromkeys(['a', 'b'], 0) }}",
    "{% set d2 = {'a': 1} %}{% set _ = d2.update([('b', 2)], c=3) %}{{ d2 }}",
    # missing str methods
    "{{ 'ab'.center(7) }}|{{ 'ab'.center(6, '-') }}|{{ 'abc'.center(6) }}|{{ 'ab'.ljust(5, '.') }}|{{ 'ab'.rjust(5) }}",
    "{{ '42'.zfill(5) }}|{{ '-42'.zfill(6) }}|{{ '+x'.zfill(4) }}|{{ 'abc'.zfill(2) }}",
    "{{ 'Hello Wörld ß'.swapcase() }}|{{ 'Straße'.casefold() }}|{{ 'ǅ'.swapcase() }}",
    "{{ 'a-b-c'.partition('-') }}|{{ 'a-b-c'.rpartition('-') }}|{{ 'abc'.partition('x') }}|{{ 'abc'.rpartition('x') }}",
    "{{ 'abc'.partition('') }}",
    "{{ 'prefix-x'.removeprefix('prefix-') }}|{{ 'x.txt'.removesuffix('.txt') }}|{{ 'abc'.removeprefix('b') }}",
    "{{ 'Hello World'.istitle() }}|{{ 'Hello world'.istitle() }}|{{ 'ǅa'.istitle() }}|{{ ''.istitle() }}|{{ '1A'.istitle() }}",
    "{{ 'a\tb\tc'.expandtabs() }}|{{ 'ab\tc'.expandtabs(4) }}|{{ 'a\tb'.expandtabs(tabsize=2) }}|{{ 'x\n\ty'.expandtabs(3) }}",
    "{{ '½'.isnumeric() }}|{{ '二'.isnumeric() }}|{{ '12'.isnumeric() }}|{{ 'x'.isnumeric() }}|{{ '²'.isdigit() }}|{{ '²'.isdecimal() }}|{{ '٣'.isdecimal() }}",
    "{{ 'abc'.isidentifier() }}|{{ '1a'.isidentifier() }}|{{ '_é'.isidentifier() }}|{{ 'a b'.isprintable() }}|{{ 'a\n'.isprintable() }}|{{ ''.isascii() }}|{{ 'é'.isascii() }}",
    "{{ 'ABC'.isupper() }}|{{ 'AbC'.isupper() }}|{{ 'ab1'.islower() }}|{{ '1'.islower() }}",
    "{{ 'banana'.rindex('a', 0, 3) }}|{{ 'banana'.rindex('n') }}",
    "{{ 'banana'.rindex('x') }}",
    "{{ 'abc'.translate({97: 'A', 98: none}) }}|{{ 'abc'.translate(''.maketrans('abc', 'xyz', 'b')) }}|{{ ''.maketrans({'a': 'b'}) }}",
    "{{ '{a}-{b}'.format_map({'a': 1, 'b': 'x'}) }}",
    # printf-style formatting
    "[{{ '%5s'|format('ab') }}]|[{{ '%-6s'|format('ab') }}]|[{{ '%.3s'|format('abcdef') }}]|[{{ '%-8.2s'|format('héllo') }}]",
    "[{{ '%5r' % 'ab' }}]|[{{ '%x' % 255 }}]|[{{ '%#X' % 255 }}]|[{{ '%o' % 8 }}]|[{{ '%#o' % 8 }}]|[{{ '%e' % 12345.678 }}]|[{{ '%.2E' % 0.000123 }}]",
    "[{{ '%(name)s is %(age)d' % {'name': 'Ann', 'age': 30} }}]|[{{ '%05d' % -42 }}]|[{{ '%+d' % 5 }}]|[{{ '% d' % 5 }}]|[{{ '%.3d' % 5 }}]",
    "[{{ '%g' % 0.0001 }}]|[{{ '%g' % 1e20 }}]|[{{ '%G' % 1e-10 }}]|[{{ '%10.4f' % 3.14159 }}]|[{{ '%-10.1f|' % 2.25 }}]|[{{ '%c' % 65 }}]|[{{ '%c' % 'é' }}]",
    "[{{ '%d' % 3.9 }}]|[{{ '%i' % true }}]|[{{ '%s %s' % ('a', 1) }}]|[{{ '%*d' % (5, 42) }}]|[{{ '%.*f' % (2, 3.14159) }}]|[{{ '%%' % () }}]",
    "[{{ '%s' % none }}]|[{{ '%r' % 'é' }}]|[{{ '%a' % 'é' }}]|[{{ '%s' % [1, 'a'] }}]|[{{ 'abc' % {} }}]|[{{ 'x' % [] }}]",
    "{{ '%x' % 1.5 }}",
    "{{ '%d' % 'a' }}",
    "{{ '%s %s' % ('a',) }}",
    "{{ '%s' % ('a', 'b') }}",
    "{{ '%(a)s' % ('x',) }}",
    "{{ '%(a)s' % {'b': 1} }}",
    "{{ '%z' % 1 }}",
    "{{ '%f' % 'x' }}",
    "[{{ '%f' % (('inf' if n else 'x')|float) }}]|[{{ '%f' % -(('inf' if n else 'x')|float) }}]|[{{ '%5.1f' % (('nan' if n else 'x')|float) }}]",
    # str.format and the format-spec mini-language
    "[{{ '{:>6}'.format('ab') }}]|[{{ '{:<6}'.format('ab') }}]|[{{ '{:^7}'.format('ab') }}]|[{{ '{:*^8}'.format('ab') }}]|[{{ '{:.2}'.format('héllo') }}]",
    "[{{ '{:.3f}'.format(3.14159) }}]|[{{ '{:8.2f}'.format(-3.14159) }}]|[{{ '{:+.1e}'.format(12345.6) }}]|[{{ '{:.0f}'.format(2.5) }}]|[{{ '{:%}'.format(0.25) }}]|[{{ '{:.1%}'.format(0.123) }}]",
    "[{{ '{!r}'.format('a') }}]|[{{ '{!s}'.format(none) }}]|[{{ '{!a}'.format('é') }}]|[{{ '{0!r:>6}'.format('a') }}]",
    "[{{ '{:,}'.format(1234567) }}]|[{{ '{:_}'.format(1234567) }}]|[{{ '{:_x}'.format(65535) }}]|[{{ '{:#b}'.format(5) }}]|[{{ '{:#o}'.format(8) }}]|[{{ '{:#x}'.format(255) }}]|[{{ '{:X}'.format(255) }}]",
    "[{{ '{:05}'.format(42) }}]|[{{ '{:05}'.format(-42) }}]|[{{ '{:=+6}'.format(42) }}]|[{{ '{:010,}'.format(1234) }}]|[{{ '{:08.3f}'.format(-3.14159) }}]|[{{ '{: d}'.format(5) }}]",
    "[{{ '{}'.format(1.0) }}]|[{{ '{:5}'.format(1.5) }}]|[{{ '{:.3}'.format(1.0) }}]|[{{ '{:.3}'.format(123456.0) }}]|[{{ '{:.3}'.format(100.0) }}]|[{{ '{:g}'.format(100000.0) }}]|[{{ '{:g}'.format(1e16) }}]|[{{ '{}'.format(1e16) }}]",
    "[{{ '{:c}'.format(233) }}]|[{{ '{:d}'.format(true) }}]|[{{ '{:>5}'.format(true) }}]|[{{ '{}'.format(true) }}]|[{{ '{:e}'.format(5) }}]|[{{ '{:.2f}'.format(3) }}]",
    "[{{ '{0}{1}{0}'.format('a', 'b') }}]|[{{ '{x}-{y}'.format(x=1, y=2) }}]|[{{ '{0[1]}'.format(['a', 'b']) }}]|[{{ '{0[a]}'.format({'a': 5}) }}]|[{{ '{:{w}}'.format('x', w=4) }}]|[{{ '{:{}}'.format('x', 3) }}]",
    "[{{ '{:z.1f}'.format(-0.01) }}]|[{{ '{:.1f}'.format(-0.01) }}]|[{{ '{:f}'.format(('inf' if n else 'x')|float) }}]|[{{ '{:F}'.format(('inf' if n else 'x')|float) }}]|[{{ '{:06}'.format(('inf' if n else 'x')|float) }}]",
    "[{{ '{:^}'.format(none) }}]|[{{ '{}'.format([1]) }}]|[{{ '{:}'.format(none) }}]",
    "[{{ '{:05}'.format('ab') }}]|[{{ '{:#}'.format(1e20) }}]|[{{ '[%d]' % 1e20 }}]|[{{ '{:05c}'.format(65) }}]|[{{ '{:=5c}'.format(65) }}]|[{{ '%+.3d' % -2.5e19 }}]",
    "{{ '{:z d}'.format(1) }}",
    "{{ '{:_c}'.format(65) }}",
    "{{ '{:>5}'.format(none) }}",
    "{{ '{:d}'.format('a') }}",
    "{{ '{:+}'.format('a') }}",
    "{{ '{:.2d}'.format(5) }}",
    "{{ '{:,x}'.format(5) }}",
    "{{ '{0}{}'.format(1, 2) }}",
    "{{ '{}{0}'.format(1, 2) }}",
    "{{ '{2}'.format(1) }}",
    "{{ '{x}'.format(1) }}",
    "{{ '{!x}'.format(1) }}",
    "{{ '{'.format(1) }}",
    "{{ '}'.format(1) }}",
    "{{ '{:=}'.format('a') }}",
    "{{ ('<{}>'|safe).format('&') }}|{{ ('{:>3}'|safe).format('<') }}",
    # precisions past the last exact digit of a double (1074 after the point)
    "{{ '{:.1150f}'.format(0.1) }}|{{ '{:.1110e}'.format(-2.5e-7) }}|{{ '{:#.1120g}'.format(1e-300) }}|{{ '{:.1120g}'.format(5e-324) }}",
    "{{ ('{:.1200f}'.format(5e-324))[1060:1090] }}|{{ ('{:1300.1200%}'.format(0.3))[:40] }}|{{ '{:,.1105f}'.format(1234.5)|length }}",
    "{{ ('{:=+1250.1150f}'.format(1.5))[:20] }}|{{ ('{:^1250.1105e}'.format(1.5))[-80:] }}|{{ '{:.1150}'.format(0.1) }}",
    "{{ ('%+.1150f' % 0.1)[-30:] }}|{{ ('%-1300.1105e' % 1e308)[1100:1115] }}|{{ ('%01300.1150f' % -1.5)[:8] }}|{{ ('%#.1120G' % 1e20)[-12:] }}",
    # spreads in calls
    "{% set l = [1, 2, 3] %}{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(*l) }}|{{ m(*l, **{'x': 1}) }}|{{ m(0, *'ab') }}|{{ cycler(*l).next() }}|{{ dict(b=2, **{'a': 1}) }}|{{ '{}{}'.format(*l) }}|{{ '%s-%s'|format(*l[:2]) }}",
    "{% set l = [1, 2, 3] %}{% for i in l %}{{ loop.cycle(*l) }}{% endfor %}|{{ [2, 5]|select('divisibleby', *l[1:2])|list }}|{{ [1]|map('default', *l[:1])|list }}",
    "{{ dict(**x) }}",
    "{{ dict(**[1]) }}",
    "{{ [1]|first(2) }}",
    "{{ [1]|length(*[2]) }}",
    "{{ [3]|select('odd', 1)|list }}",
    "{{ 3 is defined(*[1]) }}",
    "{{ 3 is eq(1, 2) }}",
    # first and last of every kind of value
    "{{ [1, 2]|first }}{{ [1, 2]|last }}|{{ {'a': 1, 'b': 2}|first }}{{ {'a': 1, 'b': 2}|last }}|{{ range(5)|last }}|{{ 'h\u00e9'|last }}{{ 'h\u00e9'|first }}|{{ []|last is undefined }}|{{ ''|first is undefined }}|{{ {'a': 1}.keys()|last }}|{{ [1, 2]|map('abs')|first }}|{{ users|first }}|{{ users|last }}|{{ d|last }}",
    "{{ [1, 2]|map('abs')|last }}",
    # sums printed directly
    "{{ 'a' + ('<'|safe) + '<' }}|{{ 1 + 2 + 3 }}|{{ [1] + [2] + [3] }}|{{ 'x' + s + 'y' }}|{{ (1, 2) + (3,) }}|{{ 1.5 + n }}",
    "{{ 'a' + 1 }}",
    "{{ 1 + 2 + 'x' }}",
    "{{ 'x' + none }}",
    "{{ 'a' + nope }}",
    "{{ 'a' + 'b' + nope.x }}",
    "{{ ('<'|safe) + '<' + 'b' }}|{{ '<' + ('<'|safe) }}",
    # printing of Python's iterables
    "{{ range(3) }}|{{ range(1, 5) }}|{{ range(0, 10, 3) }}|{{ range(5, 0, -2) }}|{{ range(3)|list }}|{{ range(10)[2:5] }}|{{ range(10)[::-3] }}|{{ range(10)[3] }}|{{ range(4)|length }}",
    "{{ d.keys() }}|{{ d.values() }}|{{ d.items() }}|{{ d.keys()|list }}|{{ d.keys()|length }}|{{ 'a' in d.keys() }}|{{ d.keys() is sequence }}|{{ d.keys()[0] }}",
    "{{ d.keys() == {'a': 0, 'b': 2}.keys() }}|{{ d.values() == d.values() }}|{{ range(2) == range(0, 2) }}|{{ range(0) == range(2, 2) }}|{{ {}.keys() }}",
    "{{ d.items()|tojson }}",
    "{{ range(3)|tojson }}",
    "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}|{{ d.items()|first }}|{{ d.values()|last }}",
    # sameas
    "{% set x = 'abc' %}{% set y = [1] %}{% set z = 2.5 %}{% set big = 1000 %}{{ x is sameas x }}{{ y is sameas y }}{{ z is sameas z }}{{ big is sameas big }}{{ y is sameas [1] }}{{ none is sameas none }}{{ true is sameas 1 }}",
    # groupby, slice
    "{% for g in users|groupby('city') %}{{ g.grouper }}:{{ g.list|map(attribute='name')|join(',') }};{% endfor %}",
    "{% for city, items in users|groupby('city', default='NY') %}{{ city }}={{ items|length }};{% endfor %}",
    "{% for city, items in users|groupby('city', case_sensitive=true, default='?') %}{{ city }}={{ items|length }};{% endfor %}",
    "{{ users|groupby('city', default='x')|first }}",
    "{{ [1, 2, 3, 4, 5]|slice(2)|list }}|{{ [1, 2, 3, 4, 5]|slice(3, 0)|list }}|{{ [1, 2]|slice(4)|list }}|{{ []|slice(2)|list }}",
    # wordwrap
    "{{ long|wordwrap(20) }}",
    "{{ long|wordwrap(15, wrapstring='<br>') }}",
    "{{ long|wordwrap(12, break_on_hyphens=false) }}",
    "{{ 'a-very-long-hyphenated-word and supercalifragilisticexpialidocious'|wordwrap(10) }}",
    "{{ 'supercalifragilisticexpialidocious x'|wordwrap(10, false) }}",
    "{{ 'one two\n\nthree   four five'|wordwrap(9) }}",
    "{{ 'x'|wordwrap(0) }}",
    "{{ '  lead  and trail  '|wordwrap(2) }}|{{ 'a bcd'|wordwrap(2) }}|{{ 'ab-cdefgh x--y --z w---'|wordwrap(3) }}",
    "{{ 'one-two-three-four five-six'|wordwrap(7, wrapstring='|') }}|{{ 'α-β-γ δεζηθ'|wordwrap(3) }}|{{ ''|wordwrap(0) }}",
    # indent walks the lines of the text and a final line feed
    "{{ 'a\nb\n\nc'|indent(2) }}|{{ 'a\nb\n'|indent(2, true, true) }}|{{ 'a\r'|indent(1, blank=true) }}|{{ ''|indent(3, true) }}",
    "{{ 'x\r\ny\u2028z\x0c'|indent('>', blank=true) }}|{{ '\n'|indent(1, true) }}|{{ 'a\n\r'|indent(1, blank=true) }}",
    # split and splitlines
    "{{ '  a b  c  '.split(None, 1) }}|{{ '  a b  c  '.rsplit(None, 1) }}|{{ ' a '.split(None, 0) }}|{{ ' a '.rsplit(None, 0) }}",
    "{{ 'a\r\nb\rc\n'.splitlines() }}|{{ 'a\r\nb\rc\n'.splitlines(true) }}|{{ 'x,,y'.rsplit(',', 1) }}",
    # striptags, urlize, xmlattr
    "{{ '<p>Hello <b>World</b>!</p>  <!-- c <x> -->a &amp; b &lt;i&gt; &copy; &#65;&#x42; &notin &nosuch; &#128;'|striptags }}",
    "{{ 'a < b > c <unclosed'|striptags }}|{{ ('<em>x</em> &amp;'|safe)|striptags }}",
    "{{ '<!<!---->-- x'|striptags }}|{{ '<!-<!---->->y-->z'|striptags }}|{{ 'a<!-->b<!--->c'|striptags }}|{{ '<<a>b>c<!--d'|striptags }}",
    "{{ 'Visit http://example.com/a?b=1, or www.test.org. Mail me@host.com (see https://x.io/p(1)) <b>'|urlize }}",
    "{{ 'see http://a.very.long.example.com/path/here and mailto:a@b.co'|urlize(20, true, target='_blank') }}",
    "{{ 'go ftp://files.example.com now'|urlize(extra_schemes=['ftp://']) }}|{{ 'http://127.0.0.1:8080/x example.com'|urlize(rel='ext') }}",
    "{{ 'x'|urlize(extra_schemes=['bad']) }}",
    "{{ {'class': 'a b', 'id': 'x<1>', 'skip': none, 'n': 3}|xmlattr }}|{{ {'a': '\"'}|xmlattr(false) }}",
    "{{ {'bad key': 1}|xmlattr }}",
    # filesizeformat, urlencode, pprint
    "{{ 1|filesizeformat }}|{{ 500|filesizeformat }}|{{ 1000|filesizeformat }}|{{ 123456789|filesizeformat }}|{{ 1536|filesizeformat(true) }}|{{ 1e30|filesizeformat }}|{{ '2048'|filesizeformat(binary=true) }}|{{ 0.5|filesizeformat }}",
    "{{ 'x'|filesizeformat }}",
    "{{ 'a b/c?d=é&'|urlencode }}|{{ {'q': 'a b', 'n': 1, 'é': '/'}|urlencode }}|{{ [('a', 1), ('b', 'x y')]|urlencode }}|{{ 42|urlencode }}",
    "{{ d|pprint }}|{{ [1, 'a', none, 2.5, (1,)]|pprint }}|{{ {'z': 1, 'a': {'y': 2, 'b': 3}}|pprint }}",
    "{% set big = {} %}{% for i in range(12) %}{% set _ = big.update({'key_%02d' % i: ['value %d' % i, i, {'nested': 'abc' * i}]}) %}{% endfor %}{{ big|pprint }}",
    "{{ ['word ' * 30, 'short', ('x' * 100)]|pprint }}|{{ ('long text ' * 12)|pprint }}",
    # a subscript reads the container as its key left it; the key runs once
    "{{ l[l.pop()] }}|{{ l }}",
    "{{ d.a[d.a.pop(0)] }}|{{ d.a }}",
    "{{ users[l.pop()]['name'][l.pop()] }}|{{ l }}",
    "{{ users[l.pop() - 2].city }}|{% if users[l.pop()].name == 'bob' %}{{ l }}{% endif %}",
    # constant dict literals: repeated and equal keys, a fresh dict per evaluation
    "{{ {'a': 1, 'b': 2, 'a': 3} }}|{{ {1: 'int', 1.0: 'float', true: 'bool', none: 'none', 2.5: -1} }}",
    "{% for i in range(2) %}{% set z = {'k': 1} %}{{ z }}{% set _ = z.update({'i': i}) %}{{ z|length }}{% endfor %}",
    # constant keys with computed values: values in order, fresh containers, repeated keys
    "{{ {'a': l.pop(), 'b': 0, 'c': l.pop()} }}|{{ l }}",
    "{% for i in range(2) %}{% set z = {'k': i, 'm': [i], 'c': 'x'} %}{% set _ = z.m.append(9) %}{{ z }}{% endfor %}",
    "{{ {'a': n, 'b': 2, 'a': 3} }}|{{ {1: n, 1.0: 'float', 'x': f} }}",
    "{{ {'a': 1, 'b': missing.attr} }}",
    # values that hold themselves print as [...] / {...} where they recur;
    # json.dumps refuses them; identical values compare equal at once
    "{% set x = [1] %}{% set _ = x.append(x) %}{{ x }}|{{ x|string }}|{{ x|length }}|{{ x == x }}|{{ [x] == [x] }}|{{ x[1][1][0] }}",
    "{% set e = {} %}{% set _ = e.update({'a': e, 'b': [e]}) %}{% set _ = e.setdefault('c', (e,)) %}{{ e }}",
    "{% set x = [1] %}{% set _ = x.insert(0, (x, {'k': x})) %}{% set _ = x.extend([x]) %}{{ x }}",
    "{% set ns = namespace(a=1) %}{% set ns.me = ns %}{{ ns }}|{{ ns.me.me.a }}",
    "{% for i in range(3) %}{{ loop.changed(loop) }}{% endfor %}|{% set x = [] %}{% set _ = x.append(x.append) %}{{ x|length }}",
    "{% set x = [1] %}{% set _ = x.append(x) %}{{ x|tojson }}",
    "{% set e = {} %}{% set _ = e.update({'a': [e]}) %}{{ e|tojson }}",
]


def expected_semantics():
    env = make_env()
    out = []
    for source in SEMANTICS:
        try:
            # Each case sees the variables afresh, as each render does.
            text = env.from_string(source).render(**copy.deepcopy(SEMANTICS_VARIABLES))
            out.append({"source": source, "expected": text, "kind": ""})
        except Exception as e:  # the kind is what the C++ side compares
            out.append({"source": source, "expected": "", "kind": KIND_NAMES.get(type(e).__name__, type(e).__name__)})
    return out


# Python's exception classes as the engine's error kinds.
KIND_NAMES = {
    "ZeroDivisionError": "ArithmeticError",
    "KeyError": "ValueError",
    "AttributeError": "ValueError",
    "FilterArgumentError": "TemplateRuntimeError",
}


def render_tools(tools):
    out = []
    for tool in tools or []:
        if isinstance(tool, dict) and "function" in tool:
            fn = tool["function"]
            out.append(
                {
                    "type": tool.get("type"),
                    "function": {
                        "name": fn.get("name", ""),
                        "description": fn.get("description", ""),
                        "parameters": fn.get("parameters", {}),
                    },
                }
            )
    return out


def make_env():
    env = jinja2.Environment()
    env.policies["json.dumps_kwargs"] = {"ensure_ascii": False, "sort_keys": False}
    return env


def render(source, messages, tools):
    env = make_env()
    template = env.from_string(source)
    return template.render(
        messages=messages,
        tools=render_tools(tools),
        add_generation_prompt=True,
        bos_token=BOS,
        eos_token=EOS,
        image_pad="<|image_pad|>",
        vision_start="<|vision_start|>",
        vision_end="<|vision_end|>",
    )


def bench_conversation():
    messages = [{"role": "system", "content": "You are a helpful assistant."}]
    for i in range(20):
        messages.append({"role": "user", "content": f"Question number {i}: what's the weather like today?"})
        messages.append({"role": "assistant", "content": f"Answer number {i}: it's sunny and 20 degrees."})
    return messages, [WEATHER_TOOL]


def long_conversation(turns):
    """The 408-message conversation of BM_Qwen25RenderCompiled400."""
    messages = [{"role": "system", "content": "You are a helpful assistant."}]
    for i in range(turns):
        messages.append({"role": "user", "content": f"Question number {i}: what's the weather like today?"})
        if i % 4 == 3:
            messages.append({"role": "assistant", "content": "", "tool_calls": [
                {"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Paris"}}}]})
            messages.append({"role": "tool", "content": "{\"temperature\": 18}"})
        else:
            messages.append({"role": "assistant", "content": f"Answer number {i}: it's sunny and 20 degrees."})
    return messages


def bench(llama_cpp):
    path = os.path.join(llama_cpp, "models", "templates", "Qwen-Qwen2.5-7B-Instruct.jinja")
    with open(path, encoding="utf-8") as f:
        source = f.read()
    messages, tools = bench_conversation()
    assert len(messages) == 41
    n = 300
    t = timeit.timeit(lambda: render(source, messages, tools), number=n) / n
    print(f"python jinja2 compile+render: {t * 1e3:.3f} ms/call")
    template = make_env().from_string(source)
    kw = dict(messages=messages, tools=render_tools(tools), add_generation_prompt=True,
              bos_token=BOS, eos_token=EOS)
    n = 3000
    t = timeit.timeit(lambda: template.render(**kw), number=n) / n
    print(f"python jinja2 render only:    {t * 1e3:.3f} ms/call")
    kw["messages"] = long_conversation(181)
    assert len(kw["messages"]) == 408
    n = 300
    t = timeit.timeit(lambda: template.render(**kw), number=n) / n
    print(f"python jinja2 render only, 408 messages: {t * 1e3:.3f} ms/call")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--llama-cpp", default=os.path.expanduser("~/.cache/tavllm/llama.cpp"))
    parser.add_argument("--bench", action="store_true")
    args = parser.parse_args()
    if args.bench:
        bench(args.llama_cpp)
        return
    os.makedirs(OUT, exist_ok=True)
    for old in glob.glob(os.path.join(OUT, "*.txt")):
        os.remove(old)
    with open(os.path.join(OUT, "conversations.json"), "w", encoding="utf-8") as f:
        json.dump(CASES, f, ensure_ascii=False, indent=1)
        f.write("\n")
    with open(os.path.join(OUT, "semantics.json"), "w", encoding="utf-8") as f:
        json.dump({"variables": SEMANTICS_VARIABLES, "cases": expected_semantics()}, f,
                  ensure_ascii=False, indent=1)
        f.write("\n")
    templates = sorted(glob.glob(os.path.join(args.llama_cpp, "models", "templates", "*.jinja")))
    counts = {"ok": 0, "err": 0}
    for path in templates:
        name = os.path.basename(path)[: -len(".jinja")]
        with open(path, encoding="utf-8", newline="") as f:
            source = f.read()
        for case, conv in CASES.items():
            base = os.path.join(OUT, f"{name}.{case}")
            try:
                text = render(source, conv["messages"], conv["tools"])
            except Exception as e:  # the kind is what the C++ side compares
                with open(base + ".err.txt", "w", encoding="utf-8") as f:
                    f.write(type(e).__name__ + "\n")
                counts["err"] += 1
                print(f"{name}.{case}: {type(e).__name__}: {e}", file=sys.stderr)
                continue
            with open(base + ".txt", "w", encoding="utf-8", newline="") as f:
                f.write(text)
            counts["ok"] += 1
    print(f"{len(templates)} templates: {counts['ok']} outputs, {counts['err']} errors")


if __name__ == "__main__":
    main()
