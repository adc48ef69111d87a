"""Metadata filters at the Python surface: malformed filters raise ValueError in every method
that takes one, before any work; well-formed filters keep their meaning."""

import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import unit_vectors

N = 30


@pytest.fixture
def filled(db):
    """N unit vectors; even rows have kind A, odd rows kind B; "i" is the row number."""
    vectors = unit_vectors(N, seed=7)
    ids = [f"v{i}" for i in range(N)]
    metadatas = [{"kind": "A" if i % 2 == 0 else "B", "i": i} for i in range(N)]
    db.insert_batch(ids, vectors, metadatas)
    return db, vectors


# Every method that takes a filter, called with `f` in the filter's place.
FILTER_METHODS = {
    "search": lambda db, q, f: db.search(q[0], 5, filter=f),
    "search_ann": lambda db, q, f: db.search(q[0], 5, filter=f, _use_ann=True),
    "query": lambda db, q, f: db.query(q[:2], n_results=3, where_filter=f),
    "count": lambda db, q, f: db.count(filter=f),
    "list_ids": lambda db, q, f: db.list_ids(where_filter=f, limit=4, offset=1),
    "delete_batch": lambda db, q, f: db.delete_batch(where_filter=f),
    "delete_batch_with_ids": lambda db, q, f: db.delete_batch(["v0", "v1"], where_filter=f),
}

MALFORMED = [
    # operators outside the table
    ({"year": {"$gtt": 2020}}, "unknown operator '$gtt' at 'year'"),
    ({"kind": {"$regex": "A.*"}}, "unknown operator '$regex' at 'kind'"),
    ({"kind": {"$eq": "A", "$bogus": None}}, "unknown operator '$bogus' at 'kind'"),
    ({"kind": {"eq": "A"}}, "unknown operator 'eq' at 'kind'"),
    ({"kind": {"$or": [{"i": 1}]}}, "unknown operator '$or' at 'kind'"),
    # combinators that are not non-empty lists of filters
    ({"$and": {"kind": "A"}}, "'$and' takes a non-empty list of filters, got dict"),
    ({"$or": {"kind": "A"}}, "'$or' takes a non-empty list of filters, got dict"),
    ({"$and": []}, "'$and' takes a non-empty list of filters, got an empty list"),
    ({"$or": []}, "'$or' takes a non-empty list of filters, got an empty list"),
    ({"$or": "kind"}, "'$or' takes a non-empty list of filters, got str"),
    ({"$and": None}, "'$and' takes a non-empty list of filters, got None"),
    ({"$and": [{"kind": "A"}, 3]}, "'$and' takes a list of filters, got int at index 1"),
    ({"$or": [1, "x"]}, "'$or' takes a non-empty list of filters, got a list holding no filter"),
    # operands of a type the operator cannot interpret
    ({"kind": {"$in": "A"}}, "'$in' takes a list, got str at 'kind'"),
    ({"kind": {"$in": {"A": 1}}}, "'$in' takes a list, got dict at 'kind'"),
    ({"kind": {"$nin": 3}}, "'$nin' takes a list, got int at 'kind'"),
    ({"i": {"$gt": None}}, "'$gt' takes a number or a str, got None at 'i'"),
    ({"i": {"$gte": True}}, "'$gte' takes a number or a str, got bool at 'i'"),
    ({"i": {"$lt": [3]}}, "'$lt' takes a number or a str, got list at 'i'"),
    ({"i": {"$lte": {"x": 1}}}, "'$lte' takes a number or a str, got dict at 'i'"),
    ({"i": {"$exists": 1}}, "'$exists' takes a bool, got int at 'i'"),
    ({"kind": {"$contains": 1.5}}, "'$contains' takes a str, got float at 'kind'"),
    # a value that is no metadata value, and one the conversion turns into null (a NaN)
    ({"i": {"$in": (1, 2)}}, "value at 'i.$in' has type 'tuple', which is not a metadata value: "
                             "use None, bool, int, float, str, list or dict"),
    ({"i": {"$gt": float("nan")}}, "'$gt' takes a number or a str, got None at 'i'"),
    # faults below the top level name where they are
    ({"$and": [{"kind": "A"}, {"i": {"$gtt": 1}}]}, "unknown operator '$gtt' at '$and[1].i'"),
    ({"$or": [{"kind": "B"}, {"$and": []}]},
     "'$and' takes a non-empty list of filters, got an empty list at '$or[1]'"),
    ({"$or": [{"$and": [{"kind": {"$in": "B"}}]}]},
     "'$in' takes a list, got str at '$or[0].$and[0].kind'"),
    # the fault is found even beside conditions that would fail first
    ({"kind": "nothing", "z": {"$gtt": 1}}, "unknown operator '$gtt' at 'z'"),
]


@pytest.mark.parametrize("method", sorted(FILTER_METHODS))
@pytest.mark.parametrize("bad, problem", MALFORMED, ids=[str(m[0]) for m in MALFORMED])
def test_malformed_filter_raises_value_error_and_changes_nothing(filled, method, bad, problem):
    db, vectors = filled
    before = db.list_all()
    with pytest.raises(ValueError, match="^" + re.escape("invalid filter: " + problem) + "$"):
        FILTER_METHODS[method](db, vectors, bad)
    assert db.list_all() == before  # delete_batch deleted nothing, not even its listed ids
    assert db.count() == N


# Well-formed filters, including ones that match nothing, with the number of rows they match.
WELL_FORMED = [
    ({}, N),
    ({"kind": "A"}, N // 2),
    ({"kind": None}, 0),
    ({"kind": {}}, N),
    ({"i": 3}, 1),
    ({"i": 3.0}, 0),  # equality keeps the number form
    ({"i": {"$eq": 3}}, 1),
    ({"i": {"$ne": 3}}, N - 1),
    ({"i": {"$gte": 3.0, "$lte": 3.0}}, 1),  # ordering does not
    ({"i": {"$gt": 25}}, 4),
    ({"i": {"$lt": 2}}, 2),
    ({"i": {"$gt": "x"}}, 0),  # a number field against a str operand: no match, no error
    ({"kind": {"$gt": 3}}, 0),
    ({"kind": {"$gte": "B"}}, N // 2),
    ({"i": {"$in": []}}, 0),
    ({"i": {"$in": [1, 2, "x"]}}, 2),
    ({"i": {"$nin": []}}, N),
    ({"kind": {"$nin": ["A"]}}, N // 2),
    ({"i": {"$exists": True}}, N),
    ({"missing": {"$exists": False}}, N),
    ({"kind": {"$contains": ""}}, N),
    ({"i": {"$contains": ""}}, 0),
    ({"kind": {"$eq": {"$gtt": 1}}}, 0),  # $eq takes any value, operator-like or not
    ({"kind": ["A"]}, 0),
    ({"$gtt": 1}, 0),  # a top-level key that is not a combinator is a field path
    ({"i.j": 1}, 0),
    ({"$and": [{"kind": "A"}, {"i": {"$lt": 10}}]}, 5),
    ({"$and": [{}]}, N),
    ({"$or": [{"i": {"$gte": 28}}, {"i": {"$lte": 1}}]}, 4),
    ({"$or": [1, {"kind": "A"}, None]}, N // 2),  # non-filter elements of $or are skipped
    ({"$or": [{"$and": [{"kind": "B"}, {"i": {"$in": [1, 3]}}]}, {"i": 0}], "i": {"$ne": 3}}, 2),
]


@pytest.mark.parametrize("good, expected", WELL_FORMED, ids=[str(w[0]) for w in WELL_FORMED])
def test_well_formed_filter_keeps_its_meaning(filled, good, expected):
    db, vectors = filled
    assert db.count(filter=good) == expected
    assert len(db.list_ids(where_filter=good)) == expected
    assert len(db.search(vectors[0], N, filter=good)) == expected
    assert [len(row) for row in db.query(vectors[:2], n_results=N, where_filter=good)] == [
        expected, expected]


def test_delete_batch_with_a_well_formed_filter_that_matches_nothing(filled):
    db, _ = filled
    assert db.delete_batch(where_filter={"i": {"$in": []}}) == 0
    assert db.delete_batch(["v0"], where_filter={"kind": {"$gt": 3}}) == 1
    assert db.count() == N - 1


# The grammar of well-formed filters.
FIELDS = st.sampled_from(["kind", "i", "a.b", "missing", "$gtt", ""])
SCALARS = (st.none() | st.booleans() | st.integers(-(2**63), 2**63 - 1)
           | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=4))
VALUES = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=3)
                      | st.dictionaries(st.text(max_size=3), inner, max_size=3), max_leaves=6)
ORDERED = (st.integers(-(2**63), 2**63 - 1) | st.floats(allow_nan=False, allow_infinity=False)
           | st.text(max_size=4))
OPERATORS = st.fixed_dictionaries({}, optional={
    "$eq": VALUES, "$ne": VALUES, "$gt": ORDERED, "$gte": ORDERED, "$lt": ORDERED,
    "$lte": ORDERED, "$in": st.lists(VALUES, max_size=3), "$nin": st.lists(VALUES, max_size=3),
    "$exists": st.booleans(), "$contains": st.text(max_size=3),
})
# A plain condition is an equality with any value but a dict (a dict is an operator object).
CONDITIONS = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=3), max_leaves=4) | OPERATORS
FIELD_FILTERS = st.dictionaries(FIELDS, CONDITIONS, max_size=3)


def or_list(filters):
    # at least one filter; other elements are skipped by matching and allowed
    return st.builds(lambda fs, others, first: others + fs if first else fs + others,
                     st.lists(filters, min_size=1, max_size=3),
                     st.lists(SCALARS | st.lists(SCALARS, max_size=2), max_size=2),
                     st.booleans())


FILTERS = st.recursive(FIELD_FILTERS, lambda inner: st.builds(
    lambda fields, combinators: {**fields, **combinators},
    FIELD_FILTERS,
    st.fixed_dictionaries({}, optional={"$and": st.lists(inner, min_size=1, max_size=3),
                                        "$or": or_list(inner)})), max_leaves=8)


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(FILTERS)
def test_every_filter_of_the_grammar_is_accepted(filled, good):
    db, vectors = filled
    n = db.count(filter=good)
    assert 0 <= n <= N
    assert len(db.list_ids(where_filter=good)) == n


@settings(max_examples=50, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(FILTERS, st.sampled_from(MALFORMED))
def test_a_malformed_part_anywhere_is_refused(filled, good, bad_case):
    db, _ = filled
    bad, _ = bad_case
    with pytest.raises(ValueError, match="^invalid filter: "):
        db.count(filter={"$and": [good, bad]})
    with pytest.raises(ValueError, match="^invalid filter: "):
        db.count(filter={"$or": [bad, good]})
