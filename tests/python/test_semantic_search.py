"""The real-embeddings example runs offline and its answers make sense."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("wordllama")

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "semantic_search.py"

# Runs the example with every socket connection refused, so that a download attempt fails.
OFFLINE = """
import runpy, socket, sys

def refuse(*args, **kwargs):
    raise OSError("network access attempted in an offline run")

socket.socket.connect = refuse
socket.socket.connect_ex = refuse
socket.create_connection = refuse
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

HIT = re.compile(r"^  (-?\d\.\d{3})  (\S+)\s+(module|class|function|method)\s")


def answers(out):
    """{(question, filter text): [(score, id, kind), ...]} from the example's output."""
    blocks, current = {}, None
    for line in out.splitlines():
        if line.startswith("Q: "):
            question, _, where = line[3:].partition("   filter=")
            current = blocks.setdefault((question, where), [])
        elif current is not None and (m := HIT.match(line)):
            current.append((float(m[1]), m[2], m[3]))
    return blocks


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("semantic")
    result = subprocess.run([sys.executable, "-c", OFFLINE, str(EXAMPLE), str(root)],
                            capture_output=True, text=True, timeout=300, check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout, root


def test_it_embeds_thousands_of_docstrings_and_stores_them(run):
    out, root = run
    count = int(re.search(r"Embedded (\d+) docstrings", out)[1])
    assert count > 2000
    kinds = re.search(r"Stored them in .*: (\{.*\})", out)[1]
    assert sum(int(n) for n in re.findall(r": (\d+)", kinds)) == count
    assert (root / "stdlib-docs" / "manifest.json").is_file()


def test_every_question_gets_five_hits_best_first(run):
    blocks = answers(run[0])
    assert len(blocks) == 8
    for key, hits in blocks.items():
        assert len(hits) == 5, key
        scores = [s for s, _, _ in hits]
        assert scores == sorted(scores, reverse=True), key


@pytest.mark.parametrize("question, where, module", [
    ("How do I read a JSON file into a Python object?", "", "json"),
    ("How do I read a JSON file into a Python object?", "{'kind': 'function'}", "json"),
    ("Copy a directory tree recursively", "", "shutil"),
    ("Split a string into words the way a shell does", "", "shlex"),
])
def test_the_best_hit_is_in_the_module_that_answers(run, question, where, module):
    best = answers(run[0])[(question, where)][0]
    assert best[1] == module or best[1].startswith(module + "."), best


def test_filters_restrict_the_hits(run):
    blocks = answers(run[0])
    functions = blocks[("How do I read a JSON file into a Python object?", "{'kind': 'function'}")]
    assert {kind for _, _, kind in functions} == {"function"}
    classes = blocks[("Parse command line arguments", "{'kind': 'class'}")]
    assert {kind for _, _, kind in classes} == {"class"}
    compressors = next(h for (q, _), h in blocks.items() if q == "Compress some bytes")
    assert {i.split(".")[0] for _, i, _ in compressors} <= {"gzip", "bz2", "lzma", "zlib"}
    in_subprocess = next(h for (q, _), h in blocks.items() if q.startswith("Run a command"))
    assert all(i.startswith("subprocess.") for _, i, _ in in_subprocess)
