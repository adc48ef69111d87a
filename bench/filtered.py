"""Filtered search, count and the cost of the metadata indexes, side by side in one run.

100000 x 128 vectors with metadata {"g": i % 100, "year": 1990 + i % 35, "tags": [...]},
rerank_precision="f16", one search thread. Measures, at the native SIMD level and with AVX2
forced (a -DNORVEX_TEST_HOOKS=ON build):

- exhaustive search QPS without a filter and with filters of 0.14%, 1%, 10% and 50%;
- count() with each filter, in milliseconds;
- graph search QPS and recall@10 against the exact filtered top-10 for the same filters;
- ingest rate and open time (with --baseline-path, a directory holding another build of the
  `norvex` package, the same database is also ingested and opened by that build, alternating,
  so that drift on a shared machine hits both alike).

    python bench/filtered.py --dir /tmp [--n 100000] [--baseline-path /tmp/old-pkg]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

FILTERS = [
    ("0.14%", {"g": 7, "year": 1997}),
    ("1%", {"g": 7}),
    ("3% $in", {"g": {"$in": [1, 2, 3]}}),
    ("10%", {"g": {"$lt": 10}}),
    ("50%", {"g": {"$gte": 50}}),
    ("71% year", {"year": {"$gte": 2000}}),
]


def metadata(i):
    return {"g": i % 100, "year": 1990 + i % 35, "tags": [f"t{i % 7}", f"u{i % 11}"]}


def data(n, dim):
    rng = np.random.default_rng(1)
    x = rng.standard_normal((n, dim)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


INGEST_CHILD = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[4])
from filtered import data, metadata
import norvex
path, n, dim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
x = data(n, dim)
metas = [metadata(i) for i in range(n)]
ids = [f"id-{i}" for i in range(n)]
db = norvex.Database.open(path, dimension=dim, rerank_precision="f16")
t = time.perf_counter()
for s in range(0, n, 10000):
    db.insert_batch(ids[s:s + 10000], x[s:s + 10000], metas[s:s + 10000])
db.flush()
ingest = n / (time.perf_counter() - t)
db.close()
print(json.dumps({"ingest": ingest}))
"""

# Opening in a fresh process: a handle closed in this one may stay cached.
OPEN_CHILD = r"""
import json, sys, time
import norvex
t = time.perf_counter()
db = norvex.Database.open(sys.argv[1])
print(json.dumps({"open": time.perf_counter() - t, "count": len(db)}))
"""


def child(pkg, code, *argv):
    env = dict(os.environ)
    if pkg:
        env["PYTHONPATH"] = pkg + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run(
        [sys.executable, "-c", code, *map(str, argv)],
        env=env, check=True, capture_output=True, text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def qps(fn, queries, seconds=1.0):
    fn(queries[0])
    done, t0 = 0, time.perf_counter()
    while True:
        fn(queries[done % len(queries)])
        done += 1
        if time.perf_counter() - t0 > seconds and done >= 5:
            return done / (time.perf_counter() - t0)


def exact_top(x, q, mask, k=10):
    scores = x @ q
    scores[~mask] = -np.inf
    top = np.argpartition(-scores, k)[:k]
    return {f"id-{i}" for i in top if mask[i]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--baseline-path")
    ap.add_argument("--seconds", type=float, default=1.0)
    args = ap.parse_args()

    import norvex

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        # Ingest and open, alternating builds when a baseline is given.
        builds = [("this", None)] + ([("baseline", args.baseline_path)] if args.baseline_path else [])
        here = os.path.dirname(os.path.abspath(__file__))
        for rnd in range(2):
            for name, pkg in builds:
                r = child(pkg, INGEST_CHILD, f"{tmp}/{name}{rnd}", args.n, args.dim, here)
                print(f"{name:8s} ingest {r['ingest']:9.0f} vec/s")
        opens = {name: [] for name, _ in builds}
        for _ in range(3):
            for name, pkg in builds:
                opens[name].append(child(pkg, OPEN_CHILD, f"{tmp}/this0")["open"])
        for name, times in opens.items():
            print(f"{name:8s} open {1000 * min(times):7.1f} ms (best of 3, same database)")

        path = f"{tmp}/this0"
        x = data(args.n, args.dim)
        g = np.arange(args.n) % 100
        year = 1990 + np.arange(args.n) % 35
        masks = {
            "0.14%": (g == 7) & (year == 1997),
            "1%": g == 7,
            "3% $in": np.isin(g, [1, 2, 3]),
            "10%": g < 10,
            "50%": g >= 50,
            "71% year": year >= 2000,
        }
        db = norvex.Database.open(path, dimension=args.dim, rerank_precision="f16")
        st = db.stats()
        if "metadata_index_bytes" in st:
            print(f"index: {st['metadata_index_bytes'] / args.n:.1f} bytes per record, "
                  f"{st['metadata_indexed_fields']} fields")
        rng = np.random.default_rng(9)
        queries = rng.standard_normal((64, args.dim)).astype(np.float32)
        queries /= np.linalg.norm(queries, axis=1, keepdims=True)

        levels = ["native"]
        if hasattr(norvex.Database, "_set_simd_level"):
            levels.append("avx2")
        for level in levels:
            if level != "native":
                norvex.Database._set_simd_level(level)
            print(f"--- SIMD {level}")
            base = qps(lambda q: db.search(q, 10), queries, args.seconds)
            print(f"exhaustive none      {base:8.1f} QPS")
            for name, f in FILTERS:
                r = qps(lambda q: db.search(q, 10, filter=f), queries, args.seconds)
                t = time.perf_counter()
                for _ in range(50):
                    db.count(filter=f)
                ms = (time.perf_counter() - t) / 50 * 1000
                print(f"exhaustive {name:9s} {r:8.1f} QPS  ({r / base:5.2f}x)   count {ms:7.3f} ms")

        if not db.stats()["has_index"]:
            t = time.perf_counter()
            db.create_index()
            print(f"graph built in {time.perf_counter() - t:.1f} s")
        for level in levels:
            if level != "native":
                norvex.Database._set_simd_level(level)
            print(f"--- graph, SIMD {level}")
            base = qps(lambda q: db.search(q, 10, _use_ann=True), queries, args.seconds)
            print(f"graph none           {base:8.1f} QPS")
            for name, f in FILTERS:
                r = qps(lambda q: db.search(q, 10, filter=f, _use_ann=True), queries, args.seconds)
                recall = np.mean([
                    len({h["id"] for h in db.search(q, 10, filter=f, _use_ann=True)}
                        & exact_top(x, q, masks[name])) / min(10, masks[name].sum())
                    for q in queries[:32]
                ])
                print(f"graph {name:14s} {r:8.1f} QPS  ({r / base:5.2f}x)   recall@10 {recall:.3f}")
        db.close()


if __name__ == "__main__":
    main()
