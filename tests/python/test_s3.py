"""s3:// storage against a moto S3 server on 127.0.0.1 that checks signatures.

The server (tests/python/moto_s3_server.py) starts with INITIAL_NO_AUTH_ACTION_COUNT=3: the
first three requests create an IAM user, its S3 policy and its access key; every later request
must be signed with that key. Skipped only when moto is not installed (scripts/test installs
it).
"""

import concurrent.futures
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import time
import urllib.request
import uuid
from pathlib import Path

import numpy as np
import pytest

import norvex
from conftest import has_test_hooks, unit_vectors

pytest.importorskip("moto")
boto3 = pytest.importorskip("boto3")

HERE = Path(__file__).resolve().parent
DIM = 16
needs_hooks = pytest.mark.skipif(not has_test_hooks(), reason="needs NORVEX_TEST_HOOKS")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def s3_server(tmp_path_factory):
    """A moto server with one IAM user allowed s3:*, and a bucket; yields its settings."""
    port = free_port()
    env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3")
    for name in list(env):
        if name.startswith("AWS_"):
            del env[name]
    log = open(tmp_path_factory.mktemp("moto") / "moto.log", "w")
    proc = subprocess.Popen([sys.executable, str(HERE / "moto_s3_server.py"), str(port)],
                            env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the moto server did not start")
                time.sleep(0.05)
        endpoint = f"http://127.0.0.1:{port}"
        iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                           aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
        iam.create_user(UserName="norvex")
        iam.put_user_policy(UserName="norvex", PolicyName="s3", PolicyDocument=json.dumps({
            "Version": "2012-10-17",
            "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="norvex")["AccessKey"]
        options = {"aws_access_key_id": key["AccessKeyId"],
                   "aws_secret_access_key": key["SecretAccessKey"],
                   "aws_region": "us-east-1", "aws_endpoint": endpoint}
        client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                              aws_access_key_id=key["AccessKeyId"],
                              aws_secret_access_key=key["SecretAccessKey"])
        client.create_bucket(Bucket="norvex-test")
        yield {"options": options, "client": client, "endpoint": endpoint}
    finally:
        proc.terminate()
        proc.wait(10)
        log.close()


@pytest.fixture
def s3(s3_server):
    """The server's settings and a fresh prefix for one test."""
    return dict(s3_server, uri=f"s3://norvex-test/t-{uuid.uuid4().hex[:12]}")


def keys(client, prefix):
    out = []
    for page in client.get_paginator("list_objects_v2").paginate(Bucket="norvex-test",
                                                                 Prefix=prefix):
        out += [o["Key"] for o in page.get("Contents", [])]
    return out


def open_s3(path, s3, **kw):
    return norvex.Database.open(str(path), storage_uri=s3["uri"], storage_options=s3["options"],
                                **kw)


def fill(db, n, seed=0, start=0):
    vectors = unit_vectors(n, DIM, seed=seed)
    ids = [f"v{i}" for i in range(start, start + n)]
    db.insert_batch(ids, vectors, [{"n": i, "even": i % 2 == 0} for i in range(start, start + n)])
    return ids, vectors


# --- the provider's operations ---------------------------------------------------------------

@needs_hooks
def test_every_provider_operation(s3):
    op = lambda *a: norvex.Database._s3_provider_op(s3["uri"], s3["options"], *a)  # noqa: E731
    assert op("exists", "a/x.bin") is False
    assert op("write", "a/x.bin", b"hello") is None
    assert op("exists", "a/x.bin") is True
    assert op("read", "a/x.bin") == b"hello"
    assert op("size", "a/x.bin") == 5
    op("write", "a/x.bin", b"")  # replaces the whole object
    assert op("read", "a/x.bin") == b"" and op("size", "a/x.bin") == 0
    op("write", "a/odd name+&=.bin", b"1")  # keys that need encoding
    assert sorted(op("list", "a/")) == ["a/odd name+&=.bin", "a/x.bin"]
    assert op("create_if_absent", "a/c", b"first") is True
    assert op("create_if_absent", "a/c", b"second") is False
    assert op("read", "a/c") == b"first"
    assert op("delete", "a/x.bin") is None
    assert op("delete", "a/x.bin") is None  # deleting a missing object succeeds
    assert op("exists", "a/x.bin") is False
    with pytest.raises(RuntimeError, match=r"S3 GET .*a/x\.bin failed: HTTP 404"):
        op("read", "a/x.bin")
    with pytest.raises(RuntimeError, match=r"HTTP 404"):
        op("size", "a/x.bin")


def set_auth(s3, unchecked_requests):
    """moto's own switch: the next `unchecked_requests` requests skip the signature check."""
    request = urllib.request.Request(s3["endpoint"] + "/moto-api/reset-auth",
                                     data=str(unchecked_requests).encode(), method="POST",
                                     headers={"Content-Type": "text/plain"})
    urllib.request.urlopen(request, timeout=10).read()


@needs_hooks
def test_list_pages_past_1000_keys(s3):
    prefix = s3["uri"].split("/", 3)[3]
    names = [f"many/k{i:05d}" for i in range(1234)]
    # The objects are made with the checks off (moto's policy evaluation per request would take
    # most of a minute); the listing itself is checked.
    host = s3["endpoint"].split("//")[1]

    def put_all(part):
        connection = http.client.HTTPConnection(host, timeout=30)
        for name in part:
            connection.request("PUT", f"/norvex-test/{prefix}/{name}", body=b"")
            response = connection.getresponse()
            response.read()
            assert response.status == 200, response.status
        connection.close()

    set_auth(s3, "inf")
    try:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(put_all, [names[i::4] for i in range(4)]))
    finally:
        set_auth(s3, 0)
    bad = dict(s3["options"], aws_secret_access_key="wrong")
    with pytest.raises(RuntimeError, match="403"):  # the checks are on again
        norvex.Database._s3_provider_op(s3["uri"], bad, "list", "many/")
    listed = norvex.Database._s3_provider_op(s3["uri"], s3["options"], "list", "many/")
    assert sorted(listed) == names  # two pages: S3 returns at most 1000 keys per page
    assert len(norvex.Database._s3_provider_op(s3["uri"], s3["options"], "list", "many/k00")) == 1000


@needs_hooks
def test_wrong_secret_is_refused_with_a_clear_error(s3, tmp_path):
    bad = dict(s3["options"], aws_secret_access_key="not-the-secret")
    with pytest.raises(RuntimeError) as err:
        norvex.Database._s3_provider_op(s3["uri"], bad, "list", "")
    assert "HTTP 403 SignatureDoesNotMatch" in str(err.value)
    with pytest.raises(RuntimeError) as err:
        norvex.Database.open(str(tmp_path / "w"), dimension=DIM, storage_uri=s3["uri"],
                             storage_options=bad)
    text = str(err.value)
    assert "HTTP 403 SignatureDoesNotMatch" in text
    assert "not-the-secret" not in text and s3["options"]["aws_access_key_id"] not in text


# --- options ------------------------------------------------------------------------------

def test_unknown_option_and_options_without_s3_are_refused(tmp_path):
    with pytest.raises(ValueError, match="unknown storage option 'aws_secret'.*aws_endpoint"):
        norvex.Database.open(str(tmp_path / "a"), dimension=DIM, storage_uri="s3://bkt/x",
                             storage_options={"aws_secret": "x"})
    with pytest.raises(ValueError, match="s3:// storage_uri only"):
        norvex.Database.open(str(tmp_path / "b"), dimension=DIM,
                             storage_options={"aws_region": "x"})
    with pytest.raises(TypeError, match="storage_options"):
        norvex.Database.open(str(tmp_path / "c"), dimension=DIM, storage_uri="s3://bkt/x",
                             storage_options={"aws_region": 3})


def test_other_schemes_keep_their_messages(tmp_path):
    with pytest.raises(RuntimeError, match="gs:// and az:// cloud storage are not yet supported"):
        norvex.Database.open(str(tmp_path / "g"), dimension=DIM, storage_uri="gs://b/x")


def test_options_come_from_the_environment(s3, tmp_path, monkeypatch):
    o = s3["options"]
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", o["aws_access_key_id"])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", o["aws_secret_access_key"])
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    monkeypatch.setenv("AWS_ENDPOINT_URL", o["aws_endpoint"])
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    db = norvex.Database.open(str(tmp_path / "w"), dimension=DIM, storage_uri=s3["uri"])
    db.insert("a", np.ones(DIM, np.float32))
    db.close()
    # An explicit option wins over the environment.
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "wrong")
    with pytest.raises(RuntimeError, match="403"):
        norvex.Database.open(str(tmp_path / "x"), storage_uri=s3["uri"])
    db = norvex.Database.open(str(tmp_path / "y"), storage_uri=s3["uri"],
                              storage_options={"aws_secret_access_key":
                                               o["aws_secret_access_key"]})
    assert db.list_all() == ["a"]


# --- the round trip through the bucket -----------------------------------------------------

def snapshot(db, queries):
    ids = db.list_all()
    return {
        "count": len(db),
        "ids": ids,
        "records": db.get_many(ids),
        "vectors": db.get_vectors(ids),
        "search": [db.search(q, top_k=10) for q in queries],
        "ann": [db.search(q, top_k=10, _use_ann=True) for q in queries],
        "filtered": [db.search(q, top_k=5, filter={"even": True}) for q in queries],
        "stats": {k: v for k, v in db.stats().items()
                  if k in ("vector_count", "dimension", "bits", "has_index", "segment_count")},
    }


def assert_same(a, b):
    assert a["ids"] == b["ids"] and a["count"] == b["count"] and a["stats"] == b["stats"]
    assert a["records"] == b["records"]
    np.testing.assert_array_equal(a["vectors"], b["vectors"])
    for key in ("search", "ann", "filtered"):
        assert a[key] == b[key], key


def test_close_wipe_and_reopen_brings_everything_back(s3, tmp_path):
    work = tmp_path / "work"
    db = open_s3(work, s3, dimension=DIM, metric="cosine", bits=3, seed=7,
                 rerank_precision="f32", wal_flush_threshold=100)
    fill(db, 450)
    db.delete_batch(["v3", "v10"])
    db.update_metadata("v4", {"n": -4, "note": "changed"}, document="doc four")
    db.create_index()
    queries = unit_vectors(5, DIM, seed=99)
    before = snapshot(db, queries)
    assert before["stats"]["has_index"]
    db.close()
    del db
    shutil.rmtree(work)

    db = open_s3(work, s3)  # dimension and the rest come from the bucket
    assert (work / "manifest.json").exists()
    assert_same(before, snapshot(db, queries))
    assert db.get("v4")["metadata"] == {"n": -4, "note": "changed"}
    assert db.get("v4")["document"] == "doc four"
    # A third directory and a fresh process see the same.
    script = textwrap.dedent(f"""
        import json, norvex
        db = norvex.Database.open({str(tmp_path / 'other')!r}, storage_uri={s3['uri']!r},
                                  storage_options={s3['options']!r})
        print(json.dumps(db.list_all()))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    assert json.loads(out) == before["ids"]


def test_what_is_not_flushed_stays_local(s3, tmp_path):
    db = open_s3(tmp_path / "a", s3, dimension=DIM)
    fill(db, 10)
    db.flush()
    db.insert("late", np.ones(DIM, np.float32))  # in the local log only
    assert sorted(open_s3(tmp_path / "b", s3).list_all()) == sorted(f"v{i}" for i in range(10))
    db.flush()
    assert "late" in open_s3(tmp_path / "c", s3).list_all()


def test_old_generations_are_collected(s3, tmp_path):
    db = open_s3(tmp_path / "a", s3, dimension=DIM)
    for i in range(5):
        fill(db, 20, seed=i, start=20 * i)
        db.flush()
    prefix = s3["uri"].split("/", 3)[3] + "/"
    commits = sorted(k for k in keys(s3["client"], prefix) if "/commit-" in k)
    assert [c.rsplit("-", 1)[1] for c in commits] == ["000000000005", "000000000006"]
    assert len(open_s3(tmp_path / "b", s3)) == 100


# --- faults --------------------------------------------------------------------------------

@needs_hooks
@pytest.mark.parametrize("uploads", [0, 2, 5])
def test_process_killed_between_uploads_reopens_at_the_previous_generation(s3, tmp_path,
                                                                           uploads):
    work = tmp_path / "work"
    db = open_s3(work, s3, dimension=DIM, rerank_precision="f16")
    ids, _ = fill(db, 50)
    db.close()
    del db
    script = textwrap.dedent(f"""
        import numpy as np, norvex
        db = norvex.Database.open({str(work)!r}, storage_uri={s3['uri']!r},
                                  storage_options={s3['options']!r})
        db.insert_batch([f"late{{i}}" for i in range(30)], np.ones((30, {DIM}), np.float32))
        norvex.Database._s3_exit_after_uploads({uploads})
        db.flush()
        print("not reached")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 86, result.stderr
    # The bucket still holds the previous generation, whole.
    fresh = open_s3(tmp_path / "fresh", s3)
    assert sorted(fresh.list_all()) == sorted(ids)
    del fresh
    # The killed process's directory holds the flushed writes: its next open publishes them.
    db = open_s3(work, s3)
    assert len(db) == 80
    del db
    assert len(open_s3(tmp_path / "fresh2", s3)) == 80


def test_second_writer_on_the_same_prefix_is_refused(s3, tmp_path):
    first = open_s3(tmp_path / "a", s3, dimension=DIM)
    fill(first, 10)
    first.flush()
    second = open_s3(tmp_path / "b", s3)  # the same generation, restored
    fill(first, 5, seed=1, start=100)
    first.flush()
    second.insert("mine", np.ones(DIM, np.float32))
    with pytest.raises(RuntimeError, match="another writer has published generation 3"):
        second.flush()
    with pytest.raises(RuntimeError, match="another writer"):
        second.close()
    assert "mine" not in open_s3(tmp_path / "c", s3).list_all()
    # The stale directory is refused at open as well.
    del second
    with pytest.raises(RuntimeError, match="another writer has published since"):
        open_s3(tmp_path / "b", s3)


def test_sharded_collection_restores_every_shard_from_its_prefix(s3_server, tmp_path):
    from norvex.distributed import ShardedDatabase

    uri = f"s3://norvex-test/sharded-{uuid.uuid4().hex[:8]}"
    opts = dict(shards=2, dimension=DIM, storage_uri=uri, storage_options=s3_server["options"])
    ids = [f"doc-{i}" for i in range(40)]
    vectors = unit_vectors(40, DIM, seed=11)
    rows = [{"g": i % 3} for i in range(40)]
    with ShardedDatabase.open(str(tmp_path / "first"), **opts) as db:
        db.insert_batch(ids, vectors, metadatas=rows)
        expected = db.search(vectors[0], 5, filter={"g": 0})
    prefix = uri.removeprefix("s3://norvex-test/")
    listed = s3_server["client"].list_objects_v2(Bucket="norvex-test", Prefix=prefix + "/")
    keys = [o["Key"] for o in listed.get("Contents", [])]
    assert {k.split("/")[1] for k in keys} == {"shard-0000", "shard-0001"}

    # A new working directory: each shard comes back from its own prefix.
    with ShardedDatabase.open(str(tmp_path / "second"), **opts) as db:
        assert len(db) == 40
        assert sorted(db.list_ids()) == sorted(ids)
        assert db.search(vectors[0], 5, filter={"g": 0}) == expected
