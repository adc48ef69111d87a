"""norvex's side of the benchmark: exhaustive search, the graph index, ingest and footprint.

Each function runs inside a child process pinned to the job's CPUs; norvex's worker pool
sizes itself from that mask. The SIMD level in force was set by the caller (compare.worker).
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from data_sets import K
from measure import batch_query, dir_bytes, rss_bytes, single_queries, timed

# (row name, Database.open keywords) of the exhaustive rows.
EXHAUSTIVE_MODES = [
    ("b=4, rerank off", dict(bits=4, rerank=False)),
    ("b=4, reconstruction rerank", dict(bits=4, rerank=True)),
    ("b=4, f16 raw rerank", dict(bits=4, rerank=True, rerank_precision="f16")),
    ("b=8, reconstruction rerank", dict(bits=8, rerank=True)),
]


def open_db(path, d, **kw):
    import norvex
    return norvex.Database.open(path, dimension=d, **kw)


def metadata_rows(n):
    return [{"source": f"doc-{i % 100}", "n": i} for i in range(n)]


def fill(db, x, metadatas=None, chunk=20000):
    for start in range(0, len(x), chunk):
        ids = [str(i) for i in range(start, min(len(x), start + chunk))]
        db.insert_batch(ids, x[start:start + chunk],
                        None if metadatas is None else metadatas[start:start + chunk])


def ids_of(hits):
    return [int(h["id"]) for h in hits]


def slot_bytes(db) -> int:
    """Bytes a search reads per database: the code records plus the raw vectors, if kept."""
    s = db.stats()
    return s["live_codes_bytes"] + s["live_vectors_bytes_estimate"]


def exhaustive(ctx, data) -> list[dict]:
    x, q, truth = data["x"], data["q"], data["truth"]
    n, d = x.shape
    rows = []
    for name, kw in EXHAUSTIVE_MODES:
        path = tempfile.mkdtemp(dir=ctx["tmp"])
        db = open_db(path, d, metric=data["metric"], **kw)
        fill(db, x)
        db.flush()
        size = slot_bytes(db) / n
        single = single_queries(lambda v: ids_of(db.search(v, K, include=["id"])), q, truth,
                                ctx["budget"])
        rows.append(dict(single, method=f"norvex search, {name}", bytes=size))
        batch = batch_query(lambda b: [ids_of(r) for r in db.query(b, n_results=K)], q, truth,
                            ctx["min_time"])
        rows.append(dict(batch, method=f"norvex query (100 rows), {name}", bytes=size))
        db.close()
        del db
        shutil.rmtree(path, ignore_errors=True)
    return rows


def ann(ctx, data, open_kw: dict) -> dict:
    x, q, truth = data["x"], data["q"], data["truth"]
    n, d = x.shape
    path = tempfile.mkdtemp(dir=ctx["tmp"])
    db = open_db(path, d, metric=data["metric"], bits=4, rerank=True, **open_kw)
    fill(db, x)
    db.close()
    del db
    db = open_db(path, None)  # as stored
    start = time.perf_counter()
    try:
        db.create_index()
    except RuntimeError as e:
        return dict(error=str(e))
    build = time.perf_counter() - start
    db.close()
    del db
    db = open_db(path, None)
    graph = sum(p.stat().st_size for p in Path(path).glob("graph*"))
    size = (slot_bytes(db) + graph) / n
    curve = []
    for ls in ctx["ef_sweep"]:
        r = single_queries(lambda v: ids_of(db.search(v, K, _use_ann=True,
                                                      ann_search_list_size=ls,
                                                      include=["id"])), q, truth, ctx["budget"])
        curve.append(dict(r, param=ls))
    # Small list sizes with the upper levels' beam as narrow as the list.
    for ls in ctx["beam_sweep"]:
        r = single_queries(lambda v: ids_of(db.search(v, K, _use_ann=True,
                                                      ann_search_list_size=ls,
                                                      ann_upper_beam=ls, include=["id"])),
                           q, truth, ctx["budget"])
        curve.append(dict(r, param=f"{ls}, ann_upper_beam={ls}", beam=True))
    # The list size create_index() fitted to the data: what searches use by default.
    fitted = db.stats()["index_search_list_size"]
    r = single_queries(lambda v: ids_of(db.search(v, K, _use_ann=True, include=["id"])), q,
                       truth, ctx["budget"])
    curve.append(dict(r, param=f"{fitted} (default)", default=True))
    db.close()
    del db
    out = dict(build_s=build, curve=curve, rss=reopened_rss(ctx, path, q), bytes=size,
               param="ann_search_list_size",
               build_params="b=4, " + ("f16 raw rerank" if open_kw else "no raw vectors"))
    shutil.rmtree(path, ignore_errors=True)
    return out


def reopened_rss(ctx, path: str, q) -> int:
    """Resident-set growth of a fresh process that opens the index and runs the queries at
    the sweep's largest list size: what a reopened index costs once it has served searches."""
    qfile = os.path.join(path, "..", os.path.basename(path) + "-queries.npy")
    np.save(qfile, q)
    probe = (
        "import sys, numpy, norvex\n"
        "def rss():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmRSS:'): return int(line.split()[1]) * 1024\n"
        "q = numpy.load(sys.argv[2]); base = rss()\n"
        "db = norvex.Database.open(sys.argv[1])\n"
        "for v in q: db.search(v, 10, _use_ann=True, ann_search_list_size=int(sys.argv[3]),"
        " include=['id'])\n"
        "print(rss() - base)\n")
    if ctx.get("force_level"):
        probe = ("import norvex._core\n"
                 f"norvex._core.Database._set_simd_level({ctx['level']!r})\n") + probe
    out = subprocess.run([sys.executable, "-c", probe, path, qfile, str(max(ctx["ef_sweep"]))],
                         check=True, capture_output=True, text=True).stdout
    os.remove(qfile)
    return int(out.split()[-1])


def level_note(ctx) -> str:
    return f", {ctx['level']} forced" if ctx.get("force_level") else ""


def ingest(ctx, data) -> list[dict]:
    x = data["x"]
    d = x.shape[1]
    rows = []
    for name, kw, meta in (("norvex insert_batch", {}, False),
                           ("norvex insert_batch + metadata", {}, True),
                           ("norvex insert_batch, rerank_precision f16", dict(rerank_precision="f16"),
                            False)):
        path = tempfile.mkdtemp(dir=ctx["tmp"])
        db = open_db(path, d, **kw)
        # Built before the clock starts: the rate is the database's, not Python's.
        metas = metadata_rows(len(x)) if meta else None
        _, secs = timed(lambda: fill(db, x, metadatas=metas, chunk=len(x)))
        rows.append(dict(method=name + level_note(ctx), per_s=len(x) / secs))
        db.close()
        del db
        shutil.rmtree(path, ignore_errors=True)

    path = tempfile.mkdtemp(dir=ctx["tmp"])
    db = open_db(path, d)
    singles = x[: ctx["singles"]]
    start = time.perf_counter()
    for i, v in enumerate(singles):
        db.insert(str(i), v)
    rows.append(dict(method="norvex insert (one vector per call)" + level_note(ctx),
                     per_s=len(singles) / (time.perf_counter() - start)))
    db.close()
    del db
    shutil.rmtree(path, ignore_errors=True)
    return rows


def footprint(ctx, data) -> dict:
    x = data["x"]
    n, d = x.shape
    out = {}
    path = tempfile.mkdtemp(dir=ctx["tmp"])
    db = open_db(path, d)
    fill(db, x)
    db.close()
    del db
    npad = 1 << (d - 1).bit_length()
    out["code_bytes"] = -(-npad * 3 // 8) + -(-npad // 8) + 9
    out["disk_per_vector"] = dir_bytes(path) / n
    out["files"] = {p.name: p.stat().st_size for p in Path(path).iterdir() if p.is_file()}
    shutil.rmtree(path, ignore_errors=True)

    # Open time and resident memory of a database of many small vectors.
    big_n, big_d = ctx["open_n"], 128
    path = tempfile.mkdtemp(dir=ctx["tmp"])
    rng = np.random.default_rng(5)
    # One flush at close instead of one per call: only the opened result matters here.
    db = open_db(path, big_d, wal_flush_threshold=10**9)
    block = rng.standard_normal((20000, big_d)).astype(np.float32)
    for start in range(0, big_n, 20000):
        count = min(20000, big_n - start)
        db.insert_batch([str(i) for i in range(start, start + count)], block[:count],
                        [{"i": i} for i in range(start, start + count)])
    db.close()
    del db
    # A fresh process, so that the resident memory is the open database's alone.
    probe = (
        "import sys, time, numpy, norvex\n"
        "def rss():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmRSS:'): return int(line.split()[1]) * 1024\n"
        "base = rss(); start = time.perf_counter()\n"
        "db = norvex.Database.open(sys.argv[1])\n"
        "print(time.perf_counter() - start, rss() - base, len(db))\n")
    opened = subprocess.run([sys.executable, "-c", probe, path], check=True, capture_output=True,
                            text=True).stdout.split()
    out["open_s"], out["open_rss"] = float(opened[0]), int(opened[1])
    out["open_n"] = int(opened[2])
    out["open_disk_per_vector"] = dir_bytes(path) / big_n
    shutil.rmtree(path, ignore_errors=True)
    return out
