#!/usr/bin/env python3
"""Writes tests/data/core/multiple_of_cases.json: whether each JSON number is
a multiple of each "multipleOf" divisor, decided with python3's fractions on
the numbers as written in decimal. Run from the repository root; CI only
reads the output.

The file holds {"values": [value texts], "divisors": {divisor text: verdicts}},
where verdicts has one character per value: "1" for a multiple, "0" if not.
Decimal texts keep at most 15 significant digits, so a double's shortest
round-trip form is the same decimal number."""
import json
import random
from fractions import Fraction

DIVISORS = [
    "0.01", "0.1", "0.07", "0.075", "1.5", "0.25", "0.3", "3", "7", "1", "1e-05", "0.0025",
    "2.5e-07", "1e20", "1e+22", "12.5", "100", "0.001", "3.0", "1024",
    "18446744073709551616", "123456789012345678901234567890", "340282366920938463463374607431768211456",
]

FIXED = [
    "0", "-0", "0.0", "19.99", "0.07", "0.075", "0.15", "90071992547410", "90071992547409",
    "1734185000000000", "1734185000000000.0", "1e20", "1e300", "1e-300", "-19.99", "4.5",
    "18446744073709551615", "18446744073709551616", "-18446744073709551617",
    "123456789012345678901234567890", "1234567890123456789012345678900",
    "246913578024691357802469135780", "9223372036854775807", "-9223372036854775808",
    "340282366920938463463374607431768211456", "680564733841876926926749214863536422912",
    "0.0001", "1.1", "2.2", "3.3", "0.3", "0.6", "0.9", "1.0e-5", "2.5e-7", "5e-7", "1e22",
]


def integer(rng):
    digits = rng.choice([1, 3, 8, 14, 15, 16, 17, 19, 20, 21, 25, 30, 40])
    n = rng.randrange(10 ** (digits - 1), 10 ** digits)
    if rng.random() < 0.3:
        n -= n % rng.choice([4, 25, 100, 7, 3, 1000])
    return ("-" if rng.random() < 0.2 else "") + str(n)


def decimal(rng):
    digits = rng.randint(1, 15)
    n = rng.randrange(10 ** (digits - 1), 10 ** digits)
    if rng.random() < 0.3:
        n -= n % rng.choice([5, 25, 3, 7])
        n = max(n, 1)
    sign = "-" if rng.random() < 0.2 else ""
    if rng.random() < 0.5:
        places = rng.randint(1, 8)
        s = str(n).rjust(places + 1, "0")
        return sign + s[:-places] + "." + s[-places:]
    return sign + str(n) + "e" + str(rng.randint(-30, 30))


def main():
    rng = random.Random(20261214)
    values = list(FIXED)
    values += [integer(rng) for _ in range(150)]
    values += [decimal(rng) for _ in range(150)]
    divisors = {}
    for d in DIVISORS:
        fd = Fraction(d)
        divisors[d] = "".join("1" if (Fraction(v) / fd).denominator == 1 else "0" for v in values)
    with open("tests/data/core/multiple_of_cases.json", "w") as f:
        json.dump({"values": values, "divisors": divisors}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
