"""Sharded collections: the same answers as one database, in threads and on a Dask cluster;
bad input and bad layouts refused before anything changes; a lost worker named and recovered."""

import json
import os
import shutil
import signal
import time

import numpy as np
import pytest

import norvex
from norvex import _shard_runners, distributed
from norvex.distributed import ShardedDatabase, ShardUnavailableError

DIM = 16
N = 240


def data(n=N, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, DIM)).astype(np.float32)
    ids = [f"doc-{i}" for i in range(n)]
    metas = [{"kind": ["a", "b", "c"][i % 3], "n": i} for i in range(n)]
    docs = [f"text {i}" if i % 2 else None for i in range(n)]
    return ids, x, metas, docs


def queries(m=3, seed=9):
    return np.random.default_rng(seed).standard_normal((m, DIM)).astype(np.float32)


# Settings whose sharded answers must equal one database's exactly: code scores (no rerank,
# or an ip rerank without raw vectors, which scores as the code does), or an exact rerank of
# every candidate (10 x k covers the whole collection).
CASES = {
    "ip-codes": (dict(metric="ip"), 5),
    "cosine-f32": (dict(metric="cosine", rerank_precision="f32"), 30),
    "l2-no-rerank": (dict(metric="l2", rerank=False, bits=3), 7),
}
FILTERS = [None, {"kind": "b"}, {"n": {"$gte": 100}}]


def load(db):
    ids, x, metas, docs = data()
    db.insert_batch(ids, x, metadatas=metas, documents=docs)


def assert_same_hits(got, want):
    assert [h["id"] for h in got] == [h["id"] for h in want]
    assert [h["score"] for h in got] == pytest.approx([h["score"] for h in want], rel=1e-6)
    assert got == [dict(h, score=g["score"]) for h, g in zip(want, got)]


def assert_same_answers(sharded, single, k):
    q = queries()
    for where in FILTERS:
        for row in q:
            assert_same_hits(sharded.search(row, k, filter=where),
                             single.search(row, k, filter=where))
        for got, want in zip(sharded.query(q, k, where_filter=where),
                             single.query(q, k, where_filter=where)):
            assert_same_hits(got, want)
        assert sharded.count(where) == single.count(where)
        assert sorted(sharded.list_ids(where_filter=where)) == sorted(single.list_ids(where))
    # Pages of the shard-by-shard order tile it.
    every = sharded.list_ids()
    assert sharded.list_ids(limit=7, offset=10) == every[10:17]
    assert sharded.list_ids(limit=2**64 - 1, offset=len(every) - 3) == every[-3:]
    assert sharded.list_ids(offset=len(every) + 1) == []
    assert sharded.list_all() == every
    assert sharded.search(q[0], 3, include=["id"]) == single.search(q[0], 3, include=["id"])
    assert_same_hits(sharded.search(q[0], 2**64 - 1), single.search(q[0], 2**64 - 1))
    assert sharded.list_metadata_values("kind") == single.list_metadata_values("kind")
    asked = ["doc-3", "missing", "doc-4", "doc-3"]
    assert sharded.get_many(asked) == single.get_many(asked)
    assert np.array_equal(sharded.get_vectors(asked[::2]), single.get_vectors(asked[::2]))
    assert len(sharded) == len(single) and ("doc-3" in sharded) and ("gone" not in sharded)


@pytest.fixture(scope="module")
def singles(tmp_path_factory):
    out = {}
    for name, (options, _) in CASES.items():
        db = norvex.Database.open(str(tmp_path_factory.mktemp("single") / name), dimension=DIM,
                                  **options)
        load(db)
        out[name] = db
    return out


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("shards", [1, 2, 4])
def test_local_shards_answer_like_one_database(tmp_path, singles, shards, case):
    options, k = CASES[case]
    with ShardedDatabase.open(str(tmp_path / "c"), shards=shards, dimension=DIM,
                              **options) as db:
        load(db)
        assert_same_answers(db, singles[case], k)
        # Deleting by ids and filter across shards, then the same answers again.
        removed = db.delete_batch(["doc-1", "doc-2", "nope"], where_filter={"kind": "c"})
    single = norvex.Database.open(str(tmp_path / "one"), dimension=DIM, **options)
    load(single)
    assert removed == single.delete_batch(["doc-1", "doc-2", "nope"], where_filter={"kind": "c"})
    with ShardedDatabase.open(str(tmp_path / "c"), shards=shards) as db:
        assert_same_answers(db, single, k)


def test_index_and_flush_reach_every_shard(tmp_path, singles):
    options, k = CASES["ip-codes"]
    with ShardedDatabase.open(str(tmp_path / "c"), shards=2, dimension=DIM, **options) as db:
        load(db)
        db.flush()
        db.create_index(max_degree=16, ef_construction=64)
        # A list as long as the collection walks every node: the code-score top k exactly.
        for row in queries():
            assert_same_hits(db.search(row, k, _use_ann=True, ann_search_list_size=N),
                             singles["ip-codes"].search(row, k))
    for shard in ("shard-0000", "shard-0001"):
        with norvex.Database.open(str(tmp_path / "c" / shard)) as one:
            stats = one.stats()
            assert stats["has_index"] and stats["buffered_vectors"] == 0


def test_ids_land_in_the_shard_their_hash_names(tmp_path):
    # Pinned values: a change of the hash would misplace every id of existing collections.
    assert [distributed.shard_of(i, 4) for i in ["a", "doc-1", "", "é"]] == [0, 2, 0, 3]
    assert distributed.shard_of("doc-1", 1000) == 614
    ids, x, metas, docs = data(60)
    with ShardedDatabase.open(str(tmp_path), shards=3, dimension=DIM) as db:
        db.insert_batch(ids[:30], x[:30])
        for i in range(30, 60):
            db.upsert(ids[i], x[i])
        assert db.shard_of("doc-7") == distributed.shard_of("doc-7", 3)
        db.update("doc-3", x[0], {"v": 2})
        db.update_metadata("doc-4", {"z": 1}, "four")
        assert db.delete("doc-5") and not db.delete("doc-5")
        ids.remove("doc-5")
        assert db.get("doc-3")["metadata"] == {"v": 2}
        assert db.get("doc-4") == {"id": "doc-4", "metadata": {"z": 1}, "document": "four"}
        with pytest.raises(RuntimeError, match="ID 'doc-5' does not exist"):
            db.update("doc-5", x[0])
    for s in range(3):
        one = norvex.Database.open(str(tmp_path / f"shard-000{s}"))
        assert sorted(one.list_all()) == sorted(i for i in ids if distributed.shard_of(i, 3) == s)
        one.close()


@pytest.mark.parametrize("uri, index, want", [
    ("s3://bucket/coll", 3, "s3://bucket/coll/shard-0003"),
    ("s3://bucket/coll/", 0, "s3://bucket/coll/shard-0000"),
    ("s3://bucket", 12, "s3://bucket/shard-0012"),
    (None, 2, None),
])
def test_each_shard_gets_its_own_storage_prefix(uri, index, want):
    assert distributed.shard_storage_uri(uri, index) == want


def test_storage_uri_and_options_reach_every_shard_and_credentials_stay_out_of_the_layout(
        tmp_path, monkeypatch):
    seen = []
    real_open = norvex.Database.open

    class Recording:
        @staticmethod
        def open(path, **options):
            seen.append((os.path.basename(path), options.pop("storage_uri", None),
                         options.pop("storage_options", None)))
            return real_open(path, **options)

    monkeypatch.setattr(_shard_runners, "Database", Recording)
    secret = {"aws_access_key_id": "AKIDEXAMPLE", "aws_secret_access_key": "s3cr3t"}
    ShardedDatabase.open(str(tmp_path), shards=2, dimension=DIM, storage_uri="s3://b/coll",
                         storage_options=secret).close()
    assert sorted(seen) == [("shard-0000", "s3://b/coll/shard-0000", secret),
                            ("shard-0001", "s3://b/coll/shard-0001", secret)]
    layout = (tmp_path / "shards.json").read_text()
    assert json.loads(layout)["storage_uri"] == "s3://b/coll" and "s3cr3t" not in layout
    seen.clear()
    ShardedDatabase.open(str(tmp_path), shards=2, storage_options=secret).close()  # uri stored
    assert sorted(seen)[1] == ("shard-0001", "s3://b/coll/shard-0001", secret)
    with pytest.raises(RuntimeError, match="storage_uri='s3://other' differs"):
        ShardedDatabase.open(str(tmp_path), shards=2, storage_uri="s3://other")


# --- bad input changes nothing across shards ---------------------------------------------------

def deep(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


def bad_batches():
    ids, x, metas, docs = data(12, seed=5)
    nan = x.copy()
    nan[11, 4] = np.nan
    return {
        "id twice": (dict(ids=ids[:11] + [ids[0]], vectors=x), RuntimeError, "appears twice"),
        "id exists": (dict(ids=ids[:11] + ["doc-100"], vectors=x), RuntimeError,
                      "ID 'doc-100' already exists"),
        "update of a missing id": (dict(ids=["doc-100"] * 11 + ["nope"], vectors=x, mode="update"),
                                   RuntimeError, "ID 'nope' does not exist"),
        "wrong dimension": (dict(ids=ids, vectors=x[:, :8]), RuntimeError, "expected 16, got 8"),
        "not finite": (dict(ids=ids, vectors=nan), RuntimeError, "component 4 is not a finite"),
        "ragged": (dict(ids=ids[:2], vectors=[list(x[0]), list(x[1][:5])]), ValueError,
                   "2-dimensional"),
        "ids and rows": (dict(ids=ids[:11], vectors=x), ValueError, "mismatch"),
        "bad metadata value": (dict(ids=ids, vectors=x, metadatas=metas[:11] + [{"t": (1,)}]),
                               TypeError, "value at 't' has type 'tuple'"),
        "metadata row not a dict": (dict(ids=ids, vectors=x, metadatas=metas[:11] + [None]),
                                    TypeError, "PyDict"),
        "too deep": (dict(ids=ids, vectors=x, metadatas=metas[:11] + [{"d": deep(200)}]),
                     ValueError, "nested deeper"),
        "document not a str": (dict(ids=ids, vectors=x, documents=[None] * 11 + [3]),
                               TypeError, "PyString"),
        "mode": (dict(ids=ids, vectors=x, mode="replace"), ValueError, "Invalid mode"),
        "id not a str": (dict(ids=ids[:11] + [7], vectors=x), TypeError, "ids"),
        "lone surrogate id": (dict(ids=ids[:11] + ["\udc80"], vectors=x), UnicodeEncodeError,
                              None),
    }


@pytest.mark.parametrize("name", list(bad_batches()))
def test_a_bad_batch_changes_no_shard(tmp_path, name):
    kwargs, error, text = bad_batches()[name]
    with ShardedDatabase.open(str(tmp_path), shards=4, dimension=DIM) as db:
        _, x, _, _ = data(1, seed=1)
        db.insert("doc-100", x[0])
        before = sorted(db.list_all())
        with pytest.raises(error, match=text):
            db.insert_batch(**kwargs)
        assert sorted(db.list_all()) == before
        # The Database refuses the same batch too: the checks agree on what is bad.
        one = norvex.Database.open(str(tmp_path / "one"), dimension=DIM)
        one.insert("doc-100", x[0])
        with pytest.raises(error):
            one.insert_batch(**kwargs)


def test_routing_of_a_bad_id_raises_the_database_error(tmp_path):
    with ShardedDatabase.open(str(tmp_path), shards=3, dimension=DIM) as db:
        with pytest.raises(TypeError, match="argument 'id'"):
            db.get(5)
        with pytest.raises(TypeError, match="argument 'id'"):
            db.insert(5, np.ones(DIM, np.float32))
        with pytest.raises(TypeError, match="ids"):
            db.get_many("abc")
        with pytest.raises(TypeError, match="ids"):
            db.delete_batch("abc")
        with pytest.raises(TypeError, match="include"):
            db.search(np.ones(DIM, np.float32), 3, include="id")
        with pytest.raises(ValueError, match="invalid filter"):
            db.delete_batch(["a"], where_filter={"x": {"$bad": 1}})
        with pytest.raises(KeyError, match="'b'"):
            db.insert("a", np.ones(DIM, np.float32))
            db.get_vectors(["a", "b", "c"])
        assert len(db) == 1


# --- the layout ---------------------------------------------------------------------------------

@pytest.fixture
def collection(tmp_path):
    path = tmp_path / "c"
    with ShardedDatabase.open(str(path), shards=3, dimension=DIM, bits=3, seed=7) as db:
        load(db)
    return path


def edit_layout(path, **changes):
    layout = json.loads((path / "shards.json").read_text())
    layout.update(changes)
    (path / "shards.json").write_text(json.dumps(layout))


def other_database(path):
    shutil.rmtree(path)
    norvex.Database.open(str(path), dimension=DIM, bits=4, seed=7).close()


LAYOUT_FAULTS = {
    "missing shard directory": (lambda p: shutil.rmtree(p / "shard-0001"),
                                "shard-0001 is listed in shards.json"),
    "shard directory not listed": (lambda p: shutil.copytree(p / "shard-0000", p / "shard-0003"),
                                   "does not list: shard-0003"),
    "shard with other settings": (lambda p: other_database(p / "shard-0002"),
                                  r"shard-0002 disagrees .* bits=4 \(shards.json: 3\)"),
    "not json": (lambda p: (p / "shards.json").write_text("{"), "not valid JSON"),
    "other shard count": (lambda p: edit_layout(p, shards=2), "'directories' must list 2"),
    "directories": (lambda p: edit_layout(p, directories=["a", "b", "c"]), "'directories'"),
    "hash": (lambda p: edit_layout(p, hash="crc32"), "unknown hash scheme 'crc32'"),
    "settings": (lambda p: edit_layout(p, settings={"dimension": DIM}), "'settings'"),
}


@pytest.mark.parametrize("fault", list(LAYOUT_FAULTS))
def test_a_layout_that_disagrees_with_the_directories_is_refused(collection, fault):
    damage, text = LAYOUT_FAULTS[fault]
    damage(collection)
    with pytest.raises(RuntimeError, match=text):
        ShardedDatabase.open(str(collection), shards=3)


@pytest.mark.parametrize("options, text", [
    (dict(shards=4), "records 3 shards, shards=4"),
    (dict(shards=3, dimension=8), "dimension=8 differs"),
    (dict(shards=3, bits=4), "bits=4 differs"),
    (dict(shards=3, seed=42), "seed=42 differs"),
    (dict(shards=3, metric="l2"), "metric='l2' differs"),
    (dict(shards=3, rerank_precision="f16"), "rerank_precision='f16' differs"),
])
def test_reopening_with_other_settings_is_refused(collection, options, text):
    with pytest.raises(RuntimeError, match=text):
        ShardedDatabase.open(str(collection), **options)
    # Repeating the stored settings, in any spelling, is fine.
    with ShardedDatabase.open(str(collection), shards=3, dimension=DIM, bits=3, seed=7,
                              metric="IP", rerank_precision="dequant") as db:
        assert len(db) == N


def test_creation_needs_a_clean_directory_and_leaves_nothing_when_it_fails(tmp_path):
    with pytest.raises(ValueError, match="dimension is required"):
        ShardedDatabase.open(str(tmp_path / "new"), shards=2)
    with pytest.raises(ValueError, match="Invalid metric"):
        ShardedDatabase.open(str(tmp_path / "new"), shards=2, dimension=DIM, metric="dot")
    with pytest.raises(TypeError):
        ShardedDatabase.open(str(tmp_path / "new"), shards=2, dimension=DIM, colour="red")
    assert not (tmp_path / "new").exists()
    with pytest.raises(ValueError, match="at least 1"):
        ShardedDatabase.open(str(tmp_path / "new"), shards=0, dimension=DIM)
    norvex.Database.open(str(tmp_path / "plain"), dimension=DIM).close()
    with pytest.raises(RuntimeError, match="holds a norvex database"):
        ShardedDatabase.open(str(tmp_path / "plain"), shards=2, dimension=DIM)
    (tmp_path / "half" / "shard-0000").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="shard directories .* but no shards.json"):
        ShardedDatabase.open(str(tmp_path / "half"), shards=2, dimension=DIM)
    (tmp_path / "busy").mkdir()
    (tmp_path / "busy" / ".shards.json.creating").touch()
    with pytest.raises(RuntimeError, match="another process is creating this collection"):
        ShardedDatabase.open(str(tmp_path / "busy"), shards=2, dimension=DIM)
    assert os.listdir(tmp_path / "busy") == [".shards.json.creating"]


def test_a_closed_handle_refuses_calls_and_the_collection_reopens(tmp_path):
    db = ShardedDatabase.open(str(tmp_path), shards=2, dimension=DIM)
    db.insert("a", np.ones(DIM, np.float32))
    db.close()
    db.close()
    with pytest.raises(RuntimeError, match="closed"):
        db.search(np.ones(DIM, np.float32), 1)
    with ShardedDatabase.open(str(tmp_path), shards=2) as again:
        assert again.list_all() == ["a"] and again.settings["seed"] == 42


# --- on a Dask cluster bound to 127.0.0.1 --------------------------------------------------------

@pytest.fixture(scope="module")
def cluster():
    dd = pytest.importorskip("distributed")
    with dd.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                         dashboard_address=None, worker_dashboard_address=None) as c, \
            dd.Client(c) as client:
        yield c, client


def test_the_cluster_listens_on_loopback_only(cluster):
    psutil = pytest.importorskip("psutil")
    _, client = cluster
    pids = set(client.run(os.getpid).values()) | {os.getpid()}
    listening = [conn.laddr.ip for pid in pids
                 for conn in psutil.Process(pid).net_connections(kind="inet")
                 if conn.status == psutil.CONN_LISTEN]
    assert listening and set(listening) <= {"127.0.0.1", "::1"}


@pytest.mark.parametrize("shards", [1, 2, 4])
def test_dask_shards_answer_like_one_database(tmp_path, cluster, singles, shards):
    _, client = cluster
    options, k = CASES["cosine-f32"]
    with ShardedDatabase.open(str(tmp_path), shards=shards, client=client, dimension=DIM,
                              **options) as db:
        load(db)
        assert {h.worker for h in db._handles} == set(
            sorted(client.scheduler_info()["workers"])[:min(shards, 2)])
        assert_same_answers(db, singles["cosine-f32"], k)


def wait_for(predicate, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def test_a_killed_worker_is_named_and_a_reopen_loses_nothing(tmp_path, cluster, singles):
    _, client = cluster
    options, k = CASES["cosine-f32"]
    db = ShardedDatabase.open(str(tmp_path), shards=2, client=client, dimension=DIM, **options)
    ids, x, metas, docs = data()
    db.insert_batch(ids, x, metadatas=metas, documents=docs)
    assert db.stats()["buffered_vectors"] == N  # acknowledged, only in the shards' logs
    lost = 1
    worker = db._handles[lost].worker
    pid = client.run(os.getpid, workers=[worker])[worker]
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: worker not in client.scheduler_info()["workers"], "the worker to go")

    q = queries()
    with pytest.raises(ShardUnavailableError, match="shard 1 .*shard-0001") as error:
        db.search(q[0], k)
    assert error.value.shard == lost
    alive = next(i for i in ids if db.shard_of(i) != lost)
    assert db.get(alive)["id"] == alive  # calls that need only live shards still work
    with pytest.raises(ShardUnavailableError, match="shard 1"):
        db.get(next(i for i in ids if db.shard_of(i) == lost))
    with pytest.raises(ShardUnavailableError, match="shard 1"):
        db.close()

    client.wait_for_workers(2, timeout=60)
    with ShardedDatabase.open(str(tmp_path), shards=2, client=client) as again:
        assert_same_answers(again, singles["cosine-f32"], k)
