"""The benchmark's data sets, their exact ground truth and recall@k.

Both sets are synthetic with fixed seeds, so every machine measures the same vectors:
- "clustered": unit vectors around random centres (metric "ip", which equals cosine on them);
- "scaled": Gaussian vectors whose per-dimension scales are spread log-uniformly over two
  decades (0.1 to 10), then rotated by a random orthogonal matrix, so that the scale lies along
  no axis; not unit-normalised, metric "cosine".
"""
from __future__ import annotations

import numpy as np

K = 10


def clustered(n: int, queries: int, d: int, clusters: int, seed: int):
    """n data vectors and `queries` query vectors around the same cluster centres."""
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, d)).astype(np.float32)

    def around(count: int) -> np.ndarray:
        v = centers[rng.integers(0, clusters, count)]
        v = v + 0.6 * rng.standard_normal((count, d)).astype(np.float32)
        return (v / np.linalg.norm(v, axis=1, keepdims=True)).astype(np.float32)

    return around(n), around(queries)


def scaled_rotated(n: int, queries: int, d: int, seed: int, low: float = 0.1,
                   high: float = 10.0):
    """n data and `queries` query vectors: N(0, diag(s)^2) with log-uniform s, rotated."""
    rng = np.random.default_rng(seed)
    scales = np.exp(rng.uniform(np.log(low), np.log(high), d))
    # Q of the QR of a Gaussian matrix, column signs fixed by R's diagonal: a uniformly random
    # rotation.
    g, r = np.linalg.qr(rng.standard_normal((d, d)))
    rotation = g * np.sign(np.diag(r))

    def draw(count: int) -> np.ndarray:
        out = np.empty((count, d), dtype=np.float32)
        for start in range(0, count, 20000):
            rows = min(20000, count - start)
            z = rng.standard_normal((rows, d)) * scales
            out[start:start + rows] = z @ rotation
        return out

    return draw(n), draw(queries)


def unit(x: np.ndarray) -> np.ndarray:
    """Rows divided by their norms (float32): what a cosine index stores."""
    norms = np.linalg.norm(x.astype(np.float64), axis=1, keepdims=True)
    return (x / np.maximum(norms, 1e-30)).astype(np.float32)


def ground_truth(x: np.ndarray, q: np.ndarray, k: int, metric: str = "ip") -> np.ndarray:
    """Ids of the exact top k of every query, best first, in float64 ("ip" or "cosine")."""
    x64 = x.astype(np.float64)
    q64 = q.astype(np.float64)
    if metric == "cosine":
        x64 /= np.linalg.norm(x64, axis=1, keepdims=True)
        q64 /= np.linalg.norm(q64, axis=1, keepdims=True)
    out = np.empty((len(q), k), dtype=np.int64)
    for start in range(0, len(q), 100):
        s = q64[start:start + 100] @ x64.T
        top = np.argpartition(-s, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(s, top, 1), axis=1)
        out[start:start + 100] = np.take_along_axis(top, order, 1)
    return out


def recall(found: list[list[int]], truth: np.ndarray) -> float:
    """recall@K over the queries answered (found[i] answers truth[i])."""
    if not found:
        return float("nan")
    hits = sum(len(set(list(f)[:K]) & set(t[:K].tolist())) for f, t in zip(found, truth))
    return hits / (K * len(found))


def make(name: str, args) -> dict:
    """The data set `name` at the sizes in args: vectors, queries, truth and a description."""
    if name == "clustered":
        x, q = clustered(args.n, args.queries, args.d, args.clusters, args.seed)
        metric = "ip"
        text = (f"{args.n} clustered unit vectors of dimension {args.d} ({args.clusters} "
                f"clusters, seed {args.seed}), {args.queries} queries from the same clusters; "
                "metric ip (equal to cosine on unit vectors)")
    elif name == "scaled":
        x, q = scaled_rotated(args.n, args.queries, args.scaled_d, args.seed + 1)
        metric = "cosine"
        text = (f"{args.n} Gaussian vectors of dimension {args.scaled_d} with per-dimension "
                "scales log-uniform in 0.1..10 (two decades), randomly rotated (Q of the QR of "
                f"a Gaussian matrix), not normalised (seed {args.seed + 1}), {args.queries} "
                "queries from the same distribution; metric cosine")
    else:
        raise ValueError(f"unknown data set {name!r}: use clustered or scaled")
    return dict(name=name, metric=metric, x=x, q=q, truth=ground_truth(x, q, K, metric),
                text=text)
