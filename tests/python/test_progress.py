"""Progress reporting and cancellation (Ctrl-C, or an exception from the progress callable) of
the two long write methods, create_index and insert_batch."""

import json
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import norvex
from conftest import DIM, unit_vectors

BATCH = 4500  # three chunks: 2000, 2000, 500
INDEXED = 5000  # enough that a build with the default parameters lasts well over a second


def fill(db, n, seed=0):
    db.insert_batch([f"v{i}" for i in range(n)], unit_vectors(n, seed=seed))


def run_insert_batch(db, progress):
    db.insert_batch([f"v{i}" for i in range(BATCH)], unit_vectors(BATCH), progress=progress)


def run_create_index(db, progress):
    fill(db, 300)
    db.create_index(progress=progress)


METHODS = {"insert_batch": run_insert_batch, "create_index": run_create_index}


@pytest.mark.parametrize("method", METHODS)
def test_callable_sees_growing_counts_that_end_at_the_total(db, method):
    calls = []
    METHODS[method](db, lambda done, total: calls.append((done, total)))
    assert calls, method
    total = calls[-1][1]
    assert total > 0 and calls[-1] == (total, total)
    assert all(t == total for _, t in calls)
    assert all(type(d) is int and type(t) is int for d, t in calls)
    dones = [d for d, _ in calls]
    assert dones == sorted(dones)
    if method == "insert_batch":
        # Reported before the first chunk and after each one.
        assert calls == [(0, BATCH), (2000, BATCH), (4000, BATCH), (BATCH, BATCH)]


@pytest.mark.parametrize("method", METHODS)
def test_true_without_tqdm_writes_a_line_to_stderr(db, method, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # `import tqdm` now fails
    METHODS[method](db, True)
    err = capsys.readouterr().err
    final = re.search(rf"\r{method}: (\d+)/(\d+)\n$", err)
    assert final and final[1] == final[2] and int(final[2]) > 0, repr(err)


@pytest.mark.parametrize("method", METHODS)
def test_true_shows_a_tqdm_bar(db, method, capsys):
    pytest.importorskip("tqdm")
    METHODS[method](db, True)
    err = capsys.readouterr().err
    assert re.search(rf"{method}: 100%.* (\d+)/\1 ", err), repr(err)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("progress", [None, False, np.False_])
def test_no_progress_writes_nothing(db, method, progress, capsys):
    METHODS[method](db, progress)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("method", ["insert_batch", "create_index"])
@pytest.mark.parametrize("progress", [1, 0, "yes", 0.5, [print]])
def test_bad_progress_value_is_a_type_error_and_changes_nothing(db, method, progress):
    fill(db, 10)
    with pytest.raises(TypeError, match="^argument 'progress': "):
        if method == "insert_batch":
            db.insert_batch(["new"], unit_vectors(1), progress=progress)
        else:
            db.create_index(progress=progress)
    assert db.count() == 10
    assert db.stats()["has_index"] is False


class Stop(Exception):
    pass


def stop_at_first_call(done, total):
    raise Stop(f"{done}/{total}")


@pytest.mark.parametrize("previous_index", [False, True])
def test_raising_callable_stops_the_build_and_keeps_the_index(db, previous_index):
    fill(db, INDEXED)
    query = unit_vectors(1, seed=9)[0]
    if previous_index:
        db.create_index(ef_construction=8, n_refinements=0)
    before = db.search(query, 10, _use_ann=True)
    with pytest.raises(Stop) as stopped:
        db.create_index(progress=stop_at_first_call)
    done, total = map(int, str(stopped.value).split("/"))
    assert 0 <= done < total  # stopped during the build, not after it
    assert db.stats()["has_index"] is previous_index
    assert db.search(query, 10, _use_ann=True) == before
    # The lock was left usable: a later build works.
    db.create_index(ef_construction=8, n_refinements=0)
    assert db.stats()["has_index"] is True


def test_raising_callable_stops_the_batch_after_whole_chunks(db):
    def stop_after_two_chunks(done, total):
        if done == 4000:
            raise Stop

    with pytest.raises(Stop):
        db.insert_batch([f"v{i}" for i in range(BATCH)], unit_vectors(BATCH),
                        progress=stop_after_two_chunks)
    assert db.count() == 4000
    assert db.get("v3999") is not None and db.get("v4000") is None


# --- Ctrl-C ---------------------------------------------------------------------------------

# Runs in a child process, which sends itself SIGINT from another thread while the main
# thread is inside the call, and prints what it saw as JSON.
CTRL_C = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    import norvex

    path, method = sys.argv[1], sys.argv[2]
    # A shell that starts a job in the background leaves SIGINT ignored in it, and Python keeps
    # an inherited SIG_IGN: install the handler that raises KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(1)
    db = norvex.Database.open(path, dimension=64)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    query = rng.standard_normal(64).astype(np.float32)
    out = {}
    if method == "create_index":
        n = 50000
        db.insert_batch([f"v{i}" for i in range(n)], rng.standard_normal((n, 64), np.float32))
        db.create_index(ef_construction=8, n_refinements=0)  # the previous index
        out["before"] = db.search(query, 10, _use_ann=True)
        threading.Timer(1.0, interrupt).start()
        call = lambda: db.create_index()  # takes far longer than a second here
    else:
        n = 200000
        vectors = rng.standard_normal((n, 64), np.float32)
        ids = [f"v{i}" for i in range(n)]
        timers = []
        def started(done, total):  # interrupts once the batch is under way
            if done > 0 and not timers:
                timers.append(threading.Timer(0.1, interrupt))
                timers[0].start()
        call = lambda: db.insert_batch(ids, vectors, progress=started)
    started_at = time.monotonic()
    try:
        call()
        out["outcome"] = "returned"
    except KeyboardInterrupt:
        out["outcome"] = "KeyboardInterrupt"
        out["latency"] = time.monotonic() - sent[0]
        out["ran_for"] = time.monotonic() - started_at
    out["has_index"] = db.stats()["has_index"]
    out["count"] = db.count()
    out["after"] = db.search(query, 10, _use_ann=True)
    db.close()
    del db
    reopened = norvex.Database.open(path)
    out["reopened_has_index"] = reopened.stats()["has_index"]
    out["reopened_count"] = reopened.count()
    out["reopened_hits"] = len(reopened.search(query, 10))
    out["n"] = n
    print(json.dumps(out))
""")


@pytest.mark.parametrize("method", ["create_index", "insert_batch"])
def test_ctrl_c_stops_the_call_promptly_and_keeps_the_state_of_an_error(tmp_path, method):
    result = subprocess.run([sys.executable, "-c", CTRL_C, str(tmp_path / "db"), method],
                            capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out["outcome"] == "KeyboardInterrupt", out
    # The latency is reported, not asserted (timings belong to benchmarks): the call stopping
    # before its work was done is what the assertions below check.
    print(f"{method}: KeyboardInterrupt {out['latency'] * 1000:.0f} ms after SIGINT")
    n = out["n"]
    if method == "create_index":
        assert out["has_index"] is True and out["reopened_has_index"] is True
        assert out["after"] == out["before"]
        assert out["count"] == out["reopened_count"] == n
    else:
        assert out["has_index"] is False
        assert 0 < out["count"] < n and out["count"] % 2000 == 0
        assert out["reopened_count"] == out["count"]
    assert out["reopened_hits"] == 10
