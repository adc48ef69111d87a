"""Power cuts on a real file system: an ext4 image on a loop device, copied at random moments.

A writer process creates databases on the mounted ext4 (removing all but the last few) and runs a seeded mix of insert,
insert_batch, delete, flush, create_index (half of them kept across writes) and close, reporting each call on its stdout before
it starts ("S") and after it returns ("A"). At a random moment the parent stops it (SIGSTOP)
and copies the image: what the loop device has received is what a disk would hold after a
power cut at that moment, while the page cache (everything ext4 had not yet written) is lost.
The copy counts only if no write reached the device during it (the device's write counter and
in-flight count, read before and after, are unchanged); otherwise it is taken again. Then the
writer goes on, and the copy is mounted (ext4 replays its journal) and checked by a fresh
process:

- every database the writer had created opens, and so does one whose creation was cut after
  its manifest.json (written last) reached the disk;
- with durability "os": every write acknowledged before the database's last acknowledged
  flush or close is there (with its metadata, and found by search with its own vector), no
  id is back that a flushed delete removed, and no id is there that was never written;
- with durability "fsync": the same for every acknowledged write.

Needs root, losetup, mkfs.ext4 and mount:

    python tests/reliability/power_campaign.py --cuts 300 --durability fsync --seed 1
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from dataclasses import dataclass, field

DIM = 32
IMAGE_MB = 64
KEPT_DATABASES = 6


# ---------------------------------------------------------------------------------------------
# The writer (run as `power_campaign.py --writer ROOT DURABILITY SEED`).


def _vector(key: str):
    import numpy as np

    return np.random.default_rng(zlib.crc32(key.encode())).standard_normal(DIM).astype(np.float32)


def _writer(root: str, durability: str, seed: int) -> None:
    import norvex

    rng = random.Random(seed)

    def say(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    serial = 0
    for db_no in range(1_000_000):
        name = f"db{db_no:05d}"
        path = os.path.join(root, name)
        if db_no >= KEPT_DATABASES:
            # Keeps the file system from filling up.
            old = f"db{db_no - KEPT_DATABASES:05d}"
            say({"S": "drop", "db": old})
            shutil.rmtree(os.path.join(root, old))
            say({"A": "drop"})
        say({"S": "open", "db": name})
        options = {} if durability == "os" else {"durability": durability}
        db = norvex.Database.open(path, dimension=DIM, rerank_precision="f32",
                                  wal_flush_threshold=100_000, **options)
        say({"A": "open", "db": name})
        live: list[str] = []
        for _ in range(rng.randint(5, 60)):
            r = rng.random()
            if r < 0.45:
                serial += 1
                key = f"{name}-{serial}"
                op = {"S": "insert", "db": name, "ids": [key], "g": serial % 7}
                say(op)
                db.insert(key, _vector(key), {"g": serial % 7})
                live.append(key)
            elif r < 0.65:
                keys = []
                for _ in range(rng.randint(2, 40)):
                    serial += 1
                    keys.append(f"{name}-{serial}")
                say({"S": "insert", "db": name, "ids": keys, "g": serial % 7})
                import numpy as np

                db.insert_batch(keys, np.stack([_vector(k) for k in keys]),
                                [{"g": serial % 7}] * len(keys))
                live.extend(keys)
            elif r < 0.8 and live:
                gone = rng.sample(live, min(len(live), rng.randint(1, 5)))
                say({"S": "delete", "db": name, "ids": gone})
                db.delete_batch(gone)
                live = [k for k in live if k not in set(gone)]
            elif r < 0.95:
                say({"S": "flush", "db": name})
                db.flush()
            else:
                say({"S": "flush", "db": name})
                # flushes first; half of the indexes are kept across the writes that follow
                db.create_index(keep_on_write=serial % 2 == 0)
            say({"A": True})
        say({"S": "flush", "db": name})
        db.close()
        say({"A": True})


# ---------------------------------------------------------------------------------------------
# The checker (run as `power_campaign.py --check ROOT EXPECTATIONS.json`).


def _check(root: str, expectations_file: str) -> None:
    import gc

    import norvex

    with open(expectations_file) as f:
        expected = json.load(f)
    problems = []
    for name, e in expected.items():
        path = os.path.join(root, name)
        # The manifest is written last at creation: without it nothing was created.
        if not os.path.exists(os.path.join(path, "manifest.json")):
            if e["must_exist"]:
                problems.append(f"{name} was created, yet its manifest.json is missing")
            continue
        try:
            db = norvex.Database.open(path)
        except Exception as ex:  # noqa: BLE001 - reported
            problems.append(f"{name} does not open: {type(ex).__name__}: {ex}")
            continue
        ids = db.list_all()
        if db.count() != len(ids) or len(set(ids)) != len(ids):
            problems.append(f"{name}: count {db.count()} vs {len(ids)} listed")
        have = set(ids)
        lost = [k for k in e["present"] if k not in have]
        back = [k for k in e["absent"] if k in have]
        unknown = [k for k in have if k not in e["known"]]
        for what, keys in (("lost", lost), ("back after a flushed delete", back),
                           ("never written", unknown)):
            if keys:
                problems.append(f"{name}: {len(keys)} ids {what}, e.g. {keys[:3]}")
        for key in e["present"][:20]:
            if key not in have:
                continue
            record = db.get(key)
            if record["metadata"] != {"g": e["group"][key]}:
                problems.append(f"{name}: {key} has metadata {record['metadata']}")
            hits = db.search(_vector(key), top_k=3)
            if key not in [h["id"] for h in hits]:
                problems.append(f"{name}: search by its vector does not find {key}")
        del db
        gc.collect()
    print(json.dumps({"problems": problems}))


# ---------------------------------------------------------------------------------------------
# The campaign.


@dataclass
class DbModel:
    """What one database must hold: its acknowledged history and its flush floor."""

    must_exist: bool = False
    calls: list = field(default_factory=list)  # [op, acknowledged]
    floor: int = 0  # calls before this index are flushed (os) or acknowledged (fsync)


@dataclass
class Stats:
    cuts: int = 0
    retried_copies: int = 0
    databases_checked: int = 0
    acknowledged_writes: int = 0
    failures: list = field(default_factory=list)


def _run(cmd: list[str], **kw) -> str:
    result = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {result.stderr.strip() or result.returncode}")
    return result.stdout.strip()


def available() -> str | None:
    """None when the campaign can run here, else the reason it cannot."""
    if os.geteuid() != 0:
        return "needs root (losetup, mount)"
    for tool in ("losetup", "mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            return f"{tool} not found"
    return None


class LoopFs:
    """An ext4 image attached to a loop device and mounted."""

    def __init__(self, image: str, mount_point: str, fresh: bool):
        if fresh:
            with open(image, "wb") as f:
                f.truncate(IMAGE_MB << 20)
            _run(["mkfs.ext4", "-q", "-F", image])
        self.image = image
        self.mount_point = mount_point
        os.makedirs(mount_point, exist_ok=True)
        self.device = _run(["losetup", "-f", "--show", image])
        try:
            _run(["mount", "-t", "ext4", self.device, mount_point])
        except Exception:
            _run(["losetup", "-d", self.device])
            raise

    def io_counters(self) -> tuple[int, int]:
        """(writes completed, requests in flight) of the loop device."""
        with open(f"/sys/block/{os.path.basename(self.device)}/stat") as f:
            fields = f.read().split()
        return int(fields[4]), int(fields[8])

    def close(self) -> None:
        subprocess.run(["umount", self.mount_point], capture_output=True)
        subprocess.run(["losetup", "-d", self.device], capture_output=True)


def _expectations(models: dict[str, DbModel], durability: str) -> dict:
    out = {}
    for name, m in models.items():
        known, group = set(), {}
        for op, _ in m.calls:
            if op["S"] == "insert":
                known.update(op["ids"])
                for k in op["ids"]:
                    group[k] = op["g"]
        present, absent = set(), set()
        for op, _ in m.calls[: m.floor]:
            if op["S"] == "insert":
                present.update(op["ids"])
            elif op["S"] == "delete":
                present.difference_update(op["ids"])
                absent.update(op["ids"])
        # A delete after the floor may or may not have reached the disk.
        for op, _ in m.calls[m.floor:]:
            if op["S"] == "delete":
                present.difference_update(op["ids"])
        out[name] = {"must_exist": m.must_exist, "present": sorted(present),
                     "absent": sorted(absent), "known": sorted(known),
                     "group": {k: group[k] for k in present}}
    return out


def run_campaign(cuts: int, durability: str, seed: int, workdir: str,
                 max_delay: float = 0.4, verbose: bool = False) -> Stats:
    rng = random.Random(seed)
    stats = Stats()
    fs = LoopFs(os.path.join(workdir, "disk.img"), os.path.join(workdir, "mnt"), fresh=True)
    writer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--writer",
                               fs.mount_point, durability, str(seed)],
                              stdout=subprocess.PIPE, text=True, bufsize=1)
    models: dict[str, DbModel] = {}
    lock = threading.Lock()
    current = [None]  # the db of the call in flight

    def follow():
        for line in writer.stdout:
            msg = json.loads(line)
            with lock:
                if msg.get("S") == "drop":
                    del models[msg["db"]]  # no longer checked
                    current[0] = None
                    continue
                if msg.get("A") == "drop":
                    continue
                if "S" in msg:
                    m = models.setdefault(msg["db"], DbModel())
                    current[0] = msg["db"]
                    if msg["S"] != "open":
                        m.calls.append([msg, False])
                    continue
                m = models[current[0]]
                if msg["A"] == "open":
                    m.must_exist = True
                    continue
                m.calls[-1][1] = True
                stats.acknowledged_writes += 1
                if durability == "fsync" or m.calls[-1][0]["S"] == "flush":
                    m.floor = len(m.calls)

    reader = threading.Thread(target=follow, daemon=True)
    reader.start()
    copy = os.path.join(workdir, "cut.img")
    try:
        for cut in range(cuts):
            time.sleep(rng.uniform(0.0, max_delay) if cut else rng.uniform(0.0, 1.5))
            if writer.poll() is not None:
                raise RuntimeError(f"the writer stopped: {writer.returncode}")
            writer.send_signal(signal.SIGSTOP)
            while True:
                with open(f"/proc/{writer.pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "T":
                        break
                time.sleep(0.001)
            time.sleep(0.02)  # lets the reader take what the writer printed
            while True:
                before = fs.io_counters()
                shutil.copyfile(fs.image, copy)
                if before[1] == 0 and fs.io_counters() == before:
                    break
                stats.retried_copies += 1
                time.sleep(0.01)
            with lock:
                expected = _expectations(models, durability)
            writer.send_signal(signal.SIGCONT)
            stats.cuts += 1
            problems = _check_copy(copy, os.path.join(workdir, "cut-mnt"), expected, workdir)
            stats.databases_checked += len(expected)
            for p in problems:
                stats.failures.append(f"cut {cut}: {p}")
            if verbose:
                print(f"cut {cut}: {len(expected)} databases, {stats.acknowledged_writes} acked, "
                      f"{len(problems)} problems", flush=True)
    finally:
        writer.send_signal(signal.SIGCONT)
        writer.kill()
        writer.wait()
        fs.close()
    return stats


def _check_copy(image: str, mount_point: str, expected: dict, workdir: str) -> list[str]:
    try:
        fs = LoopFs(image, mount_point, fresh=False)
    except RuntimeError as e:
        return [f"the copied file system does not mount: {e}"]
    try:
        exp_file = os.path.join(workdir, "expected.json")
        with open(exp_file, "w") as f:
            json.dump(expected, f)
        try:
            out = _run([sys.executable, os.path.abspath(__file__), "--check", mount_point,
                        exp_file], timeout=120)
        except subprocess.TimeoutExpired:
            return ["the check hangs"]
        except RuntimeError as e:
            return [f"the check fails: {e}"]
        return json.loads(out.splitlines()[-1])["problems"]
    finally:
        fs.close()


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--writer":
        _writer(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        _check(sys.argv[2], sys.argv[3])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cuts", type=int, default=100)
    ap.add_argument("--durability", choices=["os", "fsync"], default="os")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workdir", default=None)
    args = ap.parse_args()
    reason = available()
    if reason:
        sys.exit(f"cannot run: {reason}")
    start = time.time()
    with tempfile.TemporaryDirectory(dir=args.workdir) as workdir:
        stats = run_campaign(args.cuts, args.durability, args.seed, workdir, verbose=True)
    print(f"{stats.cuts} cuts ({args.durability}), {stats.databases_checked} database checks, "
          f"{stats.acknowledged_writes} acknowledged calls, {stats.retried_copies} copies "
          f"retaken, {len(stats.failures)} failures ({time.time() - start:.0f} s)")
    for f in stats.failures[:20]:
        print("  " + f)
    sys.exit(1 if stats.failures else 0)


if __name__ == "__main__":
    main()
