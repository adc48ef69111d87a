"""The benchmark's report: the machine, one table per measurement and data set, two plots."""
from __future__ import annotations

import json
import os
import platform
from pathlib import Path

OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
# Instruction sets that decide which kernels norvex, NumPy's BLAS and the peers run.
ISA_FLAGS = ("avx", "avx2", "fma", "f16c", "bmi2", "avx512f", "avx512dq", "avx512bw", "avx512vl",
             "avx512vbmi", "avx512_vnni", "avx512_bf16", "avx512_fp16")


def cpu_info() -> tuple[str, set[str]]:
    """(model name, flags) from /proc/cpuinfo."""
    model, flags = "", set()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name") and not model:
                model = line.split(":", 1)[1].strip()
            elif line.startswith("flags") and not flags:
                flags = set(line.split(":", 1)[1].split())
    except OSError:
        pass
    model = model or platform.processor() or "unknown CPU"
    return model, flags


def machine(meta: dict) -> list[str]:
    model, flags = cpu_info()
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    present = [f for f in ISA_FLAGS if f in flags]
    absent = [f for f in ("avx2", "fma", "avx512f", "avx512bw", "avx512vbmi") if f not in flags]
    lines = [f"- CPU: {model}, {os.cpu_count()} logical CPUs, {mem:.0f} GiB memory",
             "- Instruction sets: " + (" ".join(present) or "none of " + " ".join(ISA_FLAGS))
             + (f" (absent: {' '.join(absent)})" if absent else ""),
             f"- norvex SIMD level: {meta['native_level']} native; rows at: "
             + ", ".join(meta["levels"])]
    lines += [f"  - {note}" for note in meta["level_notes"]]
    lines.append(f"- OS: {platform.platform()}; Python {platform.python_version()}")
    versions = []
    from importlib import metadata
    for dist in ("norvex", "numpy", "faiss-cpu", "hnswlib", "usearch", "threadpoolctl"):
        try:
            versions.append(f"{dist} {metadata.version(dist)}")
        except metadata.PackageNotFoundError:
            versions.append(f"{dist} missing")
    lines.append("- Versions: " + ", ".join(versions))
    for t, blas in sorted(meta["blas"].items()):
        text = "; ".join(f"{b['internal_api']} {b['version']}, kernel {b['architecture']}, "
                         f"{b['num_threads']} thread(s)" for b in blas) or "none found"
        lines.append(f"- NumPy BLAS in its {t}-thread child (threadpoolctl): {text}")
    env = meta["overrides"]
    lines.append("- " + (f"Environment sets {env}: removed for the NumPy child only, so that "
                         "its OpenBLAS picks the kernel for this CPU; the other children keep them"
                         if env else f"{' and '.join(OVERRIDES)}: not set"))
    lines.append(f"- Load average (1, 5, 15 min) before: {tuple(meta['loads'][0])}, after: "
                 f"{tuple(meta['loads'][1])}; run time {meta['elapsed'] / 60:.1f} min")
    if meta.get("note"):
        lines.append(f"- {meta['note']}")
    lines += ["", "Times are wall-clock. Other work on the machine slows whatever runs beside "
              "it, so absolute figures move between runs; the ratios to NumPy are taken within "
              "one run, a few minutes apart, and move less."]
    return lines


def jobs(results: list, section: str, **match) -> list:
    return [r for r in results if r["job"]["section"] == section
            and all(r["job"].get(k) == v for k, v in match.items())]


def fmt(v, spec=".1f"):
    return "-" if v is None else format(v, spec)


def exhaustive_table(results, ds, threads) -> list[str]:
    md = ["| threads | method | SIMD | queries/s | × NumPy 1 query | × NumPy 100 rows | "
          "recall@10 | bytes/vector | queries |", "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    for t in threads:
        numpy_rows = [r for j in jobs(results, "numpy", dataset=ds, threads=t)
                      for r in j["out"]["rows"]]
        single = next((r["qps"] for r in numpy_rows if not r.get("batch")), None)
        batch = next((r["qps"] for r in numpy_rows if r.get("batch")), None)
        for j in jobs(results, "norvex", dataset=ds, threads=t):
            for r in j["out"]:
                md.append(f"| {t} | {r['method']} | {j['job']['level']} | {r['qps']:.1f} | "
                          f"{fmt(single and r['qps'] / single, '.2f')} | "
                          f"{fmt(batch and r['qps'] / batch, '.2f')} | {r['recall']:.3f} | "
                          f"{r['bytes']:.0f} | {r['queries']} |")
        peers = numpy_rows + [r for j in jobs(results, "peers", dataset=ds, threads=t)
                              for r in j["out"]]
        for r in peers:
            md.append(f"| {t} | {r['method']} | - | {r['qps']:.1f} | - | - | {r['recall']:.3f} | "
                      f"{r['bytes']:.0f} | {r['queries']} |")
    return md


def ann_name(job: dict) -> str:
    """The system, with the SIMD level for norvex's rows."""
    return job["system"] + (f" ({job['level']})" if job.get("level") else "")


def ann_table(results, ds) -> list[str]:
    md = ["| threads | index | built with | build s | memory MiB | bytes/vector | parameter | "
          "queries/s | recall@10 |", "|---|---|---|---:|---:|---:|---|---:|---:|"]
    for j in jobs(results, "ann", dataset=ds):
        t, name, r = j["job"]["threads"], ann_name(j["job"]), j["out"]
        if "error" in r:
            md.append(f"| {t} | {name} | - | - | - | - | - | - | not available: {r['error']} |")
            continue
        head = (f"| {t} | {name} | {r['build_params']} | {r['build_s']:.1f} | "
                f"{r['rss'] / 2**20:.0f} | {r['bytes']:.0f} |")
        for c in r["curve"]:
            md.append(f"{head} {r['param']}={c['param']} | {c['qps']:.0f} | {c['recall']:.3f} |")
        if "exact" in r:
            md.append(f"{head} exact=True | {r['exact']['qps']:.0f} | "
                      f"{r['exact']['recall']:.3f} |")
    return md


def filtered_section(results, info) -> list[str]:
    md = ["## Filtered search", "",
          f"{info['text']}. Filters (norvex's metadata filter; hnswlib gets the same allowed "
          "labels as its knn_query filter callable, faiss as an IDSelectorBitmap in its "
          "SearchParameters): "
          + "; ".join(f"{name} `{json.dumps(f)}`" for name, f in info["filters"])
          + ". One thread, one query at a time; recall@10 against the exact filtered top 10 "
          "(all matches when fewer); × unfiltered: queries/s over the same search's without "
          "a filter. Recall counts distinct ids: hnswlib's BFIndex (0.8.0) was seen to return "
          "one allowed label several times under a filter, which lowers its recall.", "",
          "| system | search | filter | queries/s | × unfiltered | recall@10 | queries |",
          "|---|---|---|---:|---:|---:|---:|"]
    counts = []
    for j in jobs(results, "filtered"):
        system = j["job"]["system"] + (f" ({j['job']['level']})" if j["job"].get("level") else "")
        for r in j["out"]:
            if "count_ms" in r:
                counts.append(f"| {system} | {r['filter']} | {r['count_ms']:.3f} |")
                continue
            md.append(f"| {system} | {r['search']} | {r['filter']} | "
                      f"{r['qps']:.1f} | {r['ratio']:.2f} | {r['recall']:.3f} | "
                      f"{r['queries']} |")
    if counts:
        md += ["", "`count(filter)`, milliseconds per call (best of three rounds of 200):", "",
               "| system | filter | ms |", "|---|---|---:|"] + counts
    return md + [""]


def write(out: Path, saved: dict) -> None:
    meta, results = saved["meta"], saved["results"]
    threads, sets = meta["threads"], meta["sets"]
    md = ["# Benchmarks", "",
          "Produced by `bench/compare.py`; rerun it to refresh this page.", "",
          "## Command", "", "```", meta["command"], "```", "", "## Machine", ""]
    md += machine(meta)
    md += ["", "## Data", ""]
    md += [f"- {ds}: {text}; ground truth by exact float64 scores in NumPy; recall@10."
           for ds, text in sets.items()]
    md += ["", "Every measurement runs in a child process pinned to the first T CPUs; norvex's "
           "worker pool sizes itself from that mask and every peer is told T threads "
           "(threadpoolctl for NumPy, omp_set_num_threads for faiss, num_threads/threads for "
           "hnswlib and usearch). "
           + (f"A single-query loop stops after {meta['budget']:g} s (at least 50 queries; the "
              "`queries` column); " if meta["budget"] else "Single-query loops run every query; ")
           + "batch rows "
           "time one call with the first 100 queries. Bytes/vector: what a search reads per "
           "vector (norvex: code record plus raw vector if kept; peers: their code or row "
           "size), plus the graph or lists for approximate indexes (their serialised size).", ""]
    for ds in sets:
        md += [f"## Exhaustive search and batch query: {ds}", ""]
        md += exhaustive_table(results, ds, threads)
        md += ["", f"## Approximate search: {ds}", ""]
        md += ann_table(results, ds)
        md.append("")
    md += ["Approximate search runs one query at a time (one thread per query in every "
           "library); T threads serve the build. Memory: growth of the process's resident set "
           "while building (peers), or of a fresh process that reopens the index and runs "
           "every query at the largest list size (norvex, which maps its files).", ""]

    if meta.get("filtered"):
        md += filtered_section(results, meta["filtered"])

    md += ["## Ingest", "", "| threads | method | vectors/s |", "|---|---|---:|"]
    for j in jobs(results, "ingest"):
        md += [f"| {j['job']['threads']} | {r['method']} | {r['per_s']:.0f} |" for r in j["out"]]
    first = next(iter(sets))
    for j in jobs(results, "ann", dataset=first):
        if "build_s" in j["out"]:
            md.append(f"| {j['job']['threads']} | {ann_name(j['job'])} build "
                      f"({j['out']['build_params']}) | {meta['n'] / j['out']['build_s']:.0f} |")
    md.append("")

    for j in jobs(results, "footprint"):
        f, d = j["out"], meta["d"]
        md += ["## Footprint", "",
               f"- Bytes on disk per vector (d = {d}, b = 4, no raw vectors, ids of up to "
               f"{len(str(meta['n'] - 1))} digits, no metadata): {f['disk_per_vector']:.1f}; "
               f"the code record is {f['code_bytes']} bytes",
               f"- Files: {f['files']}",
               f"- Database of {f['open_n']} vectors (d = 128, metadata {{\"i\": n}}): open "
               f"{f['open_s'] * 1000:.0f} ms, resident memory after open "
               f"{f['open_rss'] / 2**20:.0f} MiB, {f['open_disk_per_vector']:.1f} bytes per "
               "vector on disk", ""]
    (out / "benchmarks.md").write_text("\n".join(md) + "\n")
    plots(out, meta, results)


def plot_points(results, ds, t, native) -> list[dict]:
    """Single-query exhaustive rows at t threads (norvex at its native level only)."""
    pts = []
    for section in ("norvex", "numpy", "peers"):
        for j in jobs(results, section, dataset=ds, threads=t):
            if section == "norvex" and j["job"]["level"] != native:
                continue
            rows = j["out"]["rows"] if section == "numpy" else j["out"]
            pts += [r for r in rows if not r.get("batch")]
    return pts


def plots(out: Path, meta: dict, results: list) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sets = list(meta["sets"])
    t = min(meta["threads"])
    palette = plt.get_cmap("tab20").colors
    figs = {name: plt.subplots(1, len(sets), figsize=(8 * len(sets), 6), squeeze=False)
            for name in ("recall_qps", "bytes_recall")}
    for col, ds in enumerate(sets):
        ax_q = figs["recall_qps"][1][0][col]
        ax_b = figs["bytes_recall"][1][0][col]
        points = plot_points(results, ds, t, meta["native_level"])
        for i, r in enumerate(points):
            c = palette[i % len(palette)]
            ax_q.scatter(r["recall"], r["qps"], marker="s", color=c, label=r["method"])
            ax_b.scatter(r["bytes"], r["recall"], marker="s", color=c, label=r["method"])
        for i, j in enumerate(jobs(results, "ann", dataset=ds), start=len(points)):
            r, name, c = j["out"], ann_name(j["job"]), palette[i % len(palette)]
            if "curve" not in r:
                continue
            # The sweep only: a default-size point may repeat one of it or lie beyond it.
            sweep = [p for p in r["curve"] if not p.get("default") and not p.get("beam")]
            rec = [p["recall"] for p in sweep]
            ax_q.plot(rec, [p["qps"] for p in sweep], marker="o", color=c, label=name)
            narrow = [p for p in r["curve"] if p.get("beam")]
            if narrow:
                ax_q.plot([p["recall"] for p in narrow], [p["qps"] for p in narrow], marker="^",
                          linestyle="--", color=c, label=name + ", ann_upper_beam = list size")
            if "exact" in r:
                ax_q.scatter(r["exact"]["recall"], r["exact"]["qps"], marker="D", color=c,
                             label=name + ", exact=True")
            ax_b.plot([r["bytes"]] * len(rec), rec, marker="o", color=c, label=name)
        n_dim = f"{meta['n']} x {meta['dims'][ds]}"
        ax_q.set(xlabel="recall@10", ylabel="queries per second", yscale="log",
                 title=f"{ds} ({n_dim}); exhaustive: {t} thread(s)")
        ax_b.set(xlabel="bytes per vector (index as searched)", ylabel="recall@10",
                 xscale="log", title=f"{ds} ({n_dim}); approximate indexes: their sweep's recalls")
        for ax in (ax_q, ax_b):
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=6)
    for name, (fig, _) in figs.items():
        fig.tight_layout()
        fig.savefig(out / f"{name}.png", dpi=100)
        plt.close(fig)
