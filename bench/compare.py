#!/usr/bin/env python3
"""Measure norvex against NumPy, faiss, hnswlib and usearch on the same data, in one run.

Writes <out>/benchmarks.md (the machine, one table per measurement and data set, ratios to
NumPy), <out>/benchmarks.json (every figure), <out>/recall_qps.png (queries per second
against recall@10) and <out>/bytes_recall.png (bytes per vector against recall@10).

    pip install ".[bench]" -C cmake.define.NORVEX_TEST_HOOKS=ON
    python bench/compare.py                 # full run: 2 data sets, 1 and 2 threads (over an hour
                                            # on 2 busy cores; the graph builds dominate)
    python bench/compare.py --quick --out /tmp/bench   # smoke run: small data, under a minute

Data (bench/data_sets.py): 100000 clustered unit vectors of dimension 768 (metric ip), and
100000 Gaussian vectors of dimension 384 with per-dimension scales over two decades, randomly
rotated, not normalised (metric cosine). Ground truth by exact float64 scores in NumPy.
Filtered search (bench/filtered_runs.py): 100000 x 128 clustered unit vectors (--filter-set
gaussian: unit Gaussian ones) with metadata {"g": i % 1000}, filters allowing 0.1%, 1%, 10%
and 50%, exhaustive and graph, one thread, and count() under each filter; hnswlib gets the same
allowed set as its filter callable, faiss as an IDSelectorBitmap. --sections runs a part of
the measurements (write such a run to another --out: the report holds only what ran).

Every measurement runs in a child process pinned to the first T CPUs (T = 1, then 2; the
graph indexes at the largest T); norvex's worker pool sizes itself from that mask and every
peer is told T threads. norvex rows are given at the CPU's SIMD level and at each lower level
named in --simd-levels (default: avx2 too), switched in-process through the test hook
Database._set_simd_level of a NORVEX_TEST_HOOKS build. The NumPy child runs without
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which would pin an older OpenBLAS kernel; the BLAS
kernel it then runs is recorded (threadpoolctl). Times are wall-clock; the machine's load
average is recorded before and after.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data_sets  # noqa: E402
import filtered_runs  # noqa: E402
import report  # noqa: E402
from data_sets import clustered, ground_truth  # noqa: E402,F401  (bench/settings.py uses them)

LEVELS = ["scalar", "avx2", "avx512", "avx512vbmi"]
# norvex's graph rows: (system, Database.open keywords of the indexed database).
NORVEX_ANN = {"norvex graph, f16 raw rerank": dict(rerank_precision="f16"),
              "norvex graph, no raw vectors": {}}
PEER_ANN = ["hnswlib", "faiss IndexHNSWFlat", "faiss IndexIVFFlat", "usearch HNSW f16",
            "usearch HNSW i8"]


# --- the child process ---------------------------------------------------------------------

def worker(job_path: str) -> None:
    import norvex_runs
    import peer_runs

    job = json.loads(Path(job_path).read_text())
    if job.get("force_level"):
        import norvex._core as core
        core.Database._set_simd_level(job["level"])
    with np.load(job["data"]) as f:
        data = dict(x=f["x"], q=f["q"], truth=f["truth"], metric=job["metric"])
    section = job["section"]
    if section == "numpy":
        result = peer_runs.numpy_exhaustive(job, data)
    elif section == "norvex":
        result = norvex_runs.exhaustive(job, data)
    elif section == "peers":
        result = peer_runs.peers_exhaustive(job, data)
    elif section == "ann":
        if job["system"] in NORVEX_ANN:
            result = norvex_runs.ann(job, data, NORVEX_ANN[job["system"]])
        else:
            result = peer_runs.ANN[job["system"]](job, data)
    elif section == "filtered":
        result = filtered_runs.RUNS[job["system"]](job, data)
    elif section == "ingest":
        # The peers once, beside norvex at the CPU's own level.
        result = norvex_runs.ingest(job, data) + ([] if job.get("force_level")
                                                  else peer_runs.ingest(job, data))
    else:
        result = norvex_runs.footprint(job, data)
    Path(job["result"]).write_text(json.dumps(result))


def run_pinned(job: dict, workdir: str, index: int) -> object:
    threads = job["threads"]
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    job = dict(job, tmp=workdir)
    job_path = os.path.join(workdir, f"job-{index}.json")
    job["result"] = job_path + ".out"
    Path(job_path).write_text(json.dumps(job))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
    if job["section"] == "numpy":
        for name in report.OVERRIDES:
            env.pop(name, None)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", job_path],
                   check=True, env=env, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return json.loads(Path(job["result"]).read_text())


# --- planning --------------------------------------------------------------------------------

def flag_level() -> str:
    """The SIMD level the CPU's flags allow (for builds without the test hook)."""
    _, flags = report.cpu_info()
    if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags:
        return "avx512vbmi" if "avx512vbmi" in flags else "avx512"
    return "avx2" if {"avx2", "fma", "f16c", "bmi2"} <= flags else "scalar"


def simd_levels(asked: list[str]) -> tuple[str, list[tuple[str, bool]], list[str]]:
    """(native level, [(level, forced)] to measure, notes) for the levels asked for."""
    import norvex._core as core
    setter = getattr(core.Database, "_set_simd_level", None)
    native = flag_level()
    if setter is not None:
        # The hook refuses levels above what this CPU and build run: the first it takes is
        # the native one, which leaves this (measuring-free) process as it was.
        for name in reversed(LEVELS):
            try:
                setter(name)
                native = name
                break
            except ValueError:
                continue
    chosen, notes = [(native, False)], []
    for name in asked:
        name = native if name == "native" else name
        if name not in LEVELS:
            sys.exit(f"unknown SIMD level {name!r}: use native or one of {', '.join(LEVELS)}")
        if any(name == c for c, _ in chosen):
            continue
        if LEVELS.index(name) > LEVELS.index(native):
            notes.append(f"{name} skipped: above this CPU's level ({native})")
        elif setter is None:
            notes.append(f"{name} skipped: this norvex build lacks the test hook "
                         "Database._set_simd_level (build with -DNORVEX_TEST_HOOKS=ON)")
        else:
            chosen.append((name, True))
    return native, chosen, notes


def plan(args, levels) -> list[dict]:
    jobs = []
    for ds in args.sets:
        for t in args.threads:
            jobs.append(dict(section="numpy", dataset=ds, threads=t))
            jobs += [dict(section="norvex", dataset=ds, threads=t, level=name, force_level=forced)
                     for name, forced in levels]
            jobs.append(dict(section="peers", dataset=ds, threads=t))
        for t in args.ann_threads:
            jobs += [dict(section="ann", dataset=ds, threads=t, system=s, level=name,
                          force_level=forced)
                     for s in NORVEX_ANN for name, forced in levels]
            jobs += [dict(section="ann", dataset=ds, threads=t, system=s) for s in args.ann_peers]
    # One thread: the peers' filter paths run one query at a time, as norvex's does.
    for s in filtered_runs.SYSTEMS:
        if s == "norvex":
            jobs += [dict(section="filtered", dataset="filtered", threads=1, system=s,
                          level=name, force_level=forced) for name, forced in levels]
        else:
            jobs.append(dict(section="filtered", dataset="filtered", threads=1, system=s))
    first = args.sets[0]
    jobs += [dict(section="ingest", dataset=first, threads=t, level=name, force_level=forced)
             for t in args.threads for name, forced in levels]
    jobs.append(dict(section="footprint", dataset=first, threads=1))
    return [j for j in jobs if j["section"] in args.sections]


SECTIONS = ["numpy", "norvex", "peers", "ann", "filtered", "ingest", "footprint"]


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(sys.argv[2])
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="small smoke run (checks the script)")
    p.add_argument("--out", default=str(Path(__file__).resolve().parent.parent / "docs"))
    p.add_argument("--sets", default="clustered,scaled", help="data sets: clustered, scaled")
    p.add_argument("--n", type=int, default=100000)
    p.add_argument("--d", type=int, default=768, help="dimension of the clustered set")
    p.add_argument("--scaled-d", type=int, default=384, help="dimension of the scaled set")
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--clusters", type=int, default=1000)
    p.add_argument("--seed", type=int, default=1234)
    p.add_argument("--threads", default="1,2")
    p.add_argument("--ann-threads", help="thread counts of the graph indexes (default: the "
                                         "largest of --threads)")
    p.add_argument("--simd-levels", default="native,avx2",
                   help="norvex SIMD levels to measure: native and any of "
                        f"{', '.join(LEVELS)} up to the CPU's (lower ones need a build with "
                        "-DNORVEX_TEST_HOOKS=ON; skipped with a note otherwise)")
    p.add_argument("--budget", type=float, default=10.0,
                   help="seconds a single-query loop may take before it stops (50 queries "
                        "at least; 0: all queries)")
    p.add_argument("--open-n", type=int, default=1000000)
    p.add_argument("--filter-n", type=int, default=100000,
                   help="vectors of the filtered-search data (a multiple of 1000 gives the "
                        "exact selectivities)")
    p.add_argument("--filter-d", type=int, default=128)
    p.add_argument("--filter-ef", type=int, default=64,
                   help="search list size of every graph in the filtered section")
    p.add_argument("--filter-set", default="clustered", choices=filtered_runs.KINDS,
                   help="vectors of the filtered section")
    p.add_argument("--sections", default=",".join(SECTIONS),
                   help="the measurements to run (a partial run: write it to another --out)")
    p.add_argument("--ann-peers", default=",".join(PEER_ANN),
                   help="the graph peers to build (the graph rows' peers take most of a run)")
    p.add_argument("--note", help="a line added to the report's machine section")
    p.add_argument("--render", metavar="JSON",
                   help="only rewrite the report and plots from an earlier benchmarks.json")
    args = p.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    if args.render:
        report.write(out, json.loads(Path(args.render).read_text()))
        return
    if args.quick:
        args.n, args.d, args.scaled_d, args.queries, args.clusters = 3000, 64, 48, 100, 30
        args.open_n, args.threads, args.budget = 20000, "1", 0.0
        args.filter_n, args.filter_d = 5000, 32
    cpus = len(os.sched_getaffinity(0))
    args.threads = [t for t in map(int, args.threads.split(",")) if t <= cpus] or [1]
    args.ann_threads = ([t for t in map(int, args.ann_threads.split(",")) if t <= cpus]
                        if args.ann_threads else [max(args.threads)])
    args.sets = args.sets.split(",")
    args.sections = args.sections.split(",")
    args.ann_peers = [s for s in args.ann_peers.split(",") if s]
    for name in args.sections:
        if name not in SECTIONS:
            p.error(f"unknown section {name!r}: use {', '.join(SECTIONS)}")
    for name in args.ann_peers:
        if name not in PEER_ANN:
            p.error(f"unknown graph peer {name!r}: use {', '.join(PEER_ANN)}")
    native, levels, notes = simd_levels(args.simd_levels.split(","))

    begin = time.perf_counter()
    load_before = os.getloadavg()
    results = []
    meta = dict(command="python " + " ".join(sys.argv), threads=args.threads, n=args.n,
                d=args.d, budget=args.budget, native_level=native, level_notes=notes,
                levels=[name + (" (forced in-process)" if forced else "")
                        for name, forced in levels],
                overrides={k: os.environ[k] for k in report.OVERRIDES if k in os.environ},
                note=args.note, sets={}, dims={}, blas={})
    with tempfile.TemporaryDirectory(prefix="norvex-bench-") as work:
        paths = {}
        for name in args.sets:
            ds = data_sets.make(name, args)
            paths[name] = (os.path.join(work, f"{name}.npz"), ds["metric"])
            np.savez(paths[name][0], x=ds["x"], q=ds["q"], truth=ds["truth"])
            meta["sets"][name], meta["dims"][name] = ds["text"], ds["x"].shape[1]
            del ds
        fd = filtered_runs.make(args.filter_n, args.queries, args.filter_d, args.seed + 2,
                                args.filter_set)
        paths["filtered"] = (os.path.join(work, "filtered.npz"), "ip")
        np.savez(paths["filtered"][0], x=fd["x"], q=fd["q"], truth=fd["truth"])
        meta["filtered"] = dict(text=fd["text"], ef=args.filter_ef,
                                filters=[[name, f] for name, f in filtered_runs.FILTERS])
        del fd
        ctx = dict(min_time=0.0 if args.quick else 0.5, budget=args.budget,
                   ef_sweep=[10, 32, 128] if args.quick else [10, 12, 16, 20, 24, 32, 48, 64,
                                                              96, 128, 192, 256, 384, 512, 768],
                   beam_sweep=[10, 12] if args.quick else [10, 11, 12, 14, 16, 20, 24],
                   nprobe_sweep=[1, 4, 16] if args.quick else [1, 2, 4, 8, 16, 32, 64],
                   singles=500 if args.quick else 20000, open_n=args.open_n,
                   filter_ef=args.filter_ef)
        for i, job in enumerate(plan(args, levels)):
            what = " ".join(str(job[k]) for k in ("section", "dataset", "system", "level")
                            if job.get(k))
            print(f"[{time.perf_counter() - begin:7.1f}s] {what}, {job['threads']} thread(s)",
                  flush=True)
            data, metric = paths[job["dataset"]]
            res = run_pinned(dict(ctx, **job, data=data, metric=metric), work, i)
            results.append(dict(job=job, out=res))
            if job["section"] == "numpy" and job["dataset"] == args.sets[0]:
                meta["blas"][str(job["threads"])] = res["blas"]
            (out / "benchmarks.partial.json").write_text(
                json.dumps(dict(meta=meta, results=results), indent=1))
    meta["loads"] = (tuple(round(v, 1) for v in load_before),
                     tuple(round(v, 1) for v in os.getloadavg()))
    meta["elapsed"] = time.perf_counter() - begin
    saved = dict(meta=meta, results=results)
    (out / "benchmarks.json").write_text(json.dumps(saved, indent=1))
    (out / "benchmarks.partial.json").unlink(missing_ok=True)
    report.write(out, saved)
    print(f"wrote {out / 'benchmarks.md'}, {out / 'recall_qps.png'} and "
          f"{out / 'bytes_recall.png'}")


if __name__ == "__main__":
    main()
