"""insert_batch throughput and open time, at the native SIMD level and with AVX2 forced.

Each measurement runs in a fresh child process. With --baseline-path (a directory holding
another build of the `norvex` package, put first on the child's PYTHONPATH), the same
measurements alternate between that build and this one, so that drift on a shared machine
hits both alike:

    python bench/ingest_open.py --baseline-path /tmp/old-pkg --dir /tmp

Forcing AVX2 needs a build with -DNORVEX_TEST_HOOKS=ON. Rates are given per wall second and
per CPU second of the whole process (the CPU figure is what a shared machine cannot steal).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

INSERT_CHILD = r"""
import json, sys, time
import numpy as np
import norvex
path, level, n, dim, batch = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
# Metadata that the in-memory metadata indexes then hold (equality and range paths).
metas = ([{"g": i % 100, "year": 1990 + i % 35} for i in range(n)] if sys.argv[6] == "1"
         else None)
if level != "native":
    import norvex._core as core
    core.Database._set_simd_level(level)
x = np.random.default_rng(1).standard_normal((n, dim)).astype(np.float32)
ids = [f"id-{i}" for i in range(n)]
db = norvex.Database.open(path, dimension=dim, rerank_precision=None, wal_flush_threshold=10**9)
db.insert_batch(ids[:200], x[:200], metas and metas[:200])  # warm-up: pool threads, first pages
wall, cpu = time.perf_counter(), time.process_time()
for start in range(200, n, batch):
    db.insert_batch(ids[start:start + batch], x[start:start + batch],
                    metas and metas[start:start + batch])
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
print(json.dumps({"wall": (n - 200) / wall, "cpu": (n - 200) / cpu}))
"""

BUILD_CHILD = r"""
import sys
import numpy as np
import norvex
path, n = sys.argv[1], int(sys.argv[2])
db = norvex.Database.open(path, dimension=128, wal_flush_threshold=10**9)
block = np.random.default_rng(5).standard_normal((20000, 128)).astype(np.float32)
for start in range(0, n, 20000):
    count = min(20000, n - start)
    db.insert_batch([str(i) for i in range(start, start + count)], block[:count],
                    [{"i": i} for i in range(start, start + count)])
db.close()
print("{}")
"""

OPEN_CHILD = r"""
import json, sys, time
import norvex
level = sys.argv[2]
if level != "native":
    import norvex._core as core
    core.Database._set_simd_level(level)
wall, cpu = time.perf_counter(), time.process_time()
db = norvex.Database.open(sys.argv[1])
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
assert len(db) > 0
print(json.dumps({"wall": wall, "cpu": cpu}))
"""


def run(pkg: str | None, code: str, *args: str) -> dict:
    env = dict(os.environ)
    if pkg:
        env["PYTHONPATH"] = pkg + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                         env=env, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=tempfile.gettempdir(), help="where the databases go")
    ap.add_argument("--path", default=None, help="package directory of this build (PYTHONPATH)")
    ap.add_argument("--baseline-path", default=None, help="package directory of a baseline")
    ap.add_argument("--n", type=int, default=50000, help="vectors inserted per measurement")
    ap.add_argument("--dim", type=int, default=768)
    ap.add_argument("--batch", type=int, default=10000, help="rows per insert_batch call")
    ap.add_argument("--open-n", type=int, default=1000000, help="vectors in the opened database")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--levels", default="native,avx2")
    ap.add_argument("--metadata", action="store_true",
                    help='insert with metadata {"g": i % 100, "year": 1990 + i % 35} per row')
    args = ap.parse_args()

    builds = [("after", args.path)]
    if args.baseline_path:
        builds.insert(0, ("before", args.baseline_path))
    levels = args.levels.split(",")
    inserts: dict = {(b, l): [] for b, _ in builds for l in levels}
    opens: dict = {(b, l): [] for b, _ in builds for l in levels}
    with tempfile.TemporaryDirectory(dir=args.dir) as root:
        big = os.path.join(root, "big")
        if args.open_n > 0:  # the files are the same for every build: one database for all
            run(builds[-1][1], BUILD_CHILD, big, str(args.open_n))
        for r in range(args.rounds):
            for level in levels:
                for name, pkg in builds:
                    path = os.path.join(root, f"ins-{name}-{level}-{r}")
                    inserts[(name, level)].append(run(pkg, INSERT_CHILD, path, level, str(args.n),
                                                      str(args.dim), str(args.batch),
                                                      "1" if args.metadata else "0"))
                    if args.open_n > 0:
                        opens[(name, level)].append(run(pkg, OPEN_CHILD, big, level))

    meta = ", with metadata" if args.metadata else ""
    print(f"{os.cpu_count()} CPUs; insert_batch of {args.n} x {args.dim} (rerank_precision=None, "
          f"{args.batch} rows a call{meta}); open of {args.open_n} x 128; medians of {args.rounds} "
          "alternating rounds")
    print("| build | SIMD | insert vectors/s (wall) | insert vectors per CPU-s | open s (wall) "
          "| open CPU s |")
    print("|---|---|---|---|---|---|")
    for level in levels:
        for name, _ in builds:
            ins, op = inserts[(name, level)], opens[(name, level)]
            med = lambda rows, k: statistics.median(x[k] for x in rows) if rows else float("nan")
            print(f"| {name} | {level} | {med(ins, 'wall'):,.0f} | {med(ins, 'cpu'):,.0f} | "
                  f"{med(op, 'wall'):.3f} | {med(op, 'cpu'):.3f} |")


if __name__ == "__main__":
    main()
