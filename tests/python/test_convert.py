"""Python values <-> stored metadata, and the array extraction rules."""

import array
import datetime
import math

import numpy as np
import pytest

from conftest import DIM


class Indexable:
    def __index__(self):
        return 7


class Floatable:
    def __float__(self):
        return 2.5


class Opaque:
    pass


# (value stored, value read back)
ROUND_TRIPS = [
    (True, True),
    (False, False),
    (1, 1),
    (0, 0),
    (-5, -5),
    (1.5, 1.5),
    (None, None),
    ("x", "x"),
    ("", ""),
    ("ünïcødé ✓", "ünïcødé ✓"),
    ([1, 2], [1, 2]),
    ([], []),
    ({}, {}),
    (float("nan"), None),                # JSON numbers cannot hold NaN or infinities
    (float("inf"), None),
    (float("-inf"), None),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),                # the smallest signed 64-bit integer stays an int
    (2**63, 9.223372036854776e18),       # beyond signed 64 bits: a float
    (2**70, 1.1805916207174113e21),
    (-(2**63) - 1, -9.223372036854776e18),
    (np.int64(-3), -3),
    (np.uint64(2**64 - 1), 1.8446744073709552e19),
    (np.float32(0.5), 0.5),
    (np.float64(0.25), 0.25),
    (np.bool_(True), True),             # NumPy booleans are booleans, not integers
    (Indexable(), 7),
    (Floatable(), 2.5),
    ({"z": 1, "a": {"y": [True, None, 1.0]}}, {"a": {"y": [True, None, 1.0]}, "z": 1}),
]


@pytest.mark.parametrize("value, expected", ROUND_TRIPS)
def test_metadata_value_round_trip(db, value, expected):
    db.insert("a", np.ones(DIM, np.float32), {"v": value})
    got = db.get("a")["metadata"]["v"]
    assert got == expected or (got is None and expected is None)
    assert type(got) is type(expected)


# Values metadata cannot hold are refused, naming where they sit, rather than stored as null.
# (value, exception, path in the message, text)
UNSTORABLE = [
    ((1, 2), TypeError, "v", "has type 'tuple'"),
    ({1, 2}, TypeError, "v", "has type 'set'"),
    (frozenset([1]), TypeError, "v", "has type 'frozenset'"),
    (b"bytes", TypeError, "v", "has type 'bytes'"),
    (bytearray(b"x"), TypeError, "v", "has type 'bytearray'"),
    (Opaque(), TypeError, "v", "has type 'Opaque'"),
    (datetime.date(2026, 1, 2), TypeError, "v", "has type 'datetime.date'"),
    ([1, (2,), {"k": [{}]}], TypeError, "v[1]", "has type 'tuple'"),
    ({"a": {"b": [0, {1}]}}, TypeError, "v.a.b[1]", "has type 'set'"),
    ("\ud800", ValueError, "v", "is a str that cannot be encoded as UTF-8"),
]


@pytest.mark.parametrize("value, exc, path, text", UNSTORABLE)
def test_values_metadata_cannot_hold_are_refused(db, value, exc, path, text):
    db.insert("kept", np.ones(DIM, np.float32), {"v": 1})
    writes = [
        lambda: db.insert("a", np.ones(DIM, np.float32), {"v": value}),
        lambda: db.update_metadata("kept", {"v": value}),
        lambda: db.insert_batch(["b"], np.ones((1, DIM), np.float32), [{"v": value}]),
    ]
    for write in writes:
        with pytest.raises(exc) as info:
            write()
        assert str(info.value).startswith(f"value at '{path}' {text}")
    assert db.count() == 1 and db.get("kept")["metadata"] == {"v": 1}


def test_round_trip_survives_reopen(db_path):
    import norvex
    db = norvex.Database.open(db_path, dimension=DIM)
    meta = {"a": True, "b": 1, "c": 1.5, "d": None, "e": "x", "big": 2**63 - 1,
            "neg": -(2**63), "nested": {"z": 1, "a": [1, "two", 3.0, {"q": None}]}}
    db.insert("a", np.ones(DIM, np.float32), meta, "the document")
    db.close()
    got = norvex.Database.open(db_path).get("a")
    assert got == {"id": "a", "metadata": meta, "document": "the document"}
    assert type(got["metadata"]["big"]) is int
    assert list(got["metadata"]["nested"]) == ["a", "z"]


def test_nested_keys_come_back_sorted(db):
    db.insert("a", np.ones(DIM, np.float32), {"n": {"z": 1, "a": 2, "m": {"b": 0, "a": 0}}})
    nested = db.get("a")["metadata"]["n"]
    assert list(nested) == ["a", "m", "z"]
    assert list(nested["m"]) == ["a", "b"]


def test_bool_is_stored_as_bool_not_int(db):
    db.insert("a", np.ones(DIM, np.float32), {"flag": True})
    assert db.count(filter={"flag": True}) == 1
    assert db.count(filter={"flag": 1}) == 0


@pytest.mark.parametrize("metadata", [{1: "x"}, {"ok": {2: "x"}}, {"ok": [{None: 1}]}])
def test_non_str_keys_are_refused(db, metadata):
    with pytest.raises(TypeError, match="cannot be converted to 'PyString'$") as info:
        db.insert("a", np.ones(DIM, np.float32), metadata)
    assert not str(info.value).startswith("argument")
    assert db.count() == 0


def test_non_str_filter_key_is_refused(db):
    with pytest.raises(TypeError, match="cannot be converted to 'PyString'"):
        db.count(filter={"a": {3: 1}})


def test_self_referencing_metadata_is_an_error_not_a_crash(db):
    cyclic = []
    cyclic.append(cyclic)
    looped = {}
    looped["self"] = looped
    for value in (cyclic, looped):
        with pytest.raises(ValueError, match="nested deeper than"):
            db.insert("a", np.ones(DIM, np.float32), {"v": value})
    assert db.count() == 0


def nested(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


def test_nesting_limit_keeps_stored_metadata_readable(db_path):
    import norvex
    db = norvex.Database.open(db_path, dimension=DIM)
    db.insert("deep", np.ones(DIM, np.float32), {"v": nested(126)})
    with pytest.raises(ValueError, match="nested deeper than 126 levels"):
        db.insert("deeper", np.ones(DIM, np.float32), {"v": nested(127)})
    db.close()
    # The deepest accepted value still reads back after a reopen.
    assert norvex.Database.open(db_path).get("deep")["metadata"]["v"] == nested(126)


def test_dict_mutated_during_conversion_is_refused(db):
    metadata = {"a": 1}

    class Mutator:
        def __index__(self):
            metadata["added"] = 2
            return 1

    metadata["b"] = Mutator()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        db.insert("a", np.ones(DIM, np.float32), metadata)


def test_none_and_empty_metadata_are_the_same(db):
    db.insert("a", np.ones(DIM, np.float32), None)
    db.insert("b", np.ones(DIM, np.float32), {})
    assert db.get("a") == {"id": "a", "metadata": {}}
    assert db.get("b") == {"id": "b", "metadata": {}}


@pytest.mark.parametrize("metadata", [[("k", 1)], "k=1", 1])
def test_metadata_must_be_a_dict(db, metadata):
    with pytest.raises(TypeError, match="^argument 'metadata': .* cannot be converted to 'PyDict'$"):
        db.insert("a", np.ones(DIM, np.float32), metadata)


class DictSubclass(dict):
    pass


def test_dict_and_list_subclasses_are_accepted(db):
    db.insert("a", np.ones(DIM, np.float32), DictSubclass(k=DictSubclass(n=1)))
    db.insert_batch(["b"], np.ones((1, DIM), np.float32), metadatas=[DictSubclass(k=2)])
    assert db.get("a")["metadata"] == {"k": {"n": 1}}
    assert db.get("b")["metadata"] == {"k": 2}


# --- arrays ------------------------------------------------------------------------------------

ONE = np.linspace(-1, 1, DIM)

ACCEPTED_VECTORS = [
    ONE.astype(np.float32),
    ONE.astype(np.float64),
    np.repeat(ONE.astype(np.float32), 2)[::2],                 # strided
    ONE.astype(np.float64)[::-1][::-1],                        # negative strides twice
    np.asfortranarray(np.stack([ONE, ONE]).astype(np.float32))[0],
    ONE.astype("<f4"),
]


def readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


ACCEPTED_VECTORS.append(readonly(ONE.astype(np.float32)))

@pytest.mark.parametrize("vector", ACCEPTED_VECTORS, ids=range(len(ACCEPTED_VECTORS)))
def test_accepted_vector_layouts(db, vector):
    db.insert("a", vector)
    hit = db.search(ONE.astype(np.float32), 1)[0]
    assert hit["id"] == "a"
    assert hit["score"] == pytest.approx(float(np.dot(ONE, ONE)), rel=1e-5)


# (vector, exception, exact message of insert; search names the argument "query")
REFUSED_VECTORS = [
    (ONE.astype(np.float32).reshape(1, DIM), TypeError,
     f"vector must be 1-dimensional with {DIM} components, got shape (1, {DIM})"),
    ([[1.0] * 8] * 2, TypeError,
     f"vector must be 1-dimensional with {DIM} components, got shape (2, 8)"),
    (np.float32(1.0), TypeError, f"vector must be 1-dimensional with {DIM} components, got shape ()"),
    (np.array(1.0), TypeError, f"vector must be 1-dimensional with {DIM} components, got shape ()"),
    ("vector", TypeError, "vector must be a sequence of numbers or an array, got 'str'"),
    (None, TypeError, "vector must be a sequence of numbers or an array, got 'NoneType'"),
    (b"\0" * DIM, TypeError, "vector must be a sequence of numbers or an array, got 'bytes'"),
    ({}, TypeError, "vector must be a sequence of numbers or an array, got 'dict'"),
    ([1.0] * (DIM - 1) + ["1.0"], TypeError, "vector must contain only numbers, got 'str'"),
    ([1.0] * (DIM - 1) + [None], TypeError, "vector must contain only numbers, got 'NoneType'"),
    ([True] * DIM, TypeError, "vector must contain only numbers, got 'bool'"),
    (np.ones(DIM, np.complex64), TypeError, "vector must contain only numbers, got 'complex64'"),
    ([1.0] * (DIM - 1) + [[1.0, 2.0]], ValueError,
     f"vector must be 1-dimensional with {DIM} components, got nested sequences of uneven lengths"),
]


@pytest.mark.parametrize("vector, exc, message", REFUSED_VECTORS,
                         ids=range(len(REFUSED_VECTORS)))
def test_refused_vectors(db, vector, exc, message):
    with pytest.raises(exc) as info:
        db.insert("a", vector)
    assert type(info.value) is exc
    assert str(info.value) == message
    with pytest.raises(exc) as info:
        db.search(vector, 1)
    assert str(info.value) == "query" + message[len("vector"):]
    assert db.count() == 0


# Whole numbers below 16, exact in every element type below, so every kind must store and
# score exactly like the float32 array.
EXACT = np.array([3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9, 3][:DIM], np.float32)
EXACT_ROWS = np.stack([EXACT, EXACT[::-1], np.roll(EXACT, 3)])


def non_contiguous(a, dtype):
    """The same values in every other element of a larger array."""
    wide = np.repeat(np.asarray(a, dtype), 2, axis=-1)
    return wide[..., ::2]


def unaligned(a):
    """The same float32 values one byte into a buffer: not aligned for float."""
    out = np.frombuffer(bytearray(a.nbytes + 1), np.float32, a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


VECTOR_KINDS = {
    "list": lambda v: [float(x) for x in v],
    "int list": lambda v: [int(x) for x in v],
    "tuple": lambda v: tuple(float(x) for x in v),
    "numpy scalars": lambda v: list(v),
    "float16": lambda v: v.astype(np.float16),
    "float64": lambda v: v.astype(np.float64),
    "int32": lambda v: v.astype(np.int32),
    "int64": lambda v: v.astype(np.int64),
    "big-endian float32": lambda v: v.astype(">f4"),
    "memoryview": lambda v: memoryview(v.copy()),
    "int8 memoryview": lambda v: memoryview(v.astype(np.int8)),
    "array.array": lambda v: array.array("d", v.tolist()),
    "non-contiguous float16": lambda v: non_contiguous(v, np.float16),
    "non-contiguous int32": lambda v: non_contiguous(v, np.int32),
}

MATRIX_KINDS = {
    "nested list": lambda m: [[float(x) for x in row] for row in m],
    "tuple of tuples": lambda m: tuple(tuple(int(x) for x in row) for row in m),
    "list of arrays": lambda m: list(m.astype(np.float64)),
    "float16": lambda m: m.astype(np.float16),
    "float64": lambda m: m.astype(np.float64),
    "int32": lambda m: m.astype(np.int32),
    "fortran int64": lambda m: np.asfortranarray(m.astype(np.int64)),
    "big-endian float64": lambda m: m.astype(">f8"),
    "memoryview": lambda m: memoryview(m.copy()),
    "non-contiguous int16": lambda m: non_contiguous(m, np.int16),
    "non-contiguous float32": lambda m: non_contiguous(m, np.float32),
    "every other float32 row": lambda m: np.repeat(m.astype(np.float32), 2, axis=0)[::2],
    "unaligned float32": lambda m: unaligned(m.astype(np.float32)),
}


def scores(db, query):
    return {hit["id"]: hit["score"] for hit in db.search(query, 100)}


@pytest.mark.parametrize("kind", sorted(VECTOR_KINDS))
def test_vector_kinds_store_like_float32(db, kind):
    convert = VECTOR_KINDS[kind]
    db.insert("ref", EXACT)
    db.insert("kind", convert(EXACT))
    db.insert("up", EXACT[::-1].copy())
    db.upsert("up", convert(EXACT))
    db.insert("upd", EXACT[::-1].copy())
    db.update("upd", convert(EXACT))
    for query in EXACT_ROWS:
        got = scores(db, query)
        assert got["kind"] == got["up"] == got["upd"] == got["ref"]


@pytest.mark.parametrize("kind", sorted(VECTOR_KINDS))
def test_query_kinds_search_like_float32(db, kind):
    db.insert_batch(["a", "b", "c"], EXACT_ROWS)
    query = VECTOR_KINDS[kind](EXACT)
    assert db.search(query, 3) == db.search(EXACT, 3)


@pytest.mark.parametrize("kind", sorted(MATRIX_KINDS))
def test_matrix_kinds_store_like_float32(db, kind):
    db.insert_batch(["r0", "r1", "r2"], EXACT_ROWS)
    db.insert_batch(["k0", "k1", "k2"], MATRIX_KINDS[kind](EXACT_ROWS))
    for query in EXACT_ROWS:
        got = scores(db, query)
        assert [got[f"k{i}"] for i in range(3)] == [got[f"r{i}"] for i in range(3)]


@pytest.mark.parametrize("kind", sorted(MATRIX_KINDS))
def test_matrix_kinds_query_like_float32(db, kind):
    db.insert_batch(["a", "b", "c"], EXACT_ROWS)
    assert db.query(MATRIX_KINDS[kind](EXACT_ROWS), 3) == db.query(EXACT_ROWS, 3)


def test_list_vector_of_the_wrong_length_is_the_engine_error(db):
    with pytest.raises(RuntimeError) as from_list:
        db.insert("a", [1.0] * (DIM + 1))
    with pytest.raises(RuntimeError) as from_array:
        db.insert("a", np.ones(DIM + 1, np.float32))
    assert str(from_list.value) == str(from_array.value)
    assert db.count() == 0


def test_float32_and_float64_queries_give_the_same_scores(db):
    vectors = np.random.default_rng(1).standard_normal((20, DIM)).astype(np.float32)
    db.insert_batch([str(i) for i in range(20)], vectors)
    q32 = vectors[3]
    assert db.search(q32, 5) == db.search(q32.astype(np.float64), 5)


@pytest.mark.parametrize("matrix", [
    np.ones((2, DIM), np.float32)[:, ::1],
    np.asfortranarray(np.ones((2, DIM), np.float64)),
    np.ones((2, 2 * DIM), np.float32)[:, ::2],
    np.ones((4, DIM), np.float32)[::2],
])
def test_accepted_matrix_layouts(db, matrix):
    db.insert_batch(["a", "b"], matrix)
    assert db.count() == 2


# (matrix, exception, exact message of insert_batch, of query)
REFUSED_MATRICES = [
    (np.ones(DIM, np.float32), TypeError,
     f"vectors must be 2-dimensional with {DIM} components per row, got shape ({DIM},)", None),
    (np.ones((1, 2, DIM), np.float32), TypeError,
     f"vectors must be 2-dimensional with {DIM} components per row, got shape (1, 2, {DIM})",
     None),
    ([1.0] * DIM, TypeError,
     f"vectors must be 2-dimensional with {DIM} components per row, got shape ({DIM},)", None),
    (None, TypeError, "vectors must be a sequence of numbers or an array, got 'NoneType'", None),
    ([[1.0] * DIM, [1.0] * (DIM - 1)], ValueError,
     f"vectors must be 2-dimensional with {DIM} components per row, row 1 has {DIM - 1} components",
     ValueError),
    ([[1.0] * (DIM + 1), [1.0] * DIM], ValueError,
     f"vectors must be 2-dimensional with {DIM} components per row, row 0 has {DIM + 1} components",
     ValueError),
    ([[1.0] * DIM, 1.0], ValueError,
     f"vectors must be 2-dimensional with {DIM} components per row, row 1 is not a sequence "
     "but 'float'", ValueError),
    ([[1.0] * DIM, [None] * DIM], TypeError, "vectors must contain only numbers, got 'NoneType'",
     TypeError),
    ([["x"] * DIM] * 2, TypeError, "vectors must contain only numbers, got 'str'", TypeError),
]

QUERY_SHAPE_MESSAGE = "query_embeddings must be a 2-D numpy array (float32 or float64)"


@pytest.mark.parametrize("matrix, exc, message, query_exc", REFUSED_MATRICES,
                         ids=range(len(REFUSED_MATRICES)))
def test_refused_matrices(db, matrix, exc, message, query_exc):
    with pytest.raises(exc) as info:
        db.insert_batch(["a", "b"], matrix)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert db.count() == 0
    # A wrong number of dimensions keeps query's own text; other faults name the argument.
    with pytest.raises(query_exc or ValueError) as info:
        db.query(matrix)
    assert type(info.value) is (query_exc or ValueError)
    if query_exc is None:
        assert str(info.value) == QUERY_SHAPE_MESSAGE
    else:
        assert str(info.value) == "query_embeddings" + message[len("vectors"):]
