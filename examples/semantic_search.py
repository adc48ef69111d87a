"""Semantic search over real text, offline: the docstrings of Python's standard library.

Embeds the first paragraph of the docstring of every public module, class, function and method
of a fixed list of standard-library modules (a few thousand texts) with WordLlama, a small
static embedding model whose weights and tokenizer ship inside its wheel, stores them in a
norvex database with their module and kind as metadata, and answers questions in plain English,
with and without metadata filters.

    pip install ".[examples]"
    python examples/semantic_search.py [directory]

Nothing is downloaded: the model is loaded from the installed package with downloads turned
off. Without a directory the database lives in a temporary directory removed at the end.
"""

import importlib
import inspect
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import norvex

# Modules walked, in this order. One missing from this Python version is skipped.
MODULES = """
abc argparse array ast asyncio atexit base64 binascii bisect bz2 calendar cmath cmd code codecs
collections collections.abc colorsys concurrent.futures configparser contextlib contextvars copy
cProfile csv ctypes dataclasses datetime decimal difflib dis doctest email email.message
email.utils enum errno faulthandler filecmp fileinput fnmatch fractions ftplib functools gc
getpass gettext glob graphlib gzip hashlib heapq hmac html html.parser http.client
http.cookiejar http.cookies http.server imaplib importlib importlib.metadata
importlib.resources inspect io ipaddress itertools json keyword linecache locale logging
logging.handlers lzma mailbox math mimetypes mmap multiprocessing netrc numbers operator
optparse os os.path pathlib pdb pickle pkgutil platform plistlib poplib pprint profile pstats
pty py_compile pydoc queue quopri random re reprlib runpy sched secrets selectors shelve shlex
shutil signal site smtplib socket socketserver sqlite3 ssl stat statistics string struct
subprocess symtable sys sysconfig tabnanny tarfile tempfile textwrap threading time timeit
token tokenize trace traceback tracemalloc types typing unicodedata unittest unittest.mock
urllib.parse urllib.request urllib.robotparser uuid warnings wave weakref webbrowser
wsgiref.simple_server xml.dom.minidom xml.etree.ElementTree xml.sax xmlrpc.client
xmlrpc.server zipfile zipimport zlib zoneinfo
""".split()

# (question, filter or None): the same question with and without a filter shows what the
# filter changes.
QUESTIONS = [
    ("How do I read a JSON file into a Python object?", None),
    ("How do I read a JSON file into a Python object?", {"kind": "function"}),
    ("Create a temporary directory that is removed afterwards", None),
    ("Copy a directory tree recursively", None),
    ("Parse command line arguments", {"kind": "class"}),
    ("Compress some bytes", {"module": {"$in": ["gzip", "bz2", "lzma", "zlib"]}}),
    ("Run a command in a new process and wait for it", {"module": "subprocess"}),
    ("Split a string into words the way a shell does", None),
]


def first_paragraph(doc):
    """The first paragraph of a docstring on one line."""
    return " ".join(inspect.cleandoc(doc).split("\n\n")[0].split())


def stdlib_docstrings():
    """(id, text, metadata) for every documented public object of MODULES, each object once."""
    records, seen = [], set()

    def add(module, name, obj, kind):
        doc = getattr(obj, "__doc__", None)
        if not isinstance(doc, str) or id(obj) in seen:
            return
        text = first_paragraph(doc)
        if len(text) < 20:  # "Return self." and the like carry no meaning
            return
        seen.add(id(obj))
        key = f"{module}.{name}" if name else module
        records.append((key, text[:400], {"module": module, "kind": kind}))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # deprecated modules warn on import
        for module in MODULES:
            try:
                mod = importlib.import_module(module)
            except ImportError:
                continue
            add(module, "", mod, "module")
            for name, obj in sorted(vars(mod).items()):
                if name.startswith("_") or inspect.ismodule(obj):
                    continue
                if inspect.isclass(obj):
                    if obj.__module__ == "builtins":  # str, dict, ... re-exported
                        continue
                    add(module, name, obj, "class")
                    for attr, member in sorted(vars(obj).items()):
                        if attr.startswith("_"):
                            continue
                        if isinstance(member, (staticmethod, classmethod)):
                            member = member.__func__
                        if callable(member) or isinstance(member, property):
                            add(module, f"{name}.{attr}", member, "method")
                elif inspect.isroutine(obj):
                    add(module, name, obj, "function")
    return records


def load_model():
    """WordLlama from the files inside its installed package, never from the network."""
    import wordllama
    from wordllama import WordLlama

    # The wheel ships weights/ and tokenizers/ beside the code; pointing the cache there finds
    # both, and disable_download turns a missing file into an error instead of a download.
    return WordLlama.load(cache_dir=Path(wordllama.__file__).parent, disable_download=True)


def show(db, model, question, where):
    query = model.embed([question], norm=True)[0]
    print(f"\nQ: {question}" + (f"   filter={where}" if where else ""))
    for hit in db.search(query, 5, filter=where):
        kind = hit["metadata"]["kind"]
        print(f"  {hit['score']:.3f}  {hit['id']:<34} {kind:<8}  {hit['document'][:60]}")


def run(root):
    started = time.perf_counter()
    records = stdlib_docstrings()
    model = load_model()
    ids = [key for key, _, _ in records]
    documents = [text for _, text, _ in records]
    metadatas = [meta for _, _, meta in records]
    # The name goes into the embedded text too: "json.load: Deserialize fp ..." says more than
    # the docstring alone.
    vectors = model.embed([f"{key}: {text}" for key, text, _ in records], norm=True)
    vectors = np.asarray(vectors, dtype=np.float32)
    print(f"Embedded {len(records)} docstrings of {len(MODULES)} standard-library modules "
          f"into {vectors.shape[1]} dimensions in {time.perf_counter() - started:.1f} s")

    path = os.path.join(root, "stdlib-docs")
    with norvex.Database.open(path, dimension=vectors.shape[1], metric="cosine",
                              rerank_precision="f16") as db:
        db.insert_batch(ids, vectors, metadatas, documents)
        kinds = dict(sorted(db.list_metadata_values("kind").items()))
        print(f"Stored them in {path}: {kinds}")
        for question, where in QUESTIONS:
            show(db, model, question, where)
    print(f"\nDone in {time.perf_counter() - started:.1f} s")


def main():
    if len(sys.argv) > 1:
        run(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root)


if __name__ == "__main__":
    main()
