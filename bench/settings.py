#!/usr/bin/env python3
"""What each storage setting costs and buys: recall@10, bytes per vector, queries per second.

For every bit width and every rerank setting (off, reconstruction, float16 and float32 raw
vectors), and for fast_mode at 4 bits, builds a database of clustered unit vectors, searches it
exhaustively on one thread and prints a markdown table (also written to --out when given).
Speeds are counted in CPU time: the process runs on one CPU (and norvex's worker pool with it),
so its CPU time is the time the work takes on an idle core, whatever else the machine runs.

    python bench/settings.py              # 50000 x 768, 300 queries: about a minute
    python bench/settings.py --quick      # 2000 x 64: seconds (a smoke run of the script)

Data: bench/compare.py's clustered unit vectors (fixed seed) and queries from the same
clusters; ground truth by exact float64 inner products in NumPy; metric "ip". The process pins
itself to one CPU before norvex starts its worker pool, so every figure is single-threaded.
Queries per second depend on the machine and its SIMD level (printed with the table); recall
and bytes do not.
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
from data_sets import clustered, ground_truth  # noqa: E402  (compare.py's data)

K = 10

# (label, Database.open keywords) for each rerank setting, in table order.
RERANK_SETTINGS = [
    ("off (`rerank=False`)", dict(rerank=False)),
    ("None (default)", dict(rerank=True)),
    ('"f16"', dict(rerank=True, rerank_precision="f16")),
    ('"f32"', dict(rerank=True, rerank_precision="f32")),
]


def dir_bytes(path: str) -> int:
    return sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file())


def recall_at_k(found: list[list[int]], truth: np.ndarray) -> float:
    hits = sum(len(set(f[:K]) & set(t[:K].tolist())) for f, t in zip(found, truth))
    return hits / (K * len(truth))


def measure(root: str, x: np.ndarray, q: np.ndarray, truth: np.ndarray, bits: int,
            options: dict) -> dict:
    import norvex

    path = tempfile.mkdtemp(dir=root)
    ids = [str(i) for i in range(len(x))]
    db = norvex.Database.open(path, dimension=x.shape[1], bits=bits, **options)
    start = time.process_time()
    db.insert_batch(ids, x)
    db.flush()
    ingest = len(x) / (time.process_time() - start)
    db.close()
    stats = db.stats()
    slot_bytes = (stats["live_codes_bytes"] + stats["live_vectors_bytes_estimate"]) / len(x)
    disk = dir_bytes(path) / len(x)

    db.search(q[0], K)  # touch the mappings once
    start = time.process_time()
    found = [[int(h["id"]) for h in db.search(v, K, include=["id"])] for v in q]
    qps = len(q) / (time.process_time() - start)
    del db
    shutil.rmtree(path, ignore_errors=True)
    return dict(recall=recall_at_k(found, truth), slot_bytes=slot_bytes, disk=disk, qps=qps,
                ingest=ingest)


def simd_level() -> str:
    flags = set()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags:
        return "AVX-512 with VBMI" if "avx512vbmi" in flags else "AVX-512"
    return "AVX2" if {"avx2", "fma", "f16c"} <= flags else "below AVX2"


def cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="small data: checks the script runs")
    p.add_argument("--n", type=int, default=50000)
    p.add_argument("--d", type=int, default=768)
    p.add_argument("--queries", type=int, default=300)
    p.add_argument("--clusters", type=int, default=500)
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--bits", default="2,3,4,8")
    p.add_argument("--out", help="also write the table (markdown) to this file")
    args = p.parse_args()
    if args.quick:
        args.n, args.d, args.queries, args.clusters = 2000, 64, 50, 40
    bits_list = [int(b) for b in args.bits.split(",")]

    # One CPU before norvex starts its worker pool (it sizes itself from this mask).
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    began = time.perf_counter()
    load_before = os.getloadavg()
    x, q = clustered(args.n, args.queries, args.d, args.clusters, args.seed)
    truth = ground_truth(x, q, K)

    rows = []
    with tempfile.TemporaryDirectory(prefix="norvex-settings-") as root:
        for bits in bits_list:
            for label, options in RERANK_SETTINGS:
                r = measure(root, x, q, truth, bits, options)
                rows.append((str(bits), label, "", r))
                print(f"[{time.perf_counter() - began:6.1f}s] bits={bits} {label}: "
                      f"recall {r['recall']:.3f}, {r['qps']:.0f} q/s", file=sys.stderr)
        fast_bits = 4 if 4 in bits_list else bits_list[0]
        for label, options in RERANK_SETTINGS[1:3]:
            r = measure(root, x, q, truth, fast_bits, dict(options, fast_mode=True))
            rows.append((str(fast_bits), label, "`fast_mode=True`", r))

    md = [f"{args.n} clustered unit vectors of dimension {args.d} ({args.clusters} clusters, "
          f"seed {args.seed}), {args.queries} queries, metric \"ip\", exhaustive search, "
          f"1 thread; {cpu_model()} ({simd_level()}); load average before "
          f"{load_before[0]:.1f}, after {os.getloadavg()[0]:.1f}.", "",
          "| bits | rerank_precision | other | recall@10 | bytes/vector searched | "
          "bytes/vector on disk | queries/s | inserts/s |",
          "|---:|---|---|---:|---:|---:|---:|---:|"]
    for bits, label, other, r in rows:
        md.append(f"| {bits} | {label} | {other} | {r['recall']:.3f} | {r['slot_bytes']:.0f} | "
                  f"{r['disk']:.0f} | {r['qps']:.0f} | {r['ingest']:.0f} |")
    md += ["", "bytes/vector searched: the code record plus the raw vector, if kept (the slot "
           "files a search reads); on disk: every file of the directory after close(), ids "
           "of up to 5 digits, no metadata. queries/s and inserts/s: per second of CPU time "
           "on one core (inserts/s includes the flush).", "",
           "Command: `python " + " ".join(["bench/settings.py"] + sys.argv[1:]) + "` "
           f"({(time.perf_counter() - began) / 60:.1f} min)"]
    text = "\n".join(md) + "\n"
    print(text)
    if args.out:
        Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
