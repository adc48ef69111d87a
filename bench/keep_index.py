"""An index kept across writes (create_index(keep_on_write=True)) against a fresh build.

Builds a kept index over n clustered unit vectors, inserts `--grow` (default 10%) more, and
measures recall@10 at each list size three ways: the kept index before it is extended (the new
vectors found by the exhaustive merge beside the walk), after the extending create_index, and
a fresh build over all the vectors. Times the full build of the first n, the extending call,
and the fresh build. With --delete, that share of the first n is deleted before the extension
(retired nodes the walk passes through).

    python bench/keep_index.py --n 30000 --d 128
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from data_sets import K, clustered, ground_truth, recall  # noqa: E402

import norvex  # noqa: E402


def answers(db, q, list_size):
    return [[int(h["id"]) for h in db.search(v, K, _use_ann=True, ann_search_list_size=list_size)]
            for v in q]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=30000)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--grow", type=float, default=0.10, help="share of n inserted after the build")
    ap.add_argument("--delete", type=float, default=0.0, help="share of n deleted before extending")
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--lists", default="16,32,64,128")
    ap.add_argument("--precision", default="f16", help="rerank_precision of the databases")
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    lists = [int(x) for x in args.lists.split(",")]
    extra = int(args.n * args.grow)
    x, q = clustered(args.n + extra, args.queries, args.d, args.clusters, args.seed)
    gone = set(range(0, args.n, int(round(1 / args.delete)))) if args.delete > 0 else set()
    live = np.array([i for i in range(args.n + extra) if i not in gone])
    truth = live[ground_truth(x[live], q, K)]
    ids = [str(i) for i in range(args.n + extra)]
    opts = dict(dimension=args.d, metric="ip", rerank_precision=args.precision)

    with tempfile.TemporaryDirectory(dir=args.dir) as root:
        kept = norvex.Database.open(os.path.join(root, "kept"), **opts)
        kept.insert_batch(ids[:args.n], x[:args.n])
        start = time.perf_counter()
        kept.create_index(keep_on_write=True)
        t_build = time.perf_counter() - start
        kept.insert_batch(ids[args.n:], x[args.n:])
        if gone:
            kept.delete_batch([ids[i] for i in sorted(gone)])
        kept.flush()
        stats = kept.stats()
        print(f"n={args.n} d={args.d} +{extra} inserted, {len(gone)} deleted; "
              f"{args.queries} queries, recall@{K}, rerank_precision={args.precision}")
        print(f"kept index before extending: unindexed_vectors={stats['unindexed_vectors']} "
              f"retired_nodes={stats['retired_nodes']}")
        before = {L: recall(answers(kept, q, L), truth) for L in lists}
        start = time.perf_counter()
        kept.create_index(keep_on_write=True)
        t_extend = time.perf_counter() - start
        stats = kept.stats()
        assert stats["unindexed_vectors"] == 0, stats
        extended = {L: recall(answers(kept, q, L), truth) for L in lists}

        fresh = norvex.Database.open(os.path.join(root, "fresh"), **opts)
        fresh.insert_batch([ids[i] for i in live], x[live])
        start = time.perf_counter()
        fresh.create_index()
        t_fresh = time.perf_counter() - start
        rebuilt = {L: recall(answers(fresh, q, L), truth) for L in lists}

    print(f"{'list size':>10} {'kept, merged':>13} {'extended':>9} {'fresh build':>12} "
          f"{'extended - fresh':>17}")
    for L in lists:
        print(f"{L:>10} {before[L]:>13.4f} {extended[L]:>9.4f} {rebuilt[L]:>12.4f} "
              f"{extended[L] - rebuilt[L]:>+17.4f}")
    print(f"build of the first {args.n}: {t_build:.2f} s; extending create_index: "
          f"{t_extend:.2f} s ({t_extend / t_build:.1%} of it); fresh build of all "
          f"{len(live)}: {t_fresh:.2f} s (extending = {t_extend / t_fresh:.1%} of it)")


if __name__ == "__main__":
    main()
