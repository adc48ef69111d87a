"""get_vectors: stored vectors read back, raw when kept, else rebuilt from their codes."""

import numpy as np
import pytest

import norvex
from conftest import DIM

N = 12


def scaled_vectors(n=N, seed=3):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, DIM)) * rng.uniform(0.5, 4.0, (n, 1))).astype(np.float32)


def open_filled(path, precision, **options):
    db = norvex.Database.open(path, dimension=DIM, rerank_precision=precision, **options)
    vectors = scaled_vectors()
    db.insert_batch([f"v{i}" for i in range(N)], vectors)
    return db, vectors


def cosines(a, b):
    return np.sum(a * b, axis=1) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))


@pytest.mark.parametrize("precision", [None, "f16", "f32"])
@pytest.mark.parametrize("metric", ["ip", "cosine", "l2"])
def test_rows_follow_the_ids_and_survive_flush_and_reopen(db_path, precision, metric):
    db, vectors = open_filled(db_path, precision, metric=metric)
    order = [5, 0, 5, 11]
    got = db.get_vectors([f"v{i}" for i in order])
    assert got.dtype == np.float32 and got.shape == (len(order), DIM)
    assert got.flags["C_CONTIGUOUS"] and got.flags["WRITEABLE"]
    expected = vectors[order]
    if precision == "f32":
        np.testing.assert_array_equal(got, expected)
    elif precision == "f16":
        np.testing.assert_array_equal(got, expected.astype(np.float16).astype(np.float32))
    else:
        # The code's reconstruction, scaled by the stored norm: close in direction and length.
        assert cosines(got, expected).min() > 0.95
        np.testing.assert_allclose(np.linalg.norm(got, axis=1),
                                   np.linalg.norm(expected, axis=1), rtol=0.1)
    np.testing.assert_array_equal(got[0], got[2])
    before = db.get_vectors([f"v{i}" for i in range(N)])
    db.close()
    db = norvex.Database.open(db_path)
    np.testing.assert_array_equal(db.get_vectors([f"v{i}" for i in range(N)]), before)


def test_writes_are_seen_at_once(db_path):
    db, vectors = open_filled(db_path, "f32")
    db.upsert("v1", vectors[2])
    db.insert("new", vectors[3])
    np.testing.assert_array_equal(db.get_vectors(["v1", "new"]), vectors[[2, 3]])
    db.delete("v4")
    with pytest.raises(KeyError):
        db.get_vectors(["v4"])


def test_normalizing_database_returns_what_it_stored(db_path):
    db, vectors = open_filled(db_path, "f32", normalize=True)
    got = db.get_vectors(["v0", "v7"])
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0, rtol=1e-6)
    assert cosines(got, vectors[[0, 7]]).min() > 0.9999


def test_no_ids_gives_no_rows(db):
    assert db.get_vectors([]).shape == (0, DIM)


@pytest.mark.parametrize("ids, exc, text", [
    (["v0", "missing", "also-missing"], KeyError, "'missing'"),
    ("v0", TypeError, "argument 'ids'"),
    (["v0", 3], TypeError, "argument 'ids'"),
    (None, TypeError, "argument 'ids'"),
])
def test_bad_ids_are_refused(db_path, ids, exc, text):
    db, _ = open_filled(db_path, "f32")
    with pytest.raises(exc) as info:
        db.get_vectors(ids)
    assert text in str(info.value)
    assert len(db) == N
