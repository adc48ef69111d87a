"""The graph search's upper-level beam: nodes scored per level, recall@10 and queries per second
at several list sizes for several beams, on one index per data set (bench/data_sets.py).

    python bench/upper_beam.py [--n 20000] [--d 384] [--beams 32,8,4,2,1] [--level avx2]

Needs a -DNORVEX_TEST_HOOKS=ON build (Database._set_graph_upper_beam, _graph_walk_counts).
Runs on one CPU; queries one at a time; QPS is the best of --rounds rounds.
"""
from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time
from types import SimpleNamespace

import data_sets as ds


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sets", default="clustered,scaled")
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--d", type=int, default=384)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--beams", default="32,8,4,2,1")
    ap.add_argument("--lists", default="10,20,40,80,120,200")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--level", default="avx2", help="SIMD level, or native")
    a = ap.parse_args()
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import norvex
    if a.level != "native":
        norvex.Database._set_simd_level(a.level)
    lists = [int(v) for v in a.lists.split(",")]
    beams = [int(v) for v in a.beams.split(",")]
    for name in a.sets.split(","):
        args = SimpleNamespace(n=a.n, queries=a.queries, d=a.d, scaled_d=a.d,
                               clusters=max(10, a.n // 1000), seed=1)
        data = ds.make(name, args)
        x, q, truth = data["x"], data["q"], data["truth"]
        path = tempfile.mkdtemp()
        db = norvex.Database.open(path, dimension=a.d, metric=data["metric"], bits=4, rerank=True,
                                  rerank_precision="f16")
        for s in range(0, len(x), 20000):
            db.insert_batch([str(i) for i in range(s, min(len(x), s + 20000))], x[s:s + 20000])
        start = time.perf_counter()
        db.create_index()
        print(f"{name}: {data['text']}; build {time.perf_counter() - start:.1f} s")
        for beam in beams:
            norvex.Database._set_graph_upper_beam(beam)
            for ls in lists:
                best = 0.0
                for r in range(a.rounds):
                    norvex.Database._graph_walk_counts(True)
                    t = time.perf_counter()
                    found = [[int(h["id"]) for h in db.search(v, ds.K, _use_ann=True,
                                                               ann_search_list_size=ls,
                                                               include=["id"])] for v in q]
                    best = max(best, len(q) / (time.perf_counter() - t))
                    counts = norvex.Database._graph_walk_counts(False)
                per = [c / counts[0] for c in counts[1:]]
                upper = sum(per[1:])
                print(f"  beam {beam:>2} L={ls:<4} recall@10 {ds.recall(found, truth):.4f} "
                      f"QPS {best:7.0f}  scored/query: level 0 {per[0]:6.1f}, upper {upper:6.1f} "
                      f"({' '.join(f'{p:.1f}' for p in per[1:])})", flush=True)
        norvex.Database._set_graph_upper_beam(32)
        db.close()
        shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
