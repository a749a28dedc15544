#!/usr/bin/env python3
"""Writes tests/data/tool_sources/: synthetic tool sources of a made-up
domain, the tasks that name their tools, and the tool definitions expected
from them (expected.json), computed with Python's re module by the rules the
loader follows when it reads tool sources as text. The sources are never
imported or run. Run from the repository root.
"""
import json
import os
import re

OUT = os.path.join("tests", "data", "tool_sources")

TOOLS_PY = '''"""Tools of a made-up shop."""
from typing import List, Optional


class ShopTools:
    def get_order(self, order_id: str, include_items: bool = True) -> dict:
        """Look up one order.

        Args:
            order_id (str): The order's id,
                for example "#W123".
            include_items: Whether to list the items: True or False.

        Returns:
            The order.
        """
        return {}

    def find_flights(self, origin: AirportCode, cabin: CabinClass, dates: List[str], seats: list[int],
                     nonstop: Optional[bool] = None, budget: float | None = None, extra: dict[str, Any] = {},
                     tags: list, notes: Optional[List[str]] = None, union_list: list[str] | None = None) -> List[dict]:
        """Search flights between two airports.

        Args:
            origin: Where from.
            cabin: The cabin class.
            dates: Travel dates.
            seats: Seat counts.
            nonstop: Only direct flights.
            budget: Highest price.
            extra: Anything else.
            tags: Free tags.
            notes: Notes.
            union_list: A list or nothing.
            unknown_param: Not in the signature.
        """

    def no_args_section(self, user_id: str, count: int = 1, x=3, *args, **kwargs: Optional[int]):
        """Counts things.
        """

    def arrow_only(self, a: int) -> None:
        return None

    def takes_later_docstring(self) -> None:
        pass

    def later(self, b: str):
        """The later docstring.

        Args:
            b: Used by two names.
        """

    def single_quotes(self, a: int):
        \'\'\'Not recognised.\'\'\'

    def paren_default(self, key: str = str(1)):
        """A closing parenthesis in the list."""

    def empty_doc(self):
        """   """

    def with_example(self, q: str):
        """Has an example section.

        Args:
            q: The query.
            Example:
                search(q="shoes"): finds shoes
        Note: not part of the Args.
        """

    def get_order(self, order_id: int):
        """A second definition, never used."""
'''

USER_TOOLS_PY = '''class UserTools:
    def no_docstring_here(self, a):
        return a

    def empty_doc(self, z: int):
        """From the user tools, never consulted."""

    def user_only(self, phone: str, on: bool):
        """Toggle something on the user's phone.

        Args:
            phone: The phone.
            on: On or off.

        Raises:
            ValueError: never.
        """
'''

NAMES = ["get_order", "find_flights", "no_args_section", "arrow_only", "takes_later_docstring",
         "single_quotes", "paren_default", "empty_doc", "with_example", "user_only", "missing_everywhere",
         "no_docstring_here"]

TASKS = [
    {"id": "t1", "evaluation_criteria": {"actions": [{"name": n} for n in NAMES[:6]]}},
    {"id": "t2", "evaluation_criteria": {"actions": [{"name": n} for n in NAMES[6:]] +
                                         [{"name": "_private"}, {"name": ""}, {"name": "get_order"}]}},
    {"id": "t3"},
    {"id": "t4", "evaluation_criteria": {"actions": None}},
]

TYPE_MAP = {"str": "string", "int": "integer", "float": "number", "bool": "boolean", "dict": "object",
            "list": "array"}
ENUM_TYPES = {"FlightType", "CabinClass", "Insurance", "AirportCode", "OrderStatus", "ProductType"}


def lookup(name):
    if name in ENUM_TYPES:
        return "string"
    return TYPE_MAP.get(name, "string")


def python_type_to_json_schema(type_str):
    text = type_str.strip()
    optional = False
    m = re.match(r"Optional\[(.+)\]\s*$", text)
    if m:
        optional = True
        text = m.group(1).strip()
    m = re.match(r"(?:list|List)\[(.+)\]\s*$", text)
    if m:
        element = m.group(1).strip().split("|")[0].strip()
        return {"type": "array", "items": {"type": lookup(element)}, "optional": optional}
    if "|" in text:
        text = text.split("|")[0].strip()
    return {"type": lookup(text), "optional": optional}


def split_params(signature):
    pieces, current, depth = [], "", 0
    for ch in signature:
        if ch in "([{<":
            depth += 1
            current += ch
        elif ch in ")]}>":
            depth -= 1
            current += ch
        elif ch == "," and depth == 0:
            pieces.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        pieces.append(current)
    return pieces


def parse_signature_types(signature):
    types = {}
    if not signature:
        return types
    for piece in split_params(signature):
        piece = piece.strip()
        if not piece or piece == "self":
            continue
        if ":" in piece:
            name, type_text = piece.split(":", 1)
            name, type_text = name.strip(), type_text.strip()
        else:
            name, type_text = piece, "str"
        if "=" in name:
            name = name.split("=", 1)[0].strip()
        if "=" in type_text:
            type_text = type_text.split("=", 1)[0].strip()
        types[name] = python_type_to_json_schema(type_text)
    return types


def parse_domain_tools(sources, tasks):
    names = set()
    for task in tasks:
        actions = task.get("evaluation_criteria", {}).get("actions", []) or []
        for action in actions:
            name = action.get("name", "")
            if name and not name.startswith("_"):
                names.add(name)
    tools = []
    for name in sorted(names):
        params, doc = "", ""
        pattern = r"def\s+" + re.escape(name) + r'\s*\(([^)]*)\)\s*(?:->.*?)?:\s*\n(\s+)"""(.*?)"""'
        for source in sources:
            m = re.search(pattern, source, re.DOTALL)
            if m:
                params, doc = m.group(1).strip(), m.group(3).strip()
                break
        if not doc:
            tools.append({"type": "function", "function": {"name": name, "description": name.replace("_", " "),
                          "parameters": {"type": "object", "properties": {}, "required": []}}})
            continue
        description = doc.split("\n")[0].strip()
        types = parse_signature_types(params) if params else {}
        properties, required = {}, []
        m = re.search(r"Args:\s*\n(.*?)(?:\n\s*(?:Returns|Raises|Note|Attribute):|\n\s*$|\Z)", doc, re.DOTALL)
        if m:
            for line in m.group(1).strip().split("\n"):
                line = line.strip()
                if not line or ":" not in line:
                    continue
                pname, pdesc = line.split(":", 1)
                pname = re.sub(r"\s*\(.*?\)\s*$", "", pname.strip()).strip()
                record = types.get(pname, {"type": "string"})
                prop = {"type": record["type"], "description": pdesc.strip()}
                if "items" in record:
                    prop["items"] = record["items"]
                elif record["type"] == "array":
                    prop["items"] = {"type": "string"}
                properties[pname] = prop
                if not record.get("optional", False):
                    required.append(pname)
        else:
            for pname, record in types.items():
                prop = {"type": record["type"], "description": pname}
                if "items" in record:
                    prop["items"] = record["items"]
                properties[pname] = prop
                if not record.get("optional", False):
                    required.append(pname)
        tools.append({"type": "function", "function": {"name": name, "description": description,
                      "parameters": {"type": "object", "properties": properties, "required": required}}})
    return tools


SIGNATURES = ["", "a, b", "a,, b", "a, , b", "a, b,", "x: Dict[str, int], y: Tuple[int, int]", "f=g(1, 2), h",
              "*, key", "*args: str, **kwargs", " self , q:int=3 ", "d: {1: 2}, e: <a, b>", "a) , b"]
TYPES = ["str", "Optional[str]", "str | None", "List[str]", "list[int]", "Optional[List[str]]", "list[str] | None",
         "list", "CabinClass", "dict[str, Any]", "List", "Dict", "Optional[ProductType]", "list[bool | None]",
         "  float  ", "Optional[int] ", "Optional[]"]

os.makedirs(OUT, exist_ok=True)
with open(os.path.join(OUT, "tools.py"), "w", encoding="utf-8", newline="\r\n") as f:
    f.write(TOOLS_PY)  # CR LF line ends, as a Windows checkout has them
with open(os.path.join(OUT, "user_tools.py"), "w", encoding="utf-8") as f:
    f.write(USER_TOOLS_PY)
with open(os.path.join(OUT, "tasks.json"), "w", encoding="utf-8") as f:
    json.dump(TASKS, f, indent=1)
expected = {
    "tools": parse_domain_tools([TOOLS_PY, USER_TOOLS_PY], TASKS),
    "tools_without_user_source": parse_domain_tools([TOOLS_PY], TASKS),
    "split_params": {s: split_params(s) for s in SIGNATURES},
    "signature_types": {s: parse_signature_types(s) for s in SIGNATURES},
    "type_records": {t: python_type_to_json_schema(t) for t in TYPES},
}
with open(os.path.join(OUT, "expected.json"), "w", encoding="utf-8") as f:
    json.dump(expected, f, indent=1)
    f.write("\n")
