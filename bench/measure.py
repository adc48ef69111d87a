"""Timing and size helpers shared by the benchmark's measurements (run in pinned children)."""
from __future__ import annotations

import time
from pathlib import Path

from data_sets import recall

# Fewest queries a time-limited search loop runs, so that recall keeps some meaning.
MIN_QUERIES = 50


def rss_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def dir_bytes(path: str) -> int:
    return sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file())


def timed(fn, repeat_until: float = 0.0):
    """(result, seconds) of fn(); re-runs it while the total is below repeat_until seconds."""
    start = time.perf_counter()
    result = fn()
    runs = 1
    while time.perf_counter() - start < repeat_until:
        fn()
        runs += 1
    return result, (time.perf_counter() - start) / runs


def single_queries(one, q, truth, budget: float) -> dict:
    """Runs one(vector) -> ids for the queries in order, one at a time, after a warm-up call.

    Stops early once `budget` seconds have passed (0: no limit) and at least MIN_QUERIES ran;
    queries/s and recall are over the queries that ran.
    """
    one(q[0])
    found = []
    start = time.perf_counter()
    for v in q:
        found.append(one(v))
        if budget and len(found) >= MIN_QUERIES and time.perf_counter() - start > budget:
            break
    secs = time.perf_counter() - start
    return dict(qps=len(found) / secs, recall=recall(found, truth), queries=len(found))


def batch_query(run, q, truth, min_time: float, rows: int = 100) -> dict:
    """Times run(matrix) -> list of id lists on the first `rows` queries as one call."""
    batch = q[:rows]
    found, secs = timed(lambda: run(batch), min_time)
    return dict(qps=len(batch) / secs, recall=recall(found, truth), queries=len(batch),
                batch=True)
