"""The graph build against hnswlib's (M = 16, ef_construction = 200) on one data set: build
seconds (wall and process CPU) at --threads CPUs, then recall@10 and queries per second (one
query at a time, one thread) at several list sizes. norvex builds with create_index()'s
defaults on bits = 4 codes with f16 raw vectors for reranking (--raw none: without raw
vectors, codes against codes).

    python bench/graph_build.py --set scaled --n 20000 --d 384 --threads 1 --hnsw

Pins the process to CPUs 0..threads-1 (norvex's pool sizes itself from the mask). --level avx2
(the default) needs a -DNORVEX_TEST_HOOKS=ON build; --level native runs the widest kernels.
"""
import argparse, os, sys, time, tempfile, shutil, json
import numpy as np
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_sets as ds
ap = argparse.ArgumentParser()
ap.add_argument("--set", default="scaled"); ap.add_argument("--n", type=int, default=20000)
ap.add_argument("--d", type=int, default=384); ap.add_argument("--queries", type=int, default=500)
ap.add_argument("--threads", type=int, default=1); ap.add_argument("--level", default="avx2")
ap.add_argument("--hnsw", action="store_true"); ap.add_argument("--sweep", default="10,20,40,80,120,200")
ap.add_argument("--build-only", action="store_true")
ap.add_argument("--clusters", type=int, default=None,
                help="clusters of the clustered set (default n // 1000; compare.py uses 1000)")
ap.add_argument("--raw", default="f16", choices=["f16", "f32", "none"], help="rerank_precision")
a = ap.parse_args()
os.sched_setaffinity(0, set(range(a.threads)))
class A: pass
args = A(); args.n=a.n; args.queries=a.queries; args.d=a.d; args.scaled_d=a.d; args.clusters=a.clusters or max(10, a.n//1000); args.seed=1
data = ds.make(a.set, args)
x, q, truth = data["x"], data["q"], data["truth"]
sweep = [int(s) for s in a.sweep.split(",")]
out = {"set": a.set, "n": a.n, "d": a.d, "threads": a.threads}
import norvex
if a.level != "native":
    norvex.Database._set_simd_level(a.level)
path = tempfile.mkdtemp()
raw = {} if a.raw == "none" else dict(rerank_precision=a.raw)
db = norvex.Database.open(path, dimension=a.d, metric=data["metric"], bits=4, rerank=True, **raw)
for s in range(0, len(x), 20000):
    db.insert_batch([str(i) for i in range(s, min(len(x), s+20000))], x[s:s+20000])
db.flush()
c = time.process_time(); t = time.perf_counter(); db.create_index(); out["norvex_build_s"] = round(time.perf_counter() - t, 2); out["norvex_build_cpu_s"] = round(time.process_time() - c, 2)
if not a.build_only:
    curve = {}
    for ls in sweep:
        found = []
        t = time.perf_counter()
        for v in q:
            found.append([int(h["id"]) for h in db.search(v, ds.K, _use_ann=True, ann_search_list_size=ls, include=["id"])])
        el = time.perf_counter() - t
        curve[ls] = (round(ds.recall(found, truth), 4), round(len(q)/el, 1))
    out["norvex_curve"] = curve
db.close(); shutil.rmtree(path, ignore_errors=True)
if a.hnsw:
    import hnswlib
    space = "ip" if data["metric"] == "ip" else "cosine"
    p = hnswlib.Index(space=space, dim=a.d); p.init_index(max_elements=len(x), M=16, ef_construction=200, random_seed=1)
    p.set_num_threads(a.threads)
    c = time.process_time(); t = time.perf_counter(); p.add_items(x, np.arange(len(x)), num_threads=a.threads); out["hnsw_build_s"] = round(time.perf_counter() - t, 2); out["hnsw_build_cpu_s"] = round(time.process_time() - c, 2)
    p.set_num_threads(1)
    curve = {}
    for ls in sweep:
        p.set_ef(max(ls, ds.K))
        t = time.perf_counter()
        found = [p.knn_query(v.reshape(1,-1), k=ds.K)[0][0].tolist() for v in q]
        el = time.perf_counter() - t
        curve[ls] = (round(ds.recall(found, truth), 4), round(len(q)/el, 1))
    out["hnsw_curve"] = curve
print(json.dumps(out))
