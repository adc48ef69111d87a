"""What a rescored candidate costs: graph searches rescoring k or all L of the walk's results.

  PYTHONPATH=<package with test hooks> python bench/rescore_cost.py [--n 20000] [--d 768]
      [--baseline-pythonpath '']

Builds a graph index over clustered vectors (b=4, rerank_precision="f16"), then in fresh
processes times single graph searches (k = 10, L = 128) rescoring 10 candidates (factor 1) and
all 128 (the default): the difference over 118 is the cost of one candidate read with pread,
decoded and scored. With --baseline-pythonpath it also times the default with that build of
norvex (e.g. one reading raw vectors through the mapping). Rounds alternate, each the median
of its queries' times. Prints one JSON object.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from data_sets import clustered  # noqa: E402

PROBE = r"""
import json, sys, time, numpy as np, norvex
q = np.load(sys.argv[2])
db = norvex.Database.open(sys.argv[1])
factor = int(sys.argv[3])
if factor >= 0: db._set_rerank_factor(factor)
for v in q[:50]: db.search(v, 10, _use_ann=True, ann_search_list_size=128, include=['id'])
times = []
for v in q:
    start = time.perf_counter()
    db.search(v, 10, _use_ann=True, ann_search_list_size=128, include=['id'])
    times.append(time.perf_counter() - start)
print(json.dumps(float(np.median(times)) * 1e6))
"""


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--n", type=int, default=20000)
    p.add_argument("--d", type=int, default=768)
    p.add_argument("--queries", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--baseline-pythonpath", default=None)
    p.add_argument("--tmp", default=None)
    args = p.parse_args()
    import norvex

    x, q = clustered(args.n, args.queries, args.d, 100, 1234)
    tmp = tempfile.mkdtemp(dir=args.tmp)
    try:
        path = str(Path(tmp) / "db")
        db = norvex.Database.open(path, dimension=args.d, metric="ip", bits=4,
                                  rerank_precision="f16")
        db.insert_batch([str(i) for i in range(len(x))], x)
        db.create_index()
        db.close()
        del db
        qpath = str(Path(tmp) / "q.npy")
        np.save(qpath, q)

        def run(factor, env=None):
            out = subprocess.run([sys.executable, "-c", PROBE, path, qpath, str(factor)],
                                 check=True, capture_output=True, text=True, env=env)
            return json.loads(out.stdout)

        rows = {"factor 1 (10 rescored) us": [], "default (128 rescored) us": []}
        if args.baseline_pythonpath is not None:
            rows["baseline default (128 rescored) us"] = []
        for _ in range(args.rounds):
            rows["factor 1 (10 rescored) us"].append(round(run(1), 1))
            rows["default (128 rescored) us"].append(round(run(0), 1))
            if args.baseline_pythonpath is not None:
                env = dict(os.environ, PYTHONPATH=args.baseline_pythonpath)
                rows["baseline default (128 rescored) us"].append(round(run(-1, env), 1))
        few = np.median(rows["factor 1 (10 rescored) us"])
        many = np.median(rows["default (128 rescored) us"])
        rows["us per rescored candidate"] = round(float(many - few) / 118, 3)
        print(json.dumps(dict(n=args.n, d=args.d, **rows), indent=1))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
