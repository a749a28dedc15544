#!/usr/bin/env python3
"""Writes the made-up Hub rows fixtures under tests/data/hub/.

Layout: <dataset with "/" as "__">/<config>/<split>.json, each a JSON array
of row maps in split order. The questions are invented for the tests; they
follow the public column layout of the two benchmarks only.
Run from the repository root: python3 scripts/make_hub_fixtures.py
"""
import json
import os

ROOT = os.path.join("tests", "data", "hub")


def write(dataset, config, split, rows):
    folder = os.path.join(ROOT, dataset.replace("/", "__"), config)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, split + ".json"), "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, indent=1)
        f.write("\n")


def mmlu_row(question, choices, answer, subject):
    return {"question": question, "subject": subject, "choices": choices, "answer": answer}


# abstract_algebra: seven dev rows (only five are used) and 250 test rows.
dev = [mmlu_row("Dev question %d of algebra?" % i, ["w%d" % i, "x%d" % i, "y%d" % i, "z%d" % i], i % 4,
                "abstract_algebra") for i in range(7)]
test = [mmlu_row("Test question %d: what is %d + %d?" % (i, i, i), [str(2 * i), str(2 * i + 1), str(i), "none"],
                 (i * 7) % 4, "abstract_algebra") for i in range(250)]
write("cais/mmlu", "abstract_algebra", "dev", dev)
write("cais/mmlu", "abstract_algebra", "test", test)
write("cais/mmlu", "abstract_algebra", "validation", test[:3])

# anatomy: three dev rows, non-ASCII and control characters in the texts.
write("cais/mmlu", "anatomy", "dev", [
    mmlu_row("Which bone is the fémur?", ["thigh", "arm", "skull", "rib"], 0, "anatomy"),
    mmlu_row("Name the organ \u201cheart\u201d pumps?", ["blood", "air", "bile", "lymph"], 0, "anatomy"),
    mmlu_row("Tab\there?", ["a", "b", "c", "d"], 3, "anatomy"),
])
write("cais/mmlu", "anatomy", "test", [
    mmlu_row("Wie heißt der größte Knochen?", ["Oberschenkel", "Elle", "Speiche", "Schädel"], 0, "anatomy"),
    mmlu_row("Six choices?", ["a", "b", "c", "d", "e", "f"], 3, "anatomy"),
])

# virology: a test split only.
write("cais/mmlu", "virology", "test", [mmlu_row("Is a virus alive?", ["yes", "no", "maybe", "unknown"], 1,
                                                 "virology")])

# MMLU-Pro: the test split of the default configuration.
pro = []
for i in range(30):
    n = 4 + i % 7
    pro.append({
        "question_id": 70 + i,
        "question": "Pro question %d?" % i,
        "options": ["option %d.%d" % (i, j) for j in range(n)],
        "answer": "ABCDEFGHIJ"[i % n],
        "answer_index": i % n,
        "cot_content": "",
        "category": ["physics", "law", "math"][i % 3],
        "src": "ori_mmlu-%d" % (i % 5),
    })
write("TIGER-Lab/MMLU-Pro", "default", "test", pro)
