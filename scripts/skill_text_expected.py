#!/usr/bin/env python3
"""Expected results of the skill and reasoning-cleanup patterns under Python's re.

Draws short texts from fixed-seed soups of the tokens each pattern looks for
and writes what the reference patterns give:
  skill_content_cases.json   get_skill_content(text, "/s/x"): the front matter
                             "^\\s*-{3,}\\s*\\r?\\n.*?\\r?\\n\\s*-{3,}\\s*(?:\\r?\\n)?"
                             removed, the rest trimmed, "{{SKILL_DIR}}" filled;
  skills_section_cases.json  preprocess_system_skills(text): processed text,
                             path template and [name, description] entries;
  think_cleanup_cases.json   clean_template_artifacts(text) (null for none).
into tests/data/promptcraft/. The C++ linear scans behind these functions are
compared against them.

Run once by hand when a soup changes; CI only reads the committed files.

    python3 scripts/skill_text_expected.py
"""
import json
import os
import random
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "tests", "data", "promptcraft")

FRONT_MATTER = re.compile(r"^\s*-{3,}\s*\r?\n.*?\r?\n\s*-{3,}\s*(?:\r?\n)?", re.S)
WORKSPACE = re.compile(r"## Workspace.*?- Skills:\s*(.*?)\n", re.S)
SECTION = re.compile(r"(^|\n)# Skills\b.*?<skills>.*?</skills>", re.S)
SKILL = re.compile(r"<skill>(.*?)</skill>", re.S)
NAME = re.compile(r"<name>(.*?)</name>", re.S)
DESCRIPTION = re.compile(r"<description>(.*?)</description>", re.S)
TEMPLATE_MARKERS = ["<start_of_turn>", "</start_of_turn>", "<end_of_turn>", "</end_of_turn>", "<bos>"]


def get_skill_content(text, skill_dir):
    m = FRONT_MATTER.match(text)
    body = text[m.end():] if m else text
    return body.strip().replace("{{SKILL_DIR}}", skill_dir)


def preprocess_system_skills(text):
    template = ""
    m = WORKSPACE.search(text)
    if m:
        template = m.group(1).strip().replace("{skill-name}", "{skill_name}")
    m = SECTION.search(text)
    if not m:
        return text, template, []
    processed = re.sub(r"\n{3,}", "\n\n", text[:m.start()] + text[m.end():])
    skills = []
    for inner in SKILL.findall(m.group(0)):
        name = NAME.search(inner)
        description = DESCRIPTION.search(inner)
        if name and description:
            skills.append([name.group(1).strip(), description.group(1).strip()])
    return processed, template, skills


def clean_template_artifacts(text):
    if not text:
        return text
    text = re.sub(r"<think>\s*.*?</think>", "", text, flags=re.S | re.I)
    text = re.sub(r"<think>\s*.*$", "", text, flags=re.S | re.I)
    for marker in TEMPLATE_MARKERS:
        text = text.replace(marker, "")
    text = re.sub(r"\n{3,}", "\n\n", text)
    text = text.strip()
    return text or None


# Only characters on which Python's str.isspace / isalnum and the system's
# white-space and word classes agree.
SPACE = [" ", " ", "\t", "\n", "\n", "\r\n", "\r", "\u00a0", "\u2028", "\x1c", "\u3000", "\x85"]
FRONT_MATTER_SOUP = SPACE + ["---", "---", "---", "----", "--", "-", "name: x", "Body", "{{SKILL_DIR}}", "x", "\u00e9"]
SKILLS_SOUP = SPACE + [
    "## Workspace", "## Workspace\n", "- Skills:", "- Skills: /s/{skill-name}/SKILL.md\n", "# Skills", "\n# Skills",
    "\n# Skills\n", "\n# Skills", "## Skills", "\n# Skillset", "\n# Skills:", "# Skills_", "<skills>", "<skills>",
    "</skills>", "</skills>", "<skill>", "</skill>", "<name>", "</name>", "<description>", "</description>", "pdf",
    "\u00e9", "_", "x", "\n\n\n", "<", ">",
]
WORDS = ["pdf", " a b ", "", "\u00e9\n", "x<", " ", "\n"]


def skill_block(rng):
    """A <skill> block that may lack any of its parts."""
    parts = []
    if rng.random() < 0.8:
        parts.append("<name>" + rng.choice(WORDS) + ("</name>" if rng.random() < 0.85 else ""))
    if rng.random() < 0.8:
        parts.append("<description>" + rng.choice(WORDS) + ("</description>" if rng.random() < 0.85 else ""))
    rng.shuffle(parts)
    return "<skill>" + rng.choice(["", "\n"]).join(parts) + ("</skill>" if rng.random() < 0.8 else "")


def skills_text(rng):
    """A prompt with the parts of the convention, each possibly broken or missing."""
    def soup(most):
        return "".join(rng.choice(SKILLS_SOUP) for _ in range(rng.randint(0, most)))

    pieces = [soup(3)]
    if rng.random() < 0.6:
        pieces.append("## Workspace" + rng.choice(["", "\n- Root: /w\n"]) + rng.choice(["- Skills:", "- Skill:"]) +
                      rng.choice([" /s/{skill-name}/SKILL.md", "", " \t", "\n/p ", " a\r"]) + rng.choice(["", "\n"]))
    pieces.append(soup(2))
    pieces.append(rng.choice(["\n# Skills", "# Skills", "\n# Skills:", "\n# Skillset", "\n## Skills", "\n# Skills list", ""]))
    pieces.append(soup(2))
    if rng.random() < 0.8:
        pieces.append("<skills>")
    for _ in range(rng.randint(0, 3)):
        pieces.append(skill_block(rng) + soup(1))
    if rng.random() < 0.8:
        pieces.append("</skills>")
    pieces.append(soup(3))
    if rng.random() < 0.2:
        rng.shuffle(pieces)
    return "".join(pieces)


THINK_SOUP = SPACE + [
    "<think>", "<think>", "</think>", "</think>", "<THINK>", "</Think>", "<thi", "nk>", "<start_of_turn>",
    "<end_of_turn>", "<bos>", "a", "\u00e9", "\n\n\n", "<", "/", ">",
]


def soup_texts(rng, soup, count, longest, fixed):
    texts = list(fixed)
    while len(texts) < count:
        texts.append("".join(rng.choice(soup) for _ in range(rng.randint(1, longest))))
    return texts


def write(name, cases):
    os.makedirs(OUT_DIR, exist_ok=True)
    with open(os.path.join(OUT_DIR, name), "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(json.dumps(case, ensure_ascii=True) for case in cases) + "\n]\n")


def main():
    rng = random.Random(20261214)
    texts = soup_texts(rng, FRONT_MATTER_SOUP, 800, 14, [
        "", "---\n---\nBody", "---\n\n---\nBody", "---\nname: a\n-----\nBody", "---\n\n---\nx\n---\nBody",
        "  \n---\r\nname: a\r\n---\r\nBody {{SKILL_DIR}}", "---\nname: a\n--- trailing\nBody", "--\na\n--\nBody",
    ])
    write("skill_content_cases.json", [{"text": t, "content": get_skill_content(t, "/s/x")} for t in texts])

    texts = ["", "# Skills<skills></skills>", "## Workspace\n- Skills:\n", "## Workspace\n- Skills: \n\n## Next\n",
             "A\n# Skills\n<skills>\n<skill><name> pdf </name><description> Read </description></skill>\n</skills>\n\n\nB"]
    while len(texts) < 800:
        texts.append(skills_text(rng))
    cases = []
    for t in texts:
        processed, template, skills = preprocess_system_skills(t)
        cases.append({"text": t, "processed": processed, "template": template, "skills": skills})
    write("skills_section_cases.json", cases)

    texts = soup_texts(rng, THINK_SOUP, 800, 14, ["<thi<think>x</think>nk>A", "<think></think>", "</think><think>"])
    write("think_cleanup_cases.json", [{"text": t, "cleaned": clean_template_artifacts(t)} for t in texts])


if __name__ == "__main__":
    main()
