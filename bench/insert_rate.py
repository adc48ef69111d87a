"""Single-insert rate (one `insert` call per record) with each durability, side by side.

Each measurement runs in a fresh child process on a fresh database in --dir, and the rounds
alternate between the configurations so that drift on a shared machine hits them alike. With
--baseline-python, the same loop also runs under another interpreter (one with an earlier
norvex installed, which has no `durability` keyword), for the ratio against it:

    python bench/insert_rate.py --dir /tmp --baseline-python /path/to/old/venv/bin/python
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sys, time
import numpy as np
import norvex

path, durability, n, dim = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
options = {} if durability == "default" else {"durability": durability}
db = norvex.Database.open(path, dimension=dim, wal_flush_threshold=10**9, **options)
vectors = np.random.default_rng(1).standard_normal((n, dim)).astype(np.float32)
for i in range(min(200, n)):  # warm-up
    db.insert(f"w{i}", vectors[i])
start = time.perf_counter()
for i in range(n):
    db.insert(f"r{i}", vectors[i], {"i": i})
elapsed = time.perf_counter() - start
print(json.dumps({"rate": n / elapsed}))
"""


def measure(python: str, durability: str, n: int, dim: int, where: str) -> float:
    with tempfile.TemporaryDirectory(dir=where) as d:
        out = subprocess.run([python, "-c", CHILD, os.path.join(d, "db"), durability, str(n),
                              str(dim)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.splitlines()[-1])["rate"]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=tempfile.gettempdir(), help="where the databases go")
    ap.add_argument("--n", type=int, default=5000, help="inserts per measurement")
    ap.add_argument("--fsync-n", type=int, default=1000, help="inserts with durability fsync")
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--baseline-python", default=None)
    args = ap.parse_args()

    configs = [("os", sys.executable, "os", args.n), ("fsync", sys.executable, "fsync", args.fsync_n)]
    if args.baseline_python:
        configs.insert(0, ("baseline", args.baseline_python, "default", args.n))
    rates: dict[str, list[float]] = {name: [] for name, *_ in configs}
    for _ in range(args.rounds):
        for name, python, durability, n in configs:
            rates[name].append(measure(python, durability, n, args.dim, args.dir))
    fs = subprocess.run(["df", "-T", args.dir], capture_output=True, text=True).stdout.split("\n")
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores; databases on "
          f"{args.dir} ({fs[1].split()[1] if len(fs) > 1 else '?'}); d={args.dim}; median of "
          f"{args.rounds} alternating rounds")
    print("| configuration | inserts/s | ratio to durability os |")
    print("|---|---|---|")
    os_rate = statistics.median(rates["os"])
    for name, *_ in configs:
        rate = statistics.median(rates[name])
        label = {"baseline": "before (no keyword)", "os": 'durability="os" (default)',
                 "fsync": 'durability="fsync"'}[name]
        print(f"| {label} | {rate:,.0f} | {rate / os_rate:.3f} |")


if __name__ == "__main__":
    main()
