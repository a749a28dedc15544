#!/usr/bin/env python3
"""Writes tests/data/sample_goldens.json: stratified draws computed with
CPython's random module, the reference for the loaders' fixed samples.

Each case lists the group key of every item (items in order), n and seed,
and the positions the draw must give. Run from the repository root.
"""
import json
import random


def draw(groups_of_items, n, seed):
    rng = random.Random(seed)
    groups = {}
    for i, g in enumerate(groups_of_items):
        groups.setdefault(g, []).append(i)
    quota = max(1, n // max(1, len(groups)))
    selected = []
    for positions in groups.values():
        selected.extend(rng.sample(positions, min(quota, len(positions))))
    if len(selected) < n:
        taken = set(selected)
        remaining = [i for i in range(len(groups_of_items)) if i not in taken]
        selected.extend(rng.sample(remaining, min(n - len(selected), len(remaining))))
    return sorted(selected)[:n]


cases = []


def add(name, groups_of_items, n, seed):
    cases.append({"name": name, "groups": groups_of_items, "n": n, "seed": seed,
                  "positions": draw(groups_of_items, n, seed)})


add("groups of 10, 3 and 50, n 20", ["a"] * 10 + ["b"] * 3 + ["c"] * 50, 20, 42)
add("interleaved groups, seed 7", ["x", "y", "z", "x", "y", "x"] * 40, 37, 7)
add("57 groups, n 10", ["s%02d" % (i % 57) for i in range(57 * 9)], 10, 42)
add("57 groups of 9, n 500", ["s%02d" % (i // 9) for i in range(57 * 9)], 500, 42)
add("one small group tops up", ["big"] * 200 + ["tiny"] * 2, 100, 123)
add("large seed", ["a", "b"] * 30, 11, 2 ** 40 + 5)
add("negative seed", ["a", "b", "c"] * 10, 6, -3)

with open("tests/data/sample_goldens.json", "w", encoding="utf-8") as f:
    json.dump(cases, f)
    f.write("\n")
