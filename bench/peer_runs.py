"""The peers' side of the benchmark: NumPy, faiss, hnswlib and usearch on the same data.

Each function runs inside a child process pinned to the job's CPUs and is told the same thread
count (ctx["threads"]). Peers without a cosine metric (NumPy, faiss, hnswlib) get unit-normalised
vectors on the cosine data set, as a user of them would store; usearch is given metric "cos"
on both sets (on the unit vectors of the clustered set it ranks as "ip").
"""
from __future__ import annotations

import os
import tempfile
import time

import numpy as np

from data_sets import K, unit
from measure import batch_query, rss_bytes, single_queries, timed

HNSW_M, HNSW_EF_CONSTRUCTION = 16, 200


def prepared(data) -> tuple[np.ndarray, np.ndarray]:
    """Vectors and queries as an inner-product index needs them for the data set's metric."""
    if data["metric"] == "cosine":
        return unit(data["x"]), unit(data["q"])
    return data["x"], data["q"]


def blas_info() -> list[dict]:
    """The BLAS libraries loaded in this process and the kernel each runs (threadpoolctl)."""
    from threadpoolctl import threadpool_info
    keys = ("internal_api", "version", "architecture", "num_threads", "threading_layer")
    return [{k: i.get(k) for k in keys} for i in threadpool_info() if i.get("user_api") == "blas"]


def numpy_exhaustive(ctx, data) -> dict:
    """NumPy float32 brute force: one query (GEMV) and 100 rows at once (GEMM)."""
    from threadpoolctl import threadpool_limits

    x, q = prepared(data)
    truth = data["truth"]
    with threadpool_limits(ctx["threads"]):
        blas = blas_info()

        def one(v):
            s = x @ v
            top = np.argpartition(-s, K)[:K]
            return top[np.argsort(-s[top])].tolist()

        def batch(b):
            s = b @ x.T
            top = np.argpartition(-s, K, axis=1)[:, :K]
            order = np.argsort(-np.take_along_axis(s, top, 1), 1)
            return np.take_along_axis(top, order, 1).tolist()

        size = 4 * x.shape[1]
        rows = [dict(single_queries(one, q, truth, ctx["budget"]),
                     method="NumPy float32 brute force", bytes=size),
                dict(batch_query(batch, q, truth, ctx["min_time"]),
                     method="NumPy float32 brute force (100 rows, GEMM)", bytes=size)]
    return dict(rows=rows, blas=blas)


def peers_exhaustive(ctx, data) -> list[dict]:
    import faiss
    import usearch.index as ui

    t = ctx["threads"]
    faiss.omp_set_num_threads(t)
    x, q = prepared(data)
    truth = data["truth"]
    d = x.shape[1]
    rows = []
    flat = faiss.IndexFlatIP(d)
    flat.add(x)
    sq = faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    sq.train(x[: min(len(x), 50000)])
    sq.add(x)
    for name, index in (("faiss IndexFlatIP", flat), ("faiss IndexScalarQuantizer 4-bit", sq)):
        size = index.sa_code_size()
        r = single_queries(lambda v: index.search(v[None], K)[1][0].tolist(), q, truth,
                           ctx["budget"])
        rows.append(dict(r, method=name, bytes=size))
        r = batch_query(lambda b: index.search(b, K)[1].tolist(), q, truth, ctx["min_time"])
        rows.append(dict(r, method=name + " (100 rows)", bytes=size))
    del flat, sq

    # usearch's brute force over float16 rows; its i8 form is measured on its index (ann).
    x16 = data["x"].astype(np.float16)
    q16 = data["q"].astype(np.float16)
    r = single_queries(lambda v: ui.search(x16, v, K, "cos", exact=True, threads=t).keys.tolist(),
                       q16, truth, ctx["budget"])
    rows.append(dict(r, method="usearch f16 exact search", bytes=2 * d))
    r = batch_query(lambda b: ui.search(x16, b, K, "cos", exact=True, threads=t).keys.tolist(),
                    q16, truth, ctx["min_time"])
    rows.append(dict(r, method="usearch f16 exact search (100 rows)", bytes=2 * d))
    return rows


def curve_of(search, setter, params, q, truth, budget) -> list[dict]:
    curve = []
    for p in params:
        setter(p)
        curve.append(dict(single_queries(search, q, truth, budget), param=p))
    return curve


def hnswlib_ann(ctx, data) -> dict:
    import hnswlib

    t = ctx["threads"]
    x, q = prepared(data)
    n, d = x.shape
    rss0 = rss_bytes()
    start = time.perf_counter()
    h = hnswlib.Index(space="ip", dim=d)
    h.init_index(max_elements=n, M=HNSW_M, ef_construction=HNSW_EF_CONSTRUCTION, random_seed=1)
    h.add_items(x, np.arange(n), num_threads=t)
    build = time.perf_counter() - start
    rss = rss_bytes() - rss0
    h.set_num_threads(t)
    with tempfile.TemporaryDirectory(dir=ctx["tmp"]) as tmp:
        h.save_index(os.path.join(tmp, "index.bin"))
        size = os.path.getsize(os.path.join(tmp, "index.bin")) / n
    curve = curve_of(lambda v: h.knn_query(v, k=K)[0][0].tolist(),
                     lambda ef: h.set_ef(max(ef, K)), ctx["ef_sweep"], q, data["truth"],
                     ctx["budget"])
    return dict(build_s=build, curve=curve, rss=rss, bytes=size, param="ef",
                build_params=f"M={HNSW_M}, ef_construction={HNSW_EF_CONSTRUCTION}")


def faiss_hnsw_ann(ctx, data) -> dict:
    import faiss

    faiss.omp_set_num_threads(ctx["threads"])
    x, q = prepared(data)
    n, d = x.shape
    rss0 = rss_bytes()
    start = time.perf_counter()
    index = faiss.IndexHNSWFlat(d, HNSW_M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = HNSW_EF_CONSTRUCTION
    index.add(x)
    build = time.perf_counter() - start
    rss = rss_bytes() - rss0
    size = faiss.serialize_index(index).nbytes / n

    def set_ef(ef):
        index.hnsw.efSearch = max(ef, K)
    curve = curve_of(lambda v: index.search(v[None], K)[1][0].tolist(), set_ef, ctx["ef_sweep"],
                     q, data["truth"], ctx["budget"])
    return dict(build_s=build, curve=curve, rss=rss, bytes=size, param="efSearch",
                build_params=f"M={HNSW_M}, efConstruction={HNSW_EF_CONSTRUCTION}")


def faiss_ivf_ann(ctx, data) -> dict:
    import faiss

    faiss.omp_set_num_threads(ctx["threads"])
    x, q = prepared(data)
    n, d = x.shape
    nlist = max(1, int(round(np.sqrt(n))))
    rss0 = rss_bytes()
    start = time.perf_counter()
    quantizer = faiss.IndexFlatIP(d)
    index = faiss.IndexIVFFlat(quantizer, d, nlist, faiss.METRIC_INNER_PRODUCT)
    index.train(x[: min(n, 50000)])
    index.add(x)
    build = time.perf_counter() - start
    rss = rss_bytes() - rss0
    size = faiss.serialize_index(index).nbytes / n

    def set_nprobe(p):
        index.nprobe = p
    probes = [p for p in ctx["nprobe_sweep"] if p <= nlist]
    curve = curve_of(lambda v: index.search(v[None], K)[1][0].tolist(), set_nprobe, probes, q,
                     data["truth"], ctx["budget"])
    return dict(build_s=build, curve=curve, rss=rss, bytes=size, param="nprobe",
                build_params=f"nlist={nlist}, trained on {min(n, 50000)}")


def usearch_ann(ctx, data, dtype: str) -> dict:
    """usearch's HNSW over `dtype` ("f16" or "i8") rows, and its exact search over them."""
    import usearch.index as ui

    t = ctx["threads"]
    x, q, truth = data["x"], data["q"], data["truth"]
    n, d = x.shape
    rss0 = rss_bytes()
    start = time.perf_counter()
    index = ui.Index(ndim=d, metric="cos", dtype=dtype, connectivity=HNSW_M,
                     expansion_add=HNSW_EF_CONSTRUCTION)
    index.add(np.arange(n), x, threads=t)
    build = time.perf_counter() - start
    rss = rss_bytes() - rss0
    size = index.serialized_length / n

    def set_ef(ef):
        index.expansion_search = max(ef, K)
    curve = curve_of(lambda v: index.search(v, K, threads=t).keys.tolist(), set_ef,
                     ctx["ef_sweep"], q, truth, ctx["budget"])
    exact = single_queries(lambda v: index.search(v, K, exact=True, threads=t).keys.tolist(), q,
                           truth, ctx["budget"])
    return dict(build_s=build, curve=curve, rss=rss, bytes=size, param="expansion_search",
                exact=exact, build_params=f"connectivity={HNSW_M}, "
                                          f"expansion_add={HNSW_EF_CONSTRUCTION}")


ANN = {
    "hnswlib": hnswlib_ann,
    "faiss IndexHNSWFlat": faiss_hnsw_ann,
    "faiss IndexIVFFlat": faiss_ivf_ann,
    "usearch HNSW f16": lambda ctx, data: usearch_ann(ctx, data, "f16"),
    "usearch HNSW i8": lambda ctx, data: usearch_ann(ctx, data, "i8"),
}


def ingest(ctx, data) -> list[dict]:
    import faiss

    faiss.omp_set_num_threads(ctx["threads"])
    x = data["x"]
    d = x.shape[1]
    rows = []
    flat = faiss.IndexFlatIP(d)
    _, secs = timed(lambda: flat.add(x))
    rows.append(dict(method="faiss IndexFlatIP add", per_s=len(x) / secs))
    sq = faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    sq.train(x[: min(len(x), 50000)])
    _, secs = timed(lambda: sq.add(x))
    rows.append(dict(method="faiss IndexScalarQuantizer 4-bit add (trained)", per_s=len(x) / secs))
    # The graph indexes' adds are their builds, timed in the approximate-search section.
    return rows
