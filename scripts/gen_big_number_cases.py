#!/usr/bin/env python3
"""Writes tests/data/core/big_number_cases.json: JSON documents holding
integers far beyond 64 bits (20 to 5,000 digits) and numbers beyond the range
of a double, with what python3's json makes of them. Run from the repository
root; CI only reads the output.

The file holds:
  "documents": [{"text", "expected"}]: "expected" is json.dumps(json.loads(
      text)), or null where the strict reader refuses the text. It refuses
      exactly where python3 does (an integer of more than 4,300 digits,
      sys.get_int_max_str_digits()), and where python3 reads a float beyond
      the range of a double as +-inf: JSON has no text for an infinity
      (python3 writes "Infinity", which no strict reader takes back), so the
      reader refuses the number instead of changing it. The script checks that
      these are its only departures from python3.
  "numbers": number texts, integers beyond 64 bits first, then others;
  "order": for each big integer a of "numbers", one character per number b:
      "<", "=" or ">" as a compares with b, exactly as python3 compares int and
      float;
  "schemas": {schema text: verdicts}, one character per number of "numbers":
      "1" valid, "0" invalid under python3's jsonschema (draft-07), "-" where
      python3 cannot decide (it divides a float by an int beyond the range of
      a double)."""
import json
import math
import random
import sys

import jsonschema

LIMIT = 4300  # python3's int max str digits
assert sys.get_int_max_str_digits() == LIMIT


def big(rng, digits):
    """An integer text of `digits` digits (written digit by digit: python3
    itself refuses to write one of more than 4,300)."""
    if rng.random() < 0.3:
        n = "1" + "0" * (digits - 1)  # a power of ten
    else:
        n = str(rng.randint(1, 9)) + "".join(str(rng.randrange(10)) for _ in range(digits - 1))
    return ("-" if rng.random() < 0.3 else "") + n


def wrap(rng, number):
    shape = rng.randrange(5)
    if shape == 0:
        return number
    if shape == 1:
        return "[" + number + "]"
    if shape == 2:
        return '{"id": ' + number + ', "n": [1, ' + number + ', 2.5]}'
    if shape == 3:
        return '[{"a": [' + number + "]}, " + number + ', "x"]'
    return '{"k": {"v": ' + number + "}}"


def python_reading(text):
    """json.dumps(json.loads(text)), or None where python3 refuses the text."""
    try:
        return json.dumps(json.loads(text), ensure_ascii=False)
    except ValueError:
        return None


def has_infinity(value):
    if isinstance(value, float):
        return math.isinf(value)
    if isinstance(value, list):
        return any(has_infinity(v) for v in value)
    if isinstance(value, dict):
        return any(has_infinity(v) for v in value.values())
    return False


def expected_reading(text):
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if has_infinity(value):
        return None  # refused here, see the module comment
    return json.dumps(value, ensure_ascii=False)


FIXED_NUMBERS = [
    "1" + "0" * 309, "-1" + "0" * 309, "1" + "0" * 308, "9" * 309, "1" + "0" * 4299, "9" * 4300,
    "-" + "9" * 4300, "1" + "0" * 4300, "-1" + "0" * 4300, "1" * 4933, "1" * 5000,
    "18446744073709551616", "-9223372036854775809", "12345678901234567890",
    "1e400", "-1e400", "1.5e308", "1e308", "1e-400", "-1e-400", "1" + "0" * 400 + ".5",
    "1" + "0" * 400 + "e-300", "0." + "0" * 400 + "1", "1" + "0" * 5000 + ".0", "1e4932", "1e5000",
]


def documents(rng):
    texts = [wrap(rng, n) for n in FIXED_NUMBERS]
    for digits in [20, 21, 25, 40, 100, 308, 309, 310, 311, 400, 1000, 2500, 4299, 4300, 4301, 5000]:
        texts.append(wrap(rng, big(rng, digits)))
    for _ in range(20):
        texts.append(wrap(rng, big(rng, rng.randint(20, 1200))))
    out = []
    for text in texts:
        py, ours = python_reading(text), expected_reading(text)
        if py != ours:
            assert has_infinity(json.loads(text)), text
        out.append({"text": text, "expected": ours})
    return out


def number_texts(rng):
    ints = [big(rng, d) for d in (20, 30, 308, 309, 310, 320, 400)]
    ints += ["1" + "0" * 309, "-1" + "0" * 309, "18446744073709551616", "-18446744073709551617",
             str(2 ** 1023), str(2 ** 1024), str(2 ** 1024 - 1), str(2 ** 1024 + 1), str(-(2 ** 1024)),
             str(2 ** 1023 + 2 ** 970), "179769313486231570814527423731704356798070567525844996598917476803157260780028"
             "538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245"
             "490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919"
             "29988125040402618412485"]
    floats = ["1e308", "-1e308", "1.7976931348623157e308", "-1.7976931348623157e308", "1e300", "8.98846567431158e307",
              "1e20", "0.5", "-0.0", "0", "7", "1.5", "2.0"]
    return ints, floats


def exact(text):
    value = json.loads(text)
    assert not (isinstance(value, float) and math.isinf(value))
    return value


def orders(numbers, count):
    rows = []
    for a in numbers[:count]:
        x = exact(a)
        rows.append("".join("<=>"[(x > y) - (x < y) + 1] for y in map(exact, numbers)))
    return rows


def schemas(numbers):
    big_bound = "1" + "0" * 309
    texts = [
        '{"type": "integer"}', '{"type": "number"}', '{"type": "string"}', '{"minimum": 1e308}',
        '{"maximum": 1e308}', '{"minimum": ' + big_bound + "}", '{"exclusiveMaximum": ' + big_bound + "}",
        '{"exclusiveMinimum": -1.7976931348623157e308}', '{"maximum": 1.7976931348623157e308}',
        '{"multipleOf": 7}', '{"multipleOf": 2}', '{"multipleOf": ' + big_bound + "}",
        '{"const": ' + big_bound + "}", '{"enum": [' + big_bound + ", 1e308]}",
    ]
    out = {}
    for text in texts:
        validator = jsonschema.Draft7Validator(json.loads(text))
        verdicts = ""
        for n in numbers:
            try:
                verdicts += "1" if validator.is_valid(exact(n)) else "0"
            except OverflowError:
                verdicts += "-"
        out[text] = verdicts
    return out


def main():
    rng = random.Random(20261214)
    docs = documents(rng)
    ints, floats = number_texts(rng)
    assert all(not -(2 ** 63) <= int(t) < 2 ** 64 for t in ints)
    numbers = ints + floats
    data = {"documents": docs, "numbers": numbers, "order": orders(numbers, len(ints)), "schemas": schemas(numbers)}
    with open("tests/data/core/big_number_cases.json", "w", encoding="utf-8") as f:
        f.write("{\n")
        for n, (name, rows) in enumerate(data.items()):
            f.write(json.dumps(name) + ": ")
            if isinstance(rows, dict):
                f.write("{\n" + ",\n".join(json.dumps(k) + ": " + json.dumps(v) for k, v in rows.items()) + "\n}")
            else:
                f.write("[\n" + ",\n".join(json.dumps(r, ensure_ascii=False) for r in rows) + "\n]")
            f.write(",\n" if n + 1 < len(data) else "\n")
        f.write("}\n")


if __name__ == "__main__":
    main()
