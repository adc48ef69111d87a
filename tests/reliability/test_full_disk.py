"""A really full file system: a small tmpfs that the test fills. Every write path meets ENOSPC
(insert, batch, flush, compaction, create_index, close, the flush after replay at open); each
must raise RuntimeError naming the file, never kill the process (the slot files are written
through a mapping, where an unbacked page means SIGBUS), keep reads working, lose nothing
acknowledged, and work again once space is back.

Mounting needs root; elsewhere these tests are skipped, saying so. Each scenario runs in a
forked child, so that a signal shows up as the child's death instead of the test run's."""

import errno
import gc
import os
import subprocess

import numpy as np
import pytest

import norvex
from reliability_util import check_acknowledged, run_child

DIM = 32


def mounted_tmpfs(tmp_path, size):
    mount_point = tmp_path / "fs"
    mount_point.mkdir()
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                             str(mount_point)], capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip() or result.returncode}")
    try:
        yield str(mount_point)
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


@pytest.fixture
def small_fs(tmp_path):
    yield from mounted_tmpfs(tmp_path, "4m")


@pytest.fixture
def larger_fs(tmp_path):
    yield from mounted_tmpfs(tmp_path, "32m")


def fill(fs, leave_pages=0):
    """Takes every free byte of the file system but `leave_pages` pages; returns the filler's
    path."""
    filler = os.path.join(fs, "filler")
    chunk = b"\0" * 4096
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(chunk)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        f.truncate(max(0, f.tell() - 4096 * leave_pages))
    return filler


def open_db(path, **options):
    options.setdefault("wal_flush_threshold", 100_000)
    return norvex.Database.open(path, dimension=DIM, rerank_precision="f32", **options)


def vec(k):
    return np.random.default_rng(k).standard_normal(DIM).astype(np.float32)


def insert_some(db, report, prefix, n):
    for k in range(n):
        db.insert(f"{prefix}{k}", vec(k), {"k": k})
        report({"acked": [f"{prefix}{k}"], "meta": {"k": k}})


# Each scenario: prepare (with space), then the call that meets the full disk.
def s_insert(db, report):
    pass


def s_batch(db, report):
    pass


def s_flush(db, report):
    insert_some(db, report, "p", 50)


def s_compaction(db, report):
    insert_some(db, report, "p", 50)
    db.flush()
    db.delete_batch([f"p{k}" for k in range(0, 50, 3)])
    report({"deleted": [f"p{k}" for k in range(0, 50, 3)]})


def s_create_index(db, report):
    insert_some(db, report, "p", 200)
    db.flush()


def s_close(db, report):
    insert_some(db, report, "p", 50)


def call_insert(db):
    db.insert("s0", np.ones(DIM, np.float32))


def call_batch(db):
    db.insert_batch([f"b{k}" for k in range(500)], np.ones((500, DIM), np.float32))


SCENARIOS = {
    "insert": (s_insert, call_insert),
    "insert_batch": (s_batch, call_batch),
    "flush": (s_flush, lambda db: db.flush()),
    "compaction": (s_compaction, lambda db: db.flush()),
    "create_index": (s_create_index, lambda db: db.create_index()),
    "close": (s_close, lambda db: db.close()),
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_full_disk_is_an_error_never_a_signal(small_fs, name):
    prepare, call = SCENARIOS[name]
    path = os.path.join(small_fs, "db")

    def body(report):
        db = open_db(path)
        prepare(db, report)
        filler = fill(small_fs)
        with pytest.raises(RuntimeError) as info:
            call(db)
        report({"error": str(info.value)})
        # Reads keep working on the full disk.
        acked = db.list_all()
        assert db.count() == len(acked)
        if acked:
            assert db.search(vec(0), 3)[0]["score"] > 0
            assert db.get(acked[0]) is not None
        os.remove(filler)
        # Space is back: the same call, and every other write, work again.
        call(db)
        if name in ("insert", "insert_batch"):
            report({"acked": ["s0"] if name == "insert" else [f"b{k}" for k in range(500)],
                    "meta": {}})
        db.insert("after", np.ones(DIM, np.float32), {"after": True})
        report({"acked": ["after"], "meta": {"after": True}})
        db.flush()
        db.close()

    lines = run_child(body)
    (error,) = [x["error"] for x in lines if "error" in x]
    assert "No space left on device" in error and small_fs in error, error
    acked = {i: x["meta"] for x in lines if "acked" in x for i in x["acked"]}
    for x in lines:
        for i in x.get("deleted", []):
            acked.pop(i, None)
    check_acknowledged(path, acked)


def test_a_failed_automatic_flush_says_the_write_was_stored(small_fs):
    path = os.path.join(small_fs, "db")

    def body(report):
        db = open_db(path, wal_flush_threshold=20)
        insert_some(db, report, "p", 10)
        # Room for the next appends to the log, not for the flush that follows them.
        fill(small_fs, leave_pages=2)
        stored = None
        for k in range(10, 30):
            try:
                db.insert(f"p{k}", vec(k), {"k": k})
            except RuntimeError as e:
                stored = (f"p{k}", str(e))
                break
            report({"acked": [f"p{k}"], "meta": {"k": k}})
        assert stored is not None, "the automatic flush never ran out of space"
        i, message = stored
        assert message.startswith("write stored; the flush that followed it failed: "), message
        assert "No space left on device" in message, message
        # The write is there; a retry would be a second write of the same id.
        assert db.get(i) == {"id": i, "metadata": {"k": int(i[1:])}}
        report({"acked": [i], "meta": {"k": int(i[1:])}})

    lines = run_child(body)
    os.remove(os.path.join(small_fs, "filler"))
    acked = {i: x["meta"] for x in lines if "acked" in x for i in x["acked"]}
    check_acknowledged(path, acked)


def test_a_batch_cut_short_by_the_disk_says_how_much_was_stored(larger_fs):
    path = os.path.join(larger_fs, "db")
    n = 12_000  # several chunks of a batch: the first fit, a later one does not

    def body(report):
        db = open_db(path)
        fill(larger_fs, leave_pages=1200)
        keys = [f"b{k}" for k in range(n)]
        with pytest.raises(RuntimeError) as info:
            db.insert_batch(keys, np.stack([vec(k) for k in range(n)]))
        message = str(info.value)
        assert message.startswith("batch partly stored: its first "), message
        assert "No space left on device" in message, message
        stored = int(message.split("its first ")[1].split()[0])
        assert 0 < stored < n and f"its first {stored} of {n} records" in message, message
        assert db.count() == stored and db.get(keys[stored - 1]) and not db.get(keys[stored])
        report({"acked": keys[:stored], "meta": {}})

    lines = run_child(body)
    os.remove(os.path.join(larger_fs, "filler"))
    acked = {i: x["meta"] for x in lines if "acked" in x for i in x["acked"]}
    check_acknowledged(path, acked)


def test_open_after_a_crash_needs_no_space_beyond_the_log(small_fs):
    path = os.path.join(small_fs, "db")

    def crash(report):
        db = open_db(path)
        insert_some(db, report, "p", 300)
        os._exit(0)  # killed: everything is in wal.log only

    pid = os.fork()
    if pid == 0:
        try:
            crash(lambda x: None)
        finally:
            os._exit(1)
    os.waitpid(pid, 0)
    acked = {f"p{k}": {"k": k} for k in range(300)}

    def body(report):
        filler = fill(small_fs)
        db = open_db(path)  # replays the log; its flush cannot complete
        assert db.count() == 300
        assert db.get("p7") == {"id": "p7", "metadata": {"k": 7}}
        assert db.search(vec(7), 1)[0]["id"] == "p7"
        with pytest.raises(RuntimeError, match="No space left on device"):
            db.insert("x", np.ones(DIM, np.float32))
        os.remove(filler)
        db.insert("x", np.ones(DIM, np.float32), {"x": 1})
        report({"acked": ["x"], "meta": {"x": 1}})
        db.close()

    acked_lines = run_child(body)
    acked.update({i: x["meta"] for x in acked_lines if "acked" in x for i in x["acked"]})
    gc.collect()
    check_acknowledged(path, acked)
