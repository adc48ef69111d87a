"""Helpers and fixtures shared by the reliability tests (imported by name: tests/python has
its own conftest)."""

import gc
import json
import os

import numpy as np
import pytest

import norvex

DIM = 16


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(db_path):
    return norvex.Database.open(db_path, dimension=DIM, metric="cosine", rerank_precision="f32")


def vectors(n, seed=0, dim=DIM):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, dim)).astype(np.float32)


def run_child(body):
    """Runs body(report) in a forked child; report(obj) sends a JSON line to the parent.
    Returns the reported objects; a child that fails raises here with its message."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(rfd)
        out = os.fdopen(wfd, "w", buffering=1)
        code = 0
        try:
            body(lambda obj: out.write(json.dumps(obj) + "\n"))
        except BaseException as e:  # noqa: BLE001 - sent to the parent
            out.write(json.dumps({"child_error": f"{type(e).__name__}: {e}"}) + "\n")
            code = 1
        out.flush()
        os._exit(code)
    os.close(wfd)
    with os.fdopen(rfd) as f:
        lines = [json.loads(line) for line in f]
    _, status = os.waitpid(pid, 0)
    errors = [x["child_error"] for x in lines if "child_error" in x]
    assert not errors, errors[0]
    assert not os.WIFSIGNALED(status), f"the child was killed by signal {os.WTERMSIG(status)}"
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    return lines


def check_acknowledged(path, acked):
    db = norvex.Database.open(path)
    ids = db.list_all()
    assert db.count() == len(ids) == len(set(ids))
    missing = [i for i in acked if db.get(i) is None]
    assert not missing, f"{len(missing)} acknowledged ids lost, e.g. {missing[:3]}"
    for i, meta in list(acked.items())[:50]:
        assert db.get(i)["metadata"] == meta
    del db
    gc.collect()
