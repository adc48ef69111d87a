"""Rescoring from raw vectors: how many candidates recall needs, and what stays resident.

  python bench/rescore.py [--n 100000] [--d 768] [--queries 1000] [--factors 1,2,3,5,10,20]

On the clustered set (bench/data_sets.py, metric "ip") with b=4 (--bits) and
rerank_precision="f16":
1. recall@10 and single-query time of the exhaustive and the graph search when the best
   factor * 10 candidates (by code score) are rescored exactly, for each factor, and with the
   default count ("default"). Needs the extension built with NORVEX_TEST_HOOKS=ON
   (Database._set_rerank_factor).
2. The resident memory of the database reopened in a fresh process after --queries graph
   searches and as many exhaustive ones: VmRSS growth over the process before the open, and the
   resident bytes of the mappings of live_vectors.bin and live_codes.bin (/proc/self/smaps).
   With --baseline-pythonpath, the same probe with another build of norvex.
3. With --hnswlib: the same growth for hnswlib (M=16, ef_construction 200, ef 64) loaded from
   its saved index in a fresh process after the same queries.
Prints one JSON object.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from data_sets import K, clustered, ground_truth, recall  # noqa: E402

# A fresh process: opens the database, runs the queries, reports resident memory.
NORVEX_PROBE = r"""
import json, re, sys, numpy as np, norvex
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key + ':'): return int(line.split()[1]) * 1024
def mapped(name):
    rss, current = 0, False
    for line in open('/proc/self/smaps'):
        if re.fullmatch('[0-9a-f]+-[0-9a-f]+', line.split()[0]):
            current = line.rstrip().endswith(name)
        elif current and line.startswith('Rss:'):
            rss += int(line.split()[1]) * 1024
    return rss
q = np.load(sys.argv[2])
base = status('VmRSS')
db = norvex.Database.open(sys.argv[1])
opened = status('VmRSS') - base
for v in q: db.search(v, 10, _use_ann=True, include=['id'])
after_graph = status('VmRSS') - base
for v in q: db.search(v, 10, include=['id'])
print(json.dumps(dict(open=opened, after_graph=after_graph, after_both=status('VmRSS') - base,
                      vectors_mapped=mapped('live_vectors.bin'), codes_mapped=mapped('live_codes.bin'),
                      graph_mapped=mapped('graph.bin'))))
"""

HNSW_PROBE = r"""
import json, sys, numpy as np, hnswlib
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key + ':'): return int(line.split()[1]) * 1024
q = np.load(sys.argv[2])
base = status('VmRSS')
index = hnswlib.Index(space='ip', dim=q.shape[1])
index.load_index(sys.argv[1])
index.set_ef(64)
index.set_num_threads(1)
for v in q: index.knn_query(v, k=10)
print(json.dumps(dict(after=status('VmRSS') - base)))
"""


def search_ids(db, q, **kw):
    return [[int(h["id"]) for h in db.search(v, K, include=["id"], **kw)] for v in q]


def sweep(db, q, truth, factors, **kw):
    rows = []
    for factor in ["default", *factors]:
        db._set_rerank_factor(0 if factor == "default" else factor)
        start = time.perf_counter()
        found = search_ids(db, q, **kw)
        seconds = (time.perf_counter() - start) / len(q)
        rows.append(dict(factor=factor, recall=round(recall(found, truth), 4),
                         ms_per_query=round(seconds * 1e3, 3)))
    db._set_rerank_factor(0)
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--n", type=int, default=100000)
    p.add_argument("--d", type=int, default=768)
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--clusters", type=int, default=1000)
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--factors", default="1,2,3,5,10,20")
    p.add_argument("--sweep-queries", type=int, default=1000,
                   help="queries of the recall sweep (the first of --queries)")
    p.add_argument("--hnswlib", action="store_true")
    p.add_argument("--no-sweep", action="store_true")
    p.add_argument("--bits", type=int, default=4)
    p.add_argument("--no-graph", action="store_true",
                   help="exhaustive search only: no graph, and no resident memory probes")
    p.add_argument("--tmp", default=None)
    p.add_argument("--baseline-pythonpath", default=None,
                   help="also probe the resident memory with norvex from this PYTHONPATH "
                        "('' for the installed package)")
    args = p.parse_args()
    import norvex

    factors = [int(f) for f in args.factors.split(",")]
    x, q = clustered(args.n, args.queries, args.d, args.clusters, args.seed)
    out = dict(n=args.n, d=args.d, bits=args.bits, queries=args.queries)
    tmp = tempfile.mkdtemp(dir=args.tmp)
    try:
        path = str(Path(tmp) / "db")
        db = norvex.Database.open(path, dimension=args.d, metric="ip", bits=args.bits, rerank=True,
                                  rerank_precision="f16")
        for start in range(0, len(x), 20000):
            db.insert_batch([str(i) for i in range(start, min(len(x), start + 20000))],
                            x[start:start + 20000])
        if not args.no_graph:
            start = time.perf_counter()
            db.create_index()
            out["graph_build_s"] = round(time.perf_counter() - start, 1)
        if not args.no_sweep:
            sq = q[:args.sweep_queries]
            truth = ground_truth(x, sq, K)
            out["exhaustive"] = sweep(db, sq, truth, factors)
            if not args.no_graph:
                out["graph"] = sweep(db, sq, truth, factors, _use_ann=True)
        db.close()
        del db
        if args.no_graph:
            return print(json.dumps(out, indent=1))
        qpath = str(Path(tmp) / "q.npy")
        np.save(qpath, q)
        probe = subprocess.run([sys.executable, "-c", NORVEX_PROBE, path, qpath], check=True,
                               capture_output=True, text=True)
        out["norvex_rss"] = json.loads(probe.stdout)
        if args.baseline_pythonpath is not None:
            # The same probe with another build of norvex (e.g. the one before this change).
            env = dict(os.environ, PYTHONPATH=args.baseline_pythonpath)
            probe = subprocess.run([sys.executable, "-c", NORVEX_PROBE, path, qpath], check=True,
                                   capture_output=True, text=True, env=env)
            out["norvex_rss_baseline"] = json.loads(probe.stdout)
        if args.hnswlib:
            import hnswlib
            index = hnswlib.Index(space="ip", dim=args.d)
            index.init_index(max_elements=len(x), M=16, ef_construction=200, random_seed=1)
            start = time.perf_counter()
            index.add_items(x, np.arange(len(x)))
            out["hnswlib_build_s"] = round(time.perf_counter() - start, 1)
            hpath = str(Path(tmp) / "hnsw.bin")
            index.save_index(hpath)
            del index
            probe = subprocess.run([sys.executable, "-c", HNSW_PROBE, hpath, qpath], check=True,
                                   capture_output=True, text=True)
            out["hnswlib_rss"] = json.loads(probe.stdout)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
