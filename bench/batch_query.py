#!/usr/bin/env python3
"""norvex query() with 100 rows against NumPy float32 GEMM batches of 100, side by side.

    python bench/batch_query.py [--rounds 5] [--bits 4] [--levels native,avx2]

One database (clustered unit vectors, metric ip, rerank with f16 raw vectors by default) is
built once; every round then runs, each in its own child process pinned to the same CPU with
one thread: NumPy (OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed, so OpenBLAS picks this
CPU's kernel; OPENBLAS_NUM_THREADS=1 and threadpoolctl), NumPy with OpenBLAS's AVX2 kernel
(OPENBLAS_CORETYPE=Haswell, for an AVX2-only comparison) and norvex at each SIMD level asked
for (forced through Database._set_simd_level, which needs a -DNORVEX_TEST_HOOKS=ON build).
Each child times a batch of 100 rows `--repeat` times (after a warm-up) and reports the
best and the median of wall time and the best CPU time of the process (on a shared machine the
time spent descheduled is not the search's); the rounds interleave the systems, so load on the
machine falls on all of them alike. Ratios are norvex QPS over NumPy QPS per round (best of
each child), by wall time and by CPU time.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from data_sets import K, clustered, ground_truth, recall  # noqa: E402

OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def child(job: dict) -> dict:
    with np.load(job["data"]) as f:
        x, q, truth = f["x"], f["q"], f["truth"]
    rows = job["rows"]
    batch = q[:rows]
    times, cpu = [], []
    if job["system"] == "numpy":
        from threadpoolctl import threadpool_info, threadpool_limits
        with threadpool_limits(1):
            kernel = [i.get("architecture") for i in threadpool_info()
                      if i.get("user_api") == "blas"]

            def run(b):
                s = b @ x.T
                top = np.argpartition(-s, K, axis=1)[:, :K]
                order = np.argsort(-np.take_along_axis(s, top, 1), 1)
                return np.take_along_axis(top, order, 1).tolist()

            found = run(batch)
            for _ in range(job["repeat"]):
                t, c = time.perf_counter(), time.process_time()
                run(batch)
                times.append(time.perf_counter() - t)
                cpu.append(time.process_time() - c)
        extra = dict(kernel=kernel)
    else:
        import norvex
        import norvex._core as core
        if job["level"] != "native":
            core.Database._set_simd_level(job["level"])
        db = norvex.Database.open(job["db"])

        def run(b):
            return [[int(h["id"]) for h in r] for r in db.query(b, n_results=K)]

        found = run(batch)
        for _ in range(job["repeat"]):
            t, c = time.perf_counter(), time.process_time()
            run(batch)
            times.append(time.perf_counter() - t)
            cpu.append(time.process_time() - c)
        single = None
        if job["single"]:
            t = time.perf_counter()
            for v in q[:job["single"]]:
                db.search(v, K, include=["id"])
            single = job["single"] / (time.perf_counter() - t)
        db.close()
        extra = dict(single_qps=single)
    return dict(extra, best=min(times), median=statistics.median(times), cpu_best=min(cpu),
                recall=recall(found, truth[:rows]), rows=rows)


def run_child(job: dict, work: str, cpu: int) -> dict:
    path = os.path.join(work, "job.json")
    Path(path).write_text(json.dumps(job))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    for name in OVERRIDES:
        env.pop(name, None)
    if job.get("coretype"):
        env["OPENBLAS_CORETYPE"] = job["coretype"]
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path],
                         env=env, capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    if out.returncode != 0:
        sys.exit(f"child {job['system']} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(child(json.loads(Path(sys.argv[2]).read_text()))))
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=100000)
    p.add_argument("--d", type=int, default=768)
    p.add_argument("--rows", type=int, default=100)
    p.add_argument("--bits", type=int, default=4)
    p.add_argument("--rerank", default="f16", help="f16, f32, code (reconstruction) or off")
    p.add_argument("--levels", default="native,avx2")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repeat", type=int, default=5, help="timed batches per child")
    p.add_argument("--single", type=int, default=0,
                   help="also time this many one-row searches in each norvex child")
    p.add_argument("--cpu", type=int, default=None, help="CPU to pin to (default: the last)")
    p.add_argument("--seed", type=int, default=1234)
    args = p.parse_args()
    cpu = args.cpu if args.cpu is not None else sorted(os.sched_getaffinity(0))[-1]

    import norvex
    with tempfile.TemporaryDirectory(prefix="norvex-batch-") as work:
        x, q = clustered(args.n, max(args.rows, 100), args.d, 1000, args.seed)
        truth = ground_truth(x, q[:args.rows], K)
        data = os.path.join(work, "data.npz")
        np.savez(data, x=x, q=q, truth=truth)
        db_path = os.path.join(work, "db")
        kw = dict(bits=args.bits, rerank=args.rerank != "off")
        if args.rerank in ("f16", "f32"):
            kw["rerank_precision"] = args.rerank
        db = norvex.Database.open(db_path, dimension=args.d, metric="ip", **kw)
        for start in range(0, args.n, 20000):
            db.insert_batch([str(i) for i in range(start, min(args.n, start + 20000))],
                            x[start:start + 20000])
        db.close()
        del db, x

        systems = [("NumPy (own kernel)", dict(system="numpy")),
                   ("NumPy (Haswell kernel)", dict(system="numpy", coretype="Haswell"))]
        systems += [(f"norvex {lvl}", dict(system="norvex", level=lvl))
                    for lvl in args.levels.split(",")]
        print(f"{args.n} x {args.d} clustered, b = {args.bits}, rerank {args.rerank}, "
              f"{args.rows} rows, CPU {cpu}, load {os.getloadavg()[0]:.1f}", flush=True)
        table = {name: [] for name, _ in systems}
        for r in range(args.rounds):
            for name, job in systems:
                res = run_child(dict(job, data=data, db=db_path, rows=args.rows,
                                     repeat=args.repeat, single=args.single), work, cpu)
                table[name].append(res)
                qps = args.rows / res["best"]
                extra = f", kernel {res['kernel']}" if "kernel" in res else ""
                if res.get("single_qps"):
                    extra += f", one query {res['single_qps']:.1f} QPS"
                print(f"round {r}: {name:24s} {qps:8.1f} QPS (median "
                      f"{args.rows / res['median']:.1f}; per CPU second "
                      f"{args.rows / res['cpu_best']:.1f}), recall {res['recall']:.3f}{extra}",
                      flush=True)
        print(f"load after {os.getloadavg()[0]:.1f}")
        for name, _ in systems:
            if not name.startswith("norvex"):
                continue
            for base in ("NumPy (own kernel)", "NumPy (Haswell kernel)"):
                for key, what in (("best", "wall"), ("cpu_best", "CPU time")):
                    ratios = [b[key] / n[key] for n, b in zip(table[name], table[base])]
                    print(f"{name} / {base}, {what}: " + ", ".join(f"{v:.2f}x" for v in ratios)
                          + f" (median {statistics.median(ratios):.2f}x)")


if __name__ == "__main__":
    main()
