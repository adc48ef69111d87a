"""Filtered search in norvex, hnswlib and faiss on the same data and the same allowed sets.

The data: clustered unit vectors (as embeddings are; the clusters drawn apart from the
metadata), or unit Gaussian vectors (no neighbourhood structure: every graph's recall is low),
with metadata {"g": i % 1000}, so that the filters below allow exactly 0.1%, 1%, 10% and 50%
of the records when n is a multiple of 1000. norvex gets
the metadata filter; hnswlib the equivalent label callable (knn_query(..., filter=)); faiss an
IDSelectorBitmap of the same ids (SearchParameters(sel=)). Recall@10 is against the exact
filtered top 10 (fewer when fewer records match); norvex also times count() under each
filter. Each function runs in a pinned child.
"""
from __future__ import annotations

import shutil
import tempfile
import time

import numpy as np

from data_sets import K, clustered
from measure import MIN_QUERIES

GROUPS = 1000
FILTERS = [
    ("0.1%", {"g": 7}),
    ("1%", {"g": {"$lt": 10}}),
    ("10%", {"g": {"$lt": 100}}),
    ("50%", {"g": {"$lt": 500}}),
]
SYSTEMS = ["norvex", "hnswlib", "faiss"]
HNSW_M, HNSW_EF_CONSTRUCTION = 16, 200


def masks(n: int) -> list[np.ndarray]:
    """The allowed records of each filter, computed apart from norvex's evaluator."""
    g = np.arange(n) % GROUPS
    return [g == 7, g < 10, g < 100, g < 500]


KINDS = ("clustered", "gaussian")


def make(n: int, queries: int, d: int, seed: int, kind: str = "clustered") -> dict:
    """Vectors, queries and the exact top K unfiltered, then of every filter (padded, -1)."""
    if kind == "clustered":
        clusters = max(10, n // 100)
        x, q = clustered(n, queries, d, clusters, seed)
        what = f"{n} clustered unit vectors of dimension {d} ({clusters} clusters, seed {seed})"
    elif kind == "gaussian":
        rng = np.random.default_rng(seed)
        x = rng.standard_normal((n, d)).astype(np.float32)
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        q = rng.standard_normal((queries, d)).astype(np.float32)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
        what = f"{n} unit Gaussian vectors of dimension {d} (seed {seed})"
    else:
        raise ValueError(f"unknown filtered data {kind!r}: use one of {', '.join(KINDS)}")
    x64 = x.astype(np.float64)
    truth = np.full((1 + len(FILTERS), queries, K), -1, dtype=np.int64)
    # 100 queries at a time: the full score matrix would take 800 MB at full size.
    for start in range(0, queries, 100):
        scores = q[start:start + 100].astype(np.float64) @ x64.T
        for f, mask in enumerate([np.ones(n, bool)] + masks(n)):
            s = np.where(mask, scores, -np.inf)
            k = min(K, int(mask.sum()))
            truth[f, start:start + 100, :k] = np.argpartition(-s, k - 1, axis=1)[:, :k]
    text = f"{what}, {queries} queries; metadata {{\"g\": i % {GROUPS}}}; metric ip"
    return dict(x=x, q=q, truth=truth, text=text)


def run_queries(one, q, truth, budget: float) -> dict:
    """Like measure.single_queries, with recall against a truth that may hold fewer than K."""
    one(q[0])
    hits = wanted = done = 0
    start = time.perf_counter()
    for v, t in zip(q, truth):
        found = set(list(one(v))[:K])
        want = {int(i) for i in t if i >= 0}
        hits += len(found & want)
        wanted += len(want)
        done += 1
        if budget and done >= MIN_QUERIES and time.perf_counter() - start > budget:
            break
    secs = time.perf_counter() - start
    return dict(qps=done / secs, recall=hits / wanted if wanted else float("nan"), queries=done)


def rows_of(search: str, one, q, truth, budget) -> list[dict]:
    """Rows of one search without and with each filter; one(i) searches with FILTERS[i]
    (None: no filter). QPS ratios are to the unfiltered row."""
    base = run_queries(one(None), q, truth[0], budget)
    rows = [dict(base, search=search, filter="none", ratio=1.0)]
    for i, (name, _) in enumerate(FILTERS):
        r = run_queries(one(i), q, truth[1 + i], budget)
        rows.append(dict(r, search=search, filter=name, ratio=r["qps"] / base["qps"]))
    return rows


def count_rows(db, n: int, calls: int = 200) -> list[dict]:
    """Milliseconds per count() under each filter (the best of three rounds of `calls`)."""
    rows = []
    for (name, f), mask in zip(FILTERS, masks(n)):
        if db.count(f) != int(mask.sum()):
            raise RuntimeError(f"count({f}) disagrees with the data")
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            for _ in range(calls):
                db.count(f)
            best = min(best, (time.perf_counter() - start) / calls)
        rows.append(dict(search="count()", filter=name, count_ms=best * 1e3))
    return rows


def norvex_filtered(ctx, data) -> list[dict]:
    import norvex

    x, q, truth = data["x"], data["q"], data["truth"]
    n, d = x.shape
    budget, ef = ctx["budget"], ctx["filter_ef"]
    path = tempfile.mkdtemp(dir=ctx["tmp"])
    db = norvex.Database.open(path, dimension=d, metric="ip", bits=4, rerank=True,
                              rerank_precision="f16")
    for s in range(0, n, 20000):
        e = min(n, s + 20000)
        db.insert_batch([str(i) for i in range(s, e)], x[s:e],
                        [{"g": i % GROUPS} for i in range(s, e)])
    db.flush()

    def ids(hits):
        return [int(h["id"]) for h in hits]

    def search(**kw):
        def one(i):
            f = {} if i is None else dict(filter=FILTERS[i][1])
            return lambda v: ids(db.search(v, K, include=["id"], **f, **kw))
        return one

    rows = rows_of("exhaustive", search(), q, truth, budget)
    rows += count_rows(db, n)
    db.create_index()
    rows += rows_of(f"graph, ann_search_list_size={ef}",
                    search(_use_ann=True, ann_search_list_size=ef), q, truth, budget)
    db.close()
    shutil.rmtree(path, ignore_errors=True)
    return rows


def hnswlib_filtered(ctx, data) -> list[dict]:
    import hnswlib

    t, budget, ef = ctx["threads"], ctx["budget"], ctx["filter_ef"]
    x, q, truth = data["x"], data["q"], data["truth"]
    n, d = x.shape
    # A list lookup: the callable runs once per visited label, in Python.
    allowed = [m.tolist() for m in masks(n)]

    def query(index):
        def one(i):
            if i is None:
                return lambda v: index.knn_query(v, k=K)[0][0].tolist()
            # hnswlib raises when fewer than k labels pass the filter.
            k, f = min(K, sum(allowed[i])), allowed[i].__getitem__
            return lambda v: index.knn_query(v, k=k, filter=f)[0][0].tolist()
        return one

    flat = hnswlib.BFIndex(space="ip", dim=d)
    flat.init_index(max_elements=n)
    flat.add_items(x, np.arange(n))
    rows = rows_of("exhaustive (BFIndex)", query(flat), q, truth, budget)
    del flat
    h = hnswlib.Index(space="ip", dim=d)
    h.init_index(max_elements=n, M=HNSW_M, ef_construction=HNSW_EF_CONSTRUCTION, random_seed=1)
    h.add_items(x, np.arange(n), num_threads=t)
    h.set_num_threads(t)
    h.set_ef(max(ef, K))
    rows += rows_of(f"graph (M={HNSW_M}), ef={ef}", query(h), q, truth, budget)
    return rows


def faiss_filtered(ctx, data) -> list[dict]:
    import faiss

    faiss.omp_set_num_threads(ctx["threads"])
    budget, ef = ctx["budget"], ctx["filter_ef"]
    x, q, truth = data["x"], data["q"], data["truth"]
    n, d = x.shape
    # The selectors point into these arrays, which must outlive every search.
    bits = [np.packbits(m, bitorder="little") for m in masks(n)]
    selectors = [faiss.IDSelectorBitmap(n, faiss.swig_ptr(b)) for b in bits]

    def query(index, params):
        def one(i):
            p = None if i is None else params(selectors[i])
            return lambda v: index.search(v[None], K, params=p)[1][0].tolist()
        return one

    flat = faiss.IndexFlatIP(d)
    flat.add(x)
    rows = rows_of("exhaustive (IndexFlatIP)",
                   query(flat, lambda sel: faiss.SearchParameters(sel=sel)), q, truth, budget)
    del flat
    h = faiss.IndexHNSWFlat(d, HNSW_M, faiss.METRIC_INNER_PRODUCT)
    h.hnsw.efConstruction = HNSW_EF_CONSTRUCTION
    h.add(x)
    h.hnsw.efSearch = max(ef, K)
    rows += rows_of(f"graph (IndexHNSWFlat, M={HNSW_M}), efSearch={ef}",
                    query(h, lambda sel: faiss.SearchParametersHNSW(sel=sel,
                                                                    efSearch=max(ef, K))),
                    q, truth, budget)
    return rows


RUNS = {"norvex": norvex_filtered, "hnswlib": hnswlib_filtered, "faiss": faiss_filtered}
