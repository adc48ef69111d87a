#!/usr/bin/env python3
"""Ingest and search speed of a sharded collection against one database.

For one plain norvex database and for sharded collections of 1, 2 and 4 shards, on threads in
this process and on a Dask LocalCluster of two single-threaded worker processes bound to
127.0.0.1, measures in one run, in interleaved rounds (each figure the best round): ingest
(insert_batch in batches of 10000, then flush), single searches one after another (latency
bound: each fans out to every shard), and one query() call with every query row
(throughput), each in wall-clock rate and in CPU time (this process plus the Dask workers).
Prints a markdown table with every figure also as a ratio to the 1-shard collection on
threads, plus the merge's own cost and whether the sharded answers equal the plain
database's.

    python bench/shards.py                # 50000 x 768, 200 queries: 5 to 15 minutes
    python bench/shards.py --quick        # 4000 x 64: seconds (a smoke run of the script)
    python bench/shards.py --no-dask      # threads only

Data: bench/compare.py's clustered unit vectors (fixed seed), metric "ip", the default
settings (4 bits, no raw vectors). Wall-clock rates depend on the machine and on what else
runs on it: compare the ratios of one run, not absolute figures across runs. CPU times hold
up better on a busy machine; they say what the work costs, not how parallel it ran.
"""
from __future__ import annotations

import argparse
import os
import platform
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from data_sets import clustered  # noqa: E402  (compare.py's data)

K = 10
BATCH = 10000


def cpu_seconds(client) -> float:
    """CPU seconds used so far by this process and, with a client, by the Dask workers."""
    total = time.process_time()
    if client is not None:
        total += sum(client.run(time.process_time).values())
    return total


def timed(client, n: int, work) -> tuple[float, float, object]:
    """(operations per wall second, CPU milliseconds per operation, work's result)."""
    cpu, start = cpu_seconds(client), time.perf_counter()
    out = work()
    wall = time.perf_counter() - start
    return n / wall, (cpu_seconds(client) - cpu) / n * 1e3, out


def ingest(db, x: np.ndarray) -> None:
    ids = [str(i) for i in range(len(x))]
    for s in range(0, len(x), BATCH):
        db.insert_batch(ids[s:s + BATCH], x[s:s + BATCH])
    db.flush()


def searches(db, q: np.ndarray) -> list[list[str]]:
    return [[h["id"] for h in db.search(row, K)] for row in q]


def merge_cost(db, q: np.ndarray) -> float:
    """Microseconds per query that merging the shards' hits takes."""
    from norvex.distributed import _merge

    lists = [db._all("search", row, K) for row in q]
    start = time.perf_counter()
    for per_shard in lists:
        _merge(per_shard, K)
    return (time.perf_counter() - start) / len(q) * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=50000)
    parser.add_argument("--d", type=int, default=768)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--quick", action="store_true", help="4000 x 64, 50 queries")
    parser.add_argument("--no-dask", action="store_true", help="threads only")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds over every configuration; each keeps its best")
    parser.add_argument("--out", help="also write the table to this file")
    args = parser.parse_args()
    if args.quick:
        args.n, args.d, args.queries, args.rounds = 4000, 64, 50, 1

    import norvex
    from norvex.distributed import ShardedDatabase

    x, q = clustered(args.n, args.queries, args.d, clusters=500, seed=1234)
    root = tempfile.mkdtemp(prefix="norvex-shards-")
    load_before = os.getloadavg()
    started = time.perf_counter()
    client = cluster = None
    configs: list[tuple[str, object, object]] = [("one Database", "-", None)]
    configs += [("threads", s, None) for s in (1, 2, 4)]
    try:
        if not args.no_dask:
            from dask.distributed import Client, LocalCluster

            cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None)
            client = Client(cluster)
            configs += [("Dask, 2 workers", s, client) for s in (1, 2, 4)]
        # Rounds interleave the configurations and each keeps its best round, so that a burst
        # of load from other processes on the machine hits them alike and is mostly left out.
        best: dict[tuple, list] = {}
        truth: list[list[str]] = []
        for r in range(args.rounds):
            for label, shards, c in configs:
                path = os.path.join(root, f"{r}-{label[:4]}-{shards}")
                if shards == "-":
                    db = norvex.Database.open(path, dimension=args.d)
                else:
                    db = ShardedDatabase.open(path, shards=shards, client=c, dimension=args.d)
                ins, ins_cpu, _ = timed(c, len(x), lambda: ingest(db, x))
                qps, qps_cpu, found = timed(c, len(q), lambda: searches(db, q))
                if shards == "-":
                    truth = found
                same = sum(f == t for f, t in zip(found, truth)) / len(q)
                merge = merge_cost(db, q) if shards not in ("-", 1) else None
                rows_s, rows_cpu, _ = timed(c, len(q), lambda: db.query(q, K))
                db.close()
                shutil.rmtree(path, ignore_errors=True)
                got = [ins, ins_cpu * 1000, qps, qps_cpu, rows_s, rows_cpu, same, merge]
                row = best.setdefault((label, shards), got)
                for i, better in enumerate([max, min, max, min, max, min, min]):
                    row[i] = better(row[i], got[i])
                if merge is not None:
                    row[7] = merge if row[7] is None else min(row[7], merge)
        rows = [(label, shards, *best[(label, shards)]) for label, shards, _ in configs]
    finally:
        if client is not None:
            client.close()
            cluster.close()
        shutil.rmtree(root, ignore_errors=True)

    base = next(r for r in rows if r[0] == "threads" and r[1] == 1)
    lines = [
        f"{args.n} clustered unit vectors of dimension {args.d}, {args.queries} queries, "
        f"k = {K}, metric \"ip\", 4 bits, no raw vectors; best of {args.rounds} rounds. "
        "Each figure is followed by its ratio to the 1-shard collection on threads. CPU: "
        "CPU time of this process plus the Dask workers, per 1000 inserts, per search, per "
        "query() row.",
        "",
        "| where | shards | inserts/s | | CPU ms /1000 inserts | | searches/s | | CPU ms "
        "/search | | query() rows/s | | CPU ms /row | | same top 10 as one Database "
        "| merge µs /search |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, shards, *f in rows:
        cells = []
        for i in range(6):
            ratio = f"{f[i] / base[2 + i]:.2f}" if base[2 + i] else ""
            cells += [f"{f[i]:.0f}" if f[i] >= 100 else f"{f[i]:.1f}", ratio]
        lines.append(f"| {label} | {shards} | " + " | ".join(cells) +
                     f" | {f[6]:.3f} | {'' if f[7] is None else f'{f[7]:.0f}'} |")
    lines += [
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} logical CPUs, "
        f"Python {platform.python_version()}, norvex {norvex.__version__}; load average "
        f"(1, 5, 15 min) before: {tuple(round(v, 1) for v in load_before)}, after: "
        f"{tuple(round(v, 1) for v in os.getloadavg())}; run time "
        f"{(time.perf_counter() - started) / 60:.1f} min.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        Path(args.out).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
