#!/usr/bin/env python3
"""Single-query exhaustive search per bit width against NumPy float32 brute force, one run.

For each bit width, builds a database of compare.py's clustered unit vectors (metric ip,
reconstruction rerank), then times one query at a time at each SIMD level (forced through the
test hook Database._set_simd_level, so build with -DNORVEX_TEST_HOOKS=ON) and prints queries
per second, the ratio to NumPy's single-query rate measured in the same run, and recall@10.

    taskset -c 1 env OPENBLAS_NUM_THREADS=1 python bench/widths.py --bits 8,2,3,4,5
    python bench/widths.py --n 2000 --d 64 --bits 4,8 --budget 1    # smoke run

--keep DIR keeps each database at DIR-b<bits>-<n>-<d> and reuses it on the next run.
"""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

# OpenBLAS reads these at import, and they slow a current NumPy: run without them, as
# compare.py's NumPy child does.
if {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"} & set(os.environ):
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        os.environ.pop(name, None)
    os.execv(sys.executable, [sys.executable, *sys.argv])

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from data_sets import clustered, ground_truth  # noqa: E402
from measure import single_queries  # noqa: E402

K = 10


def set_level(norvex, level: str) -> None:
    """Forces `level`; native: the highest the CPU has."""
    for name in (["avx512vbmi", "avx512", "avx2", "scalar"] if level == "native" else [level]):
        try:
            norvex.Database._set_simd_level(name)
            return
        except ValueError:
            continue
    raise ValueError(f"no SIMD level {level}")


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=100000)
    p.add_argument("--d", type=int, default=768)
    p.add_argument("--queries", type=int, default=200)
    p.add_argument("--clusters", type=int, default=1000)
    p.add_argument("--bits", default="8")
    p.add_argument("--levels", default="avx2,native", help="SIMD levels; native: the CPU's")
    p.add_argument("--budget", type=float, default=10.0, help="seconds per row (at least 50 "
                   "queries)")
    p.add_argument("--keep", default="")
    a = p.parse_args()
    import norvex

    x, q = clustered(a.n, a.queries, a.d, a.clusters, 1234)
    truth = ground_truth(x, q, K)

    def numpy_one(v):
        s = x @ v
        top = np.argpartition(-s, K)[:K]
        return top[np.argsort(-s[top])].tolist()

    base = single_queries(numpy_one, q, truth, a.budget)
    print(f"NumPy float32 brute force: {base['qps']:.1f} q/s, recall {base['recall']:.3f}",
          flush=True)
    for bits in (int(b) for b in a.bits.split(",")):
        path = f"{a.keep}-b{bits}-{a.n}-{a.d}" if a.keep else tempfile.mkdtemp()
        fresh = not os.path.exists(path) or not a.keep
        db = norvex.Database.open(path, dimension=a.d, metric="ip", bits=bits, rerank=True)
        if fresh:
            for s in range(0, a.n, 20000):
                db.insert_batch([str(i) for i in range(s, min(a.n, s + 20000))], x[s:s + 20000])
            db.flush()
        for level in a.levels.split(","):
            set_level(norvex, level)
            r = single_queries(lambda v: [int(h["id"]) for h in db.search(v, K, include=["id"])],
                               q, truth, a.budget)
            print(f"b={bits} {level}: {r['qps']:.1f} q/s ({r['qps'] / base['qps']:.2f}x NumPy), "
                  f"recall {r['recall']:.3f}, {r['queries']} queries", flush=True)
        db.close()
        if not a.keep:
            shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
