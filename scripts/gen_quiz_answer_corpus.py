#!/usr/bin/env python3
"""Writes tests/data/benchmark/quiz_answer_corpus.json: replies and the answer
letter that the multiple-choice cascade reads from them, computed with
Python's standard `re`. Run from the repository root; CI only reads the output."""
import json
import random
import re

ANSWER_PATTERNS = [
    r"(?im)(?:correct\s+)?answer\s*(?:is|:)?\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2}",
    r"(?im)(?:final\s+)?answer\s*:\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2}",
    r"(?im)(?:option|select|choose|correct\s+option)\s*(?:is|:)?\s*\*{0,2}\s*([A-Ja-j])\b\s*\*{0,2}",
]
BOXED = r"\\boxed\{([A-Ja-j])\}"
BOLD = r"\*\*([A-Ja-j])\*\*"
LINE_LEADING = r"(?:^|\n)\s*([A-Ja-j])\.\s"
LONE = r"^\s*([A-Ja-j])\s*[\.\)]?\s*$"
STANDALONE = r"\b([A-Ja-j])\b"


# Under IGNORECASE Python's re also lets U+0130 and U+0131 match the class
# [A-Ja-j] (as i); the letters of the rules are A to J only, so the expected
# answers hold that class to its ASCII letters. Where that makes a difference
# the entry also records what plain Python gives ("python_answer").
ASCII_LETTER_PATTERNS = [p.replace("([A-Ja-j])", "((?-i:[A-Ja-j]))") for p in ANSWER_PATTERNS]


def extract(text, answer_patterns=ASCII_LETTER_PATTERNS):
    if not text:
        return None
    text = text.strip()
    for pattern in answer_patterns:
        found = re.findall(pattern, text)
        if found:
            return found[-1].upper()
    for pattern in (BOXED, BOLD):
        found = re.findall(pattern, text)
        if found:
            return found[-1].upper()
    found = re.findall(LINE_LEADING, text[-200:], re.MULTILINE)
    if found:
        return found[-1].upper()
    m = re.match(LONE, text)
    if m:
        return m.group(1).upper()
    found = re.findall(STANDALONE, text)
    if found:
        return found[-1].upper()
    return None


FIXED = [
    "The answer is (B)",
    "Answer: A\nWait, let me recheck.\nAnswer: C",
    "I choose B, but the answer is D.",
    "The answer is a subtle one. \\boxed{D}",
    "The correct option is: **E**",
    "Between **A** and **C**, I pick **C**",
    "A. first\nB. second\nC. third",
    "b)",
    "  D.  ",
    "K",
    "Either d or a",
    "Final Answer: c",
    "",
    "   \t\n ",
    # Marker conflicts.
    "Option B looks right, yet the final answer: **G**",
    "answer: j and then option: a",
    "Correct answer is\n\nE\nbecause option C fails",
    "ANSWER IS H. Select b.",
    "select: f **A** \\boxed{B}",
    "\\boxed{I} **J** C. x",
    "\\boxed{ B } **c**",
    "answeris C",
    "the answer:: D",
    "answer is **\n  f**",
    "answer is *g*",
    "answer is ***h***",
    "Choose\tis\t:\tB",
    "correct   option   is   D",
    "correctanswer: A",
    "final answer:\n\n\n**B** explained",
    "answer: A1 then B",
    "answer: A_ then b",
    "answer: Ab",
    "options A, B, C",
    "(A) (B) (C)",
    "a.b.c",
    "x. A.\nB.\tC.",
    "\nC. one\n  d.\xa0two",
    # Non-ASCII letters after the marker, and a word boundary after them.
    "Answer: \u00c0",
    "Answer: \u0410",
    "Answer: A\u0301",
    "Answer: \u00e9 or b",
    "Answer: B\u00e9",
    "Answer: \uff22",
    "Answer: \u0130",
    "Answer: \u0131",
    "\u0130s the answer **B**",
    "ANSWER \u0131S: c",
    "answer \u017fcorrect: d",
    "R\u00e9ponse\u00a0: B. Answer\u3000is\u3000C",
    "\u7b54\u6848\u662f B",
    "answer\u2003is\u2003**d**",
    # U+001C..U+001F around letters.
    "\x1cB\x1d",
    "answer:\x1cC\x1f",
    "\x1e\x1fD.\x1c",
    "Either a\x1cor\x1fE",
    "text\n\x1cF.\x1f more",
    # Letters that are never answers.
    "answer: k",
    "**Z**",
    "\\boxed{Q}",
]


def boundary_cases():
    cases = []
    filler_words = ["\u00e9t\u00e9", "\u5b57", "\U0001f600", "na\u00efve", "x"]
    for filler in filler_words:
        for extra in (-2, -1, 0, 1, 2):
            # "\nD. " then filler so that the line-leading D sits right at the
            # 200-code-point edge of the tail.
            head = "\nD. "
            body_len = 200 - len(head) + extra
            reps = body_len // len(filler) + 1
            body = (filler * reps)[:body_len]
            cases.append("Intro " + head + body)
            cases.append("Intro " + head + body + " e")
    return cases


def random_cases(rng, count):
    pieces = [
        "The answer is ", "answer: ", "Final Answer: ", "option ", "select ", "choose ",
        "correct option: ", "\\boxed{", "}", "**", "*", "\n", " ", "\t", ".", ")", "(", ":",
        "is ", "A", "B", "c", "d", "E", "j", "K", "z", "I think", " so ", "\u00e9", "\u00a0",
        "\x1c", "1", "_", "-", ",",
    ]
    out = []
    for _ in range(count):
        n = rng.randint(1, 14)
        out.append("".join(rng.choice(pieces) for _ in range(n)))
    return out


def main():
    rng = random.Random(20260101)
    texts = FIXED + boundary_cases() + random_cases(rng, 600)
    corpus = []
    for t in texts:
        entry = {"text": t, "answer": extract(t)}
        python_answer = extract(t, ANSWER_PATTERNS)
        if python_answer != entry["answer"]:
            entry["python_answer"] = python_answer
        corpus.append(entry)
    with open("tests/data/benchmark/quiz_answer_corpus.json", "w", encoding="utf-8") as f:
        json.dump(corpus, f, ensure_ascii=True, indent=0)
        f.write("\n")


if __name__ == "__main__":
    main()
