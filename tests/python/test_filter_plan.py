"""Filters answered from the metadata indexes agree with evaluating the filter on every record,
through writes, upserts, metadata updates, deletes, compaction and reopening."""

import json
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import norvex
from conftest import DIM, has_test_hooks, unit_vectors

pytestmark = pytest.mark.skipif(not has_test_hooks(), reason="needs a NORVEX_TEST_HOOKS build")

KEYS = ["a", "b", "c"]
LONG = "L" * 150  # longer than the index keeps as a value: evaluated instead

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-2, 3),
    st.sampled_from([0.0, -0.0, 1.0, 2.5, -1.5]),
    st.sampled_from(["", "x", "xy", "yx", "\u00e9", LONG, LONG + "z"]),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=2), st.dictionaries(st.sampled_from(KEYS + ["d.e"]), inner, max_size=2)
    ),
    max_leaves=4,
)
metadatas = st.dictionaries(st.sampled_from(KEYS), values, max_size=3)
paths = st.sampled_from(["a", "b", "c", "a.a", "a.b", "b.c.a", "zz"])


def conditions():
    def op(name):
        if name in ("$in", "$nin"):
            return st.lists(st.one_of(scalars, values), max_size=3)
        if name == "$exists":
            return st.booleans()
        if name == "$contains":
            return st.sampled_from(["", "x", "y", "L"])
        if name in ("$gt", "$gte", "$lt", "$lte"):
            return st.one_of(st.integers(-2, 3), st.sampled_from([0.0, -0.0, 1.5, "x", "y", LONG]))
        return values  # $eq, $ne

    names = ["$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$exists", "$contains"]
    operator_objects = st.lists(st.sampled_from(names), min_size=1, max_size=2, unique=True).flatmap(
        lambda chosen: st.fixed_dictionaries({n: op(n) for n in chosen})
    )
    return st.one_of(scalars, operator_objects)


filters = st.recursive(
    st.dictionaries(paths, conditions(), min_size=1, max_size=2),
    lambda inner: st.one_of(
        st.fixed_dictionaries({"$and": st.lists(inner, min_size=1, max_size=3)}),
        st.fixed_dictionaries({"$or": st.lists(inner, min_size=1, max_size=3)}),
        st.tuples(inner, inner).map(lambda pair: {**pair[0], **pair[1]}),
    ),
    max_leaves=5,
)

# What happens to the database between two comparisons.
steps = st.one_of(
    st.tuples(st.just("insert"), st.lists(metadatas, min_size=1, max_size=8)),
    st.tuples(st.just("upsert"), st.integers(0, 40), metadatas),
    st.tuples(st.just("update_metadata"), st.integers(0, 40), metadatas),
    st.tuples(st.just("delete"), st.integers(0, 40)),
    st.tuples(st.just("delete_where"), filters),
    st.tuples(st.just("flush")),
    st.tuples(st.just("reopen")),
)


def value_text(v):
    return v if isinstance(v, str) else json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def check(db, fs):
    ids = db.list_ids()
    records = dict(zip(ids, db.get_many(ids)))
    for f in fs:
        expected = db._list_ids_evaluated(f)
        assert db.list_ids(where_filter=f) == expected, f
        assert db.count(filter=f) == len(expected), f
        assert db.list_ids(where_filter=f, limit=2, offset=1) == expected[1:3], f
        if ids:
            hits = db.search(unit_vectors(1, seed=3)[0], len(ids), filter=f)
            assert sorted(h["id"] for h in hits) == sorted(expected), f
    for path in ["a", "b", "a.a", "b.c"]:
        counts = {}
        for rid in ids:
            v = records[rid]["metadata"]
            for part in path.split("."):
                v = v.get(part, KeyError) if isinstance(v, dict) else KeyError
            if v is not KeyError:
                counts[value_text(v)] = counts.get(value_text(v), 0) + 1
        assert db.list_metadata_values(path) == counts, path


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(script=st.lists(steps, min_size=1, max_size=8), fs=st.lists(filters, min_size=1, max_size=4))
def test_planned_filters_match_evaluation(script, fs):
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/db"
        db = norvex.Database.open(path, dimension=DIM, rerank_precision="f32")
        vectors = unit_vectors(64, seed=11)
        next_id = 0
        for step in script:
            kind = step[0]
            if kind == "insert":
                n = len(step[1])
                ids = [f"r{next_id + i}" for i in range(n)]
                db.insert_batch(ids, vectors[next_id % 32 : next_id % 32 + n], step[1])
                next_id += n
            elif kind == "upsert":
                db.upsert(f"r{step[1]}", vectors[step[1] % 64], metadata=step[2])
                next_id = max(next_id, step[1] + 1)
            elif kind == "update_metadata":
                if f"r{step[1]}" in db:
                    db.update_metadata(f"r{step[1]}", metadata=step[2])
            elif kind == "delete":
                db.delete(f"r{step[1]}")
            elif kind == "delete_where":
                db.delete_batch(where_filter=step[1])
            elif kind == "flush":
                db.flush()
            else:
                db.close()
                db = norvex.Database.open(path, dimension=DIM, rerank_precision="f32")
            check(db, fs)
        db.close()


@pytest.mark.parametrize(
    "f, share",
    [({"g": 3}, 0.01), ({"g": {"$lt": 50}}, 0.5), ({"$or": [{"g": 1}, {"h": {"$exists": True}}]}, 0.02)],
)
def test_graph_search_with_filter_returns_only_matches(db, f, share):
    """A narrow filter is answered by scoring its matches, a broad one by the walk: either way
    every hit matches, and none is missing."""
    n = 3000
    vectors = unit_vectors(n, seed=5)
    metas = [{"g": i % 100, **({"h": 1} if i % 100 == 2 else {})} for i in range(n)]
    db.insert_batch([f"v{i}" for i in range(n)], vectors, metas)
    db.create_index()
    allowed = set(db._list_ids_evaluated(f))
    assert len(allowed) == int(n * share)
    for q in unit_vectors(8, seed=6):
        hits = db.search(q, 10, filter=f, _use_ann=True)
        assert len(hits) == 10
        assert {h["id"] for h in hits} <= allowed
        if share < 0.05:
            exact = db.search(q, 10, filter=f)
            assert [h["id"] for h in hits] == [h["id"] for h in exact]
