"""The code in README.md and docs/guide.md runs as shown."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import norvex

ROOT = Path(__file__).resolve().parents[2]


def section(path, title):
    """The text of the markdown section `title` (up to the next heading of its level)."""
    text = (ROOT / path).read_text(encoding="utf-8")
    level = title.split(" ")[0]
    start = text.index(title + "\n")
    end = text.find("\n" + level + " ", start + len(title))
    return text[start:end if end >= 0 else None]


def test_readme_example_runs(tmp_path):
    code = re.search(r"```python\n(.*?)```", section("README.md", "## Using it"), re.S)[1]
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                            text=True, timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("c ")  # the only record with lang "en" and year >= 2022
    assert lines[1].endswith(" 3 1")
    assert norvex.Database.open(str(tmp_path / "mydb")).list_all() == ["a", "c"]


def guide_filters():
    """Every filter written as a dict literal in the guide's filter section."""
    text = section("docs/guide.md", "## Filters").replace(
        section("docs/guide.md", "### Empty and malformed filters"), "")
    literals = re.findall(r"filter=(\{.*?\})\)$", text, re.M) + re.findall(r"`(\{[^`]*\})`", text)
    return [ast.literal_eval(literal) for literal in literals]


def test_guide_malformed_filter_examples_raise_as_shown(db):
    text = section("docs/guide.md", "### Empty and malformed filters")
    shown = re.findall(r">>> db\.count\(filter=(\{.*\})\)\nValueError: (.*)", text)
    assert len(shown) == 2
    for literal, message in shown:
        with pytest.raises(ValueError) as error:
            db.count(filter=ast.literal_eval(literal))
        assert str(error.value) == message


@pytest.mark.parametrize("where", guide_filters(), ids=repr)
def test_guide_filter_examples_are_well_formed(db, where):
    db.insert("a", np.ones(16, np.float32), {"kind": "faq", "year": 2021, "tags": ["red"]})
    assert db.count(filter=where) in (0, 1)


# The guide's statements about equality and absent fields, against one stored record.
RECORD = {"tags": ["red", "blue"], "n": 1.0, "flag": True, "author": {"name": "Ada"}}


@pytest.mark.parametrize("where, matches", [
    ({"tags": "red"}, False),                      # a list equals only the same list
    ({"tags": {"$in": ["red"]}}, False),
    ({"tags": ["red", "blue"]}, True),
    ({"n": 1}, False),                             # 1 and 1.0 differ
    ({"n": {"$gte": 1, "$lte": 1}}, True),
    ({"flag": 1}, False),                          # True is not 1
    ({"author.name": "Ada"}, True),                # dotted path
    ({"author.name.first": "Ada"}, False),         # a step that is not a dict: absent
    ({"k": {}}, True),
    ({"missing": None}, False),                    # absent fails equality ...
    ({"missing": {"$eq": None}}, False),
    ({"missing": {"$gt": 0}}, False),
    ({"missing": {"$in": [None]}}, False),
    ({"missing": {"$contains": ""}}, False),
    ({"missing": {"$ne": 1}}, True),               # ... and passes $ne, $nin, $exists False
    ({"missing": {"$nin": [1]}}, True),
    ({"missing": {"$exists": False}}, True),
    ({"$foo": 1}, False),                          # a "$" key is a field name
])
def test_guide_equality_and_absent_field_rules(db, where, matches):
    db.insert("a", np.ones(16, np.float32), RECORD)
    assert db.count(filter=where) == int(matches)
