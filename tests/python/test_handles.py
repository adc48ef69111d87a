"""Several Database objects on one directory in one process share one engine: writes through
any of them are seen by all at once and nothing is lost in any order of writes, flushes,
closes and drops (each object with its own engine would have two logs over the same files)."""

import gc
import os
import random
import subprocess

import numpy as np
import pytest

from norvex import Database

DIM = 8


def vec(k):
    return np.random.default_rng(k).standard_normal(DIM).astype(np.float32)


def run_order(path, order, handles=3):
    """Runs `order`, a list of (handle index, action); returns the ids acknowledged."""
    dbs = [None] * handles
    written = {}
    for step, (h, action) in enumerate(order):
        if dbs[h] is None:
            dbs[h] = Database.open(path, dimension=DIM)
        db = dbs[h]
        if action == "insert":
            i = f"h{h}s{step}"
            db.insert(i, vec(step), {"step": step})
            written[i] = step
        elif action == "batch":
            ids = [f"h{h}s{step}b{k}" for k in range(3)]
            db.insert_batch(ids, np.stack([vec(step * 10 + k) for k in range(3)]),
                            [{"step": step}] * 3)
            written.update({i: step for i in ids})
        elif action == "flush":
            db.flush()
        elif action == "close":
            db.close()
        elif action == "drop":
            dbs[h] = None
            gc.collect()
        # Every live handle sees every acknowledged write at once.
        for other in dbs:
            if other is not None:
                assert other.count() == len(written)
    dbs.clear()
    gc.collect()
    return written


ORDERS = {
    # The notebook cell re-run while the old handle is still referenced.
    "interleaved inserts, then drops": [(0, "insert"), (1, "insert"), (0, "insert"),
                                        (1, "insert"), (0, "drop"), (1, "drop")],
    "flush on both": [(0, "insert"), (1, "insert"), (0, "flush"), (1, "insert"), (1, "flush")],
    "close on both": [(0, "insert"), (1, "insert"), (0, "close"), (1, "insert"), (1, "close"),
                      (0, "insert")],
    "close one, write the other": [(0, "insert"), (1, "batch"), (0, "close"), (0, "drop"),
                                   (1, "insert"), (1, "drop")],
    "three handles": [(0, "insert"), (1, "insert"), (2, "batch"), (1, "flush"), (0, "drop"),
                      (2, "insert"), (1, "close"), (2, "drop"), (0, "insert"), (1, "insert")],
    "drop and reopen between writes": [(0, "insert"), (0, "drop"), (1, "insert"), (0, "insert"),
                                       (1, "drop"), (0, "flush"), (1, "insert")],
}


def random_orders(count, seed=7):
    rng = random.Random(seed)
    actions = ["insert", "insert", "batch", "flush", "close", "drop"]
    return {f"random {k}": [(rng.randrange(3), rng.choice(actions)) for _ in range(12)]
            for k in range(count)}


@pytest.mark.parametrize("order", list({**ORDERS, **random_orders(12)}.items()),
                         ids=lambda item: item[0])
def test_nothing_is_lost_in_any_order_over_several_handles(tmp_path, order):
    path = str(tmp_path / "db")
    written = run_order(path, order[1])
    db = Database.open(path)
    assert sorted(db.list_all()) == sorted(written)
    for i, step in written.items():
        assert db.get(i)["metadata"] == {"step": step}


@pytest.fixture
def spellings(tmp_path):
    real = tmp_path / "real" / "db"
    real.mkdir(parents=True)
    link = tmp_path / "link"
    link.symlink_to(real)
    return {"symlink": str(link), "trailing slash": str(real) + "/",
            "dot-dot": str(real / ".." / "db"), "collection": (str(real.parent), "db")}


@pytest.mark.parametrize("spelling", ["symlink", "trailing slash", "dot-dot", "collection"])
def test_every_spelling_of_a_directory_shares_its_engine(tmp_path, spellings, spelling):
    first = Database.open(str(tmp_path / "real" / "db"), dimension=DIM)
    other = spellings[spelling]
    if isinstance(other, tuple):
        second = Database.open(other[0], collection=other[1])
    else:
        second = Database.open(other)
    first.insert("a", vec(0))
    assert "a" in second
    second.insert("b", vec(1))
    first.flush()
    second.flush()  # one engine: no second segment writer racing for the same name
    del first, second
    gc.collect()
    assert sorted(Database.open(str(tmp_path / "real" / "db")).list_all()) == ["a", "b"]


def test_a_bind_mount_shares_the_engine(tmp_path):
    real = tmp_path / "real"
    bound = tmp_path / "bound"
    real.mkdir()
    bound.mkdir()
    result = subprocess.run(["mount", "--bind", str(real), str(bound)], capture_output=True,
                            text=True)
    if result.returncode != 0:
        pytest.skip(f"cannot bind-mount here: {result.stderr.strip() or result.returncode}")
    try:
        first = Database.open(str(real), dimension=DIM)
        second = Database.open(str(bound))
        first.insert("a", vec(0))
        assert second.count() == 1
        del first, second
        gc.collect()
    finally:
        subprocess.run(["umount", str(bound)], check=False)


@pytest.mark.parametrize("options, error, text", [
    ({"dimension": DIM + 1}, RuntimeError,
     f"dimension mismatch: manifest has d={DIM}, requested d={DIM + 1}"),
    ({"dimension": DIM, "bits": 3}, RuntimeError, "bits mismatch: manifest has b=4, requested b=3"),
    ({"dimension": DIM, "metric": "l2"}, RuntimeError,
     "metric mismatch: manifest has Ip, requested L2"),
    ({"wal_flush_threshold": 7}, ValueError, "with wal_flush_threshold=5000"),
    ({"normalize": True}, ValueError, "with normalize=False"),
    ({"durability": "fsync"}, ValueError, "with durability='os'"),
])
def test_a_second_open_that_disagrees_is_refused(db_path, options, error, text):
    first = Database.open(db_path, dimension=DIM)
    with pytest.raises(error) as info:
        Database.open(db_path, **options)
    assert text in str(info.value)
    first.insert("a", vec(0))  # the first handle is untouched
    assert Database.open(db_path, wal_flush_threshold=5000, durability="os").count() == 1


def test_the_engine_goes_with_the_last_handle(db_path):
    first = Database.open(db_path, dimension=DIM, wal_flush_threshold=10)
    second = Database.open(db_path)
    del first
    second.insert("a", vec(0))
    del second
    gc.collect()
    # A new engine: new options are taken.
    db = Database.open(db_path, wal_flush_threshold=1)
    db.insert("b", vec(1))
    assert db.stats()["buffered_vectors"] == 0


def test_durability_values(db_path):
    assert Database.open(db_path, dimension=DIM, durability="FSYNC").count() == 0
    with pytest.raises(ValueError, match=r"^Invalid durability: 'disk'. Use 'os' or 'fsync'.$"):
        Database.open(db_path + "2", dimension=DIM, durability="disk")
    assert not os.path.exists(db_path + "2/manifest.json")
