"""One collection spread over several norvex databases, on threads or on a Dask cluster.

A :class:`ShardedDatabase` splits a collection into shards by a stable hash of each id; every
shard is an ordinary norvex database in a sub-directory of the collection's directory
(``shard-0000``, ``shard-0001``, ...). Writes go to the shard that owns the id; searches ask
every shard for its best hits (filters applied in each shard) and merge them by score, so the
answers are those of one database holding the same records (equal scores aside)::

    import numpy as np
    from norvex.distributed import ShardedDatabase

    with ShardedDatabase.open("coll", shards=4, dimension=768, metric="cosine") as db:
        db.insert_batch(ids, vectors, metadatas=rows)
        db.search(np.asarray(query, np.float32), 10, filter={"lang": "en"})

Without a ``client`` the shards live in this process and a thread pool runs their calls side
by side (norvex releases the interpreter lock in its heavy calls). With a
``dask.distributed.Client`` (``pip install 'norvex[distributed]'``) each shard is a Dask
actor on one of the cluster's workers, which holds the shard's database open; the workers
must see the collection's directory under the same path (one machine, or a shared file
system).

``shards.json`` in the collection's directory records the layout: the number of shards, the
hash scheme, the shard directories, and the settings every shard shares (dimension, bits,
seed, metric, rerank, fast_mode, rerank_precision, normalize), so that scores from different
shards compare. A reopen with other settings, another shard count, or directories that do
not agree with ``shards.json`` is refused before any shard is used.

A shard whose worker died makes every call that needs it raise
:class:`ShardUnavailableError` naming the shard. Reopening the collection starts the shard
again from its directory; its log replay brings back every acknowledged write.
"""

from __future__ import annotations

import asyncio
import functools
import hashlib
import heapq
import itertools
import json
import operator
import os
import re
import shutil
import tempfile
import threading
from collections.abc import Iterable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Optional

import numpy as np

from . import Database

__all__ = [
    "ShardActor",
    "ShardUnavailableError",
    "ShardedDatabase",
    "shard_directory_name",
    "shard_of",
    "shard_storage_uri",
]

LAYOUT_FILE = "shards.json"
LAYOUT_FORMAT = "norvex-shards"
LAYOUT_VERSION = 1
# blake2b with an 8-byte digest of the id's UTF-8 bytes, read little-endian, modulo the shard
# count. Python's hash() is salted per process, so it cannot place ids across processes.
HASH_SCHEME = "blake2b-64-le-mod"

# The settings stored in every shard's manifest that must agree across shards, with their
# names in manifest.json.
SHARED_SETTINGS = {
    "dimension": "d",
    "bits": "b",
    "seed": "seed",
    "metric": "metric",
    "rerank": "rerank_enabled",
    "fast_mode": "fast_mode",
    "rerank_precision": "rerank_precision",
    "normalize": "normalize",
}
DEFAULT_SEED = 42

_SHARD_DIR = re.compile(r"shard-\d+\Z")
_MODES = ("insert", "upsert", "update")
_MAX_ID_BYTES = 65535
_MAX_VALUE_DEPTH = 126
_F32_MAX = float(np.finfo(np.float32).max)
_ACTOR_START_SECONDS = 120


class ShardUnavailableError(RuntimeError):
    """A shard cannot be reached: its Dask worker died or cannot be contacted.

    Attributes:
        shard: The index of the shard.
    """

    def __init__(self, shard: int, message: str) -> None:
        super().__init__(message)
        self.shard = shard


def shard_directory_name(index: int) -> str:
    """The name of shard ``index``'s sub-directory, e.g. ``"shard-0003"``."""
    return f"shard-{index:04d}"


def shard_of(id: str, shards: int) -> int:  # noqa: A002 - the Database parameter's name
    """The shard, 0 to ``shards`` - 1, that holds ``id`` in a collection of ``shards`` shards.

    Stable across processes, machines and Python versions.

    Raises:
        TypeError: ``id`` is not a str.
        UnicodeEncodeError: ``id`` holds a lone surrogate.
    """
    digest = hashlib.blake2b(id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shards


def shard_storage_uri(storage_uri: Optional[str], index: int) -> Optional[str]:
    """The storage URI of shard ``index``: its own prefix under the collection's URI.

    ``"s3://bucket/coll"`` gives ``"s3://bucket/coll/shard-0003"`` for shard 3; None stays
    None.
    """
    if storage_uri is None:
        return None
    if not isinstance(storage_uri, str):
        raise TypeError(f"storage_uri must be a str, got '{type(storage_uri).__name__}'")
    return storage_uri.rstrip("/") + "/" + shard_directory_name(index)


def _route(id: Any, shards: int) -> int:  # noqa: A002
    # An id the binding refuses (not a str, a lone surrogate) goes to shard 0, whose Database
    # raises its usual error for it.
    try:
        return shard_of(id, shards)
    except (AttributeError, TypeError, UnicodeEncodeError):
        return 0


# --- one shard --------------------------------------------------------------------------------


def _manifest_settings(directory: str) -> dict[str, Any]:
    with open(os.path.join(directory, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    return {name: manifest.get(key, False if name == "normalize" else None)
            for name, key in SHARED_SETTINGS.items()}


class _Shard:
    """One shard's database, opened by :meth:`run` ``("open")`` in the process that serves it."""

    def __init__(self, index: int, directory: str, options: dict[str, Any], create: bool,
                 check_local: bool) -> None:
        self.index = index
        self.directory = directory
        self.options = options
        self.create = create
        self.check_local = check_local
        self.db: Optional[Database] = None

    def open(self) -> dict[str, Any]:
        existed = os.path.isdir(self.directory)
        manifest = os.path.join(self.directory, "manifest.json")
        if not self.create and self.check_local and not os.path.isfile(manifest):
            raise RuntimeError(
                f"{shard_directory_name(self.index)} is listed in {LAYOUT_FILE} but "
                f"{self.directory} holds no database")
        try:
            self.db = Database.open(self.directory, **self.options)
            return _manifest_settings(self.directory)
        except BaseException as exc:
            self.db = None
            # Opening makes the directory first: leave none behind for a shard that failed.
            if not existed:
                shutil.rmtree(self.directory, ignore_errors=True)
            if not self.create and isinstance(exc, ValueError) and "dimension is required" in str(
                    exc):
                raise RuntimeError(
                    f"{shard_directory_name(self.index)} is listed in {LAYOUT_FILE} but no "
                    f"database was found for it") from exc
            raise

    def existing(self, ids: list[str]) -> list[str]:
        db = self._db()
        return [i for i in ids if i in db]

    def shutdown(self) -> None:
        """Closes (flushes) the database and drops it, which frees its directory."""
        db, self.db = self.db, None
        if db is not None:
            db.close()

    def destroy(self) -> None:
        """Drops the database and removes its directory (a creation that failed)."""
        self.db = None
        shutil.rmtree(self.directory, ignore_errors=True)

    def _db(self) -> Database:
        if self.db is None:
            raise RuntimeError(f"{shard_directory_name(self.index)} is not open")
        return self.db

    def run(self, op: str, args: tuple = (), kwargs: Optional[dict] = None) -> Any:
        """Runs ``op``: a method of this class or of the shard's Database."""
        kwargs = kwargs or {}
        if op in ("open", "existing", "shutdown", "destroy"):
            return getattr(self, op)(*args, **kwargs)
        return getattr(self._db(), op)(*args, **kwargs)


class ShardActor:
    """A Dask actor serving one shard: a norvex database open on the worker that holds it.

    Calls run on threads of the actor's own, so several shards on one worker, and several
    calls on one shard, run side by side (Dask runs plain actor methods one at a time per
    worker). Each call returns ``(True, value)`` or ``(False, exception)``: an exception
    raised by the call itself then means that the actor could not be reached.
    """

    def __init__(self, index: int, directory: str, options: dict[str, Any], create: bool,
                 check_local: bool) -> None:
        self._shard = _Shard(index, directory, options, create, check_local)
        self._pool = ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2),
                                        thread_name_prefix=f"norvex-shard-{index}")

    async def run(self, op: str, args: tuple = (), kwargs: Optional[dict] = None
                  ) -> tuple[bool, Any]:
        loop = asyncio.get_running_loop()
        try:
            value = await loop.run_in_executor(
                self._pool, functools.partial(self._shard.run, op, args, kwargs))
        except Exception as exc:  # handed back to the caller, who raises it
            return False, exc
        return True, value


# --- where the shards run ---------------------------------------------------------------------


class _Done:
    """A finished call, for calls run on the caller's thread."""

    def __init__(self, fn: Callable[[], Any]) -> None:
        try:
            self._value, self._error = fn(), None
        except Exception as exc:
            self._value, self._error = None, exc

    def result(self) -> Any:
        if self._error is not None:
            raise self._error
        return self._value


class _LocalHandle:
    def __init__(self, shard: _Shard, pool: ThreadPoolExecutor) -> None:
        self.shard = shard
        self.pool = pool

    def submit(self, op: str, args: tuple = (), kwargs: Optional[dict] = None) -> Any:
        return self.pool.submit(self.shard.run, op, args, kwargs)

    def call_here(self, op: str, args: tuple = (), kwargs: Optional[dict] = None) -> Any:
        return _Done(lambda: self.shard.run(op, args, kwargs))

    def release(self) -> None:
        self.shard.db = None


class _LocalBackend:
    """Shards in this process; a pool of one thread per shard runs fanned-out calls."""

    def __init__(self, shards: int) -> None:
        self.pool = ThreadPoolExecutor(max_workers=shards, thread_name_prefix="norvex-shard")

    def start(self, index: int, directory: str, options: dict[str, Any], create: bool,
              check_local: bool) -> _LocalHandle:
        return _LocalHandle(_Shard(index, directory, options, create, check_local), self.pool)

    def close(self) -> None:
        self.pool.shutdown(wait=True)


class _DaskResult:
    def __init__(self, handle: _DaskHandle, future: Any) -> None:
        self.handle = handle
        self.future = future

    def result(self) -> Any:
        try:
            ok, value = self.future.result()
        except Exception as exc:
            raise self.handle.unavailable(exc) from exc
        if not ok:
            raise value
        return value


class _DaskHandle:
    def __init__(self, index: int, worker: str, future: Any) -> None:
        self.index = index
        self.worker = worker
        self.future = future
        self.actor: Any = None

    def unavailable(self, exc: BaseException) -> ShardUnavailableError:
        text = str(exc) or type(exc).__name__
        return ShardUnavailableError(
            self.index,
            f"shard {self.index} ({shard_directory_name(self.index)}) on Dask worker "
            f"{self.worker} is unavailable: {text}; reopen the collection to start the shard "
            f"again from its directory")

    def submit(self, op: str, args: tuple = (), kwargs: Optional[dict] = None) -> Any:
        try:
            if self.actor is None:
                # A worker the scheduler still lists but that died would hold the actor's
                # task forever; the shard is unavailable then.
                self.actor = self.future.result(timeout=_ACTOR_START_SECONDS)
            return _DaskResult(self, self.actor.run(op, args, kwargs))
        except Exception as exc:
            error = self.unavailable(exc)
            return _Done(functools.partial(_raise, error))

    call_here = submit

    def release(self) -> None:
        self.actor = None
        try:
            self.future.release()
        except Exception:  # the client may be gone already; the worker frees the actor then
            pass


def _raise(error: BaseException) -> None:
    raise error


def _named(exc: Exception, index: int) -> Exception:
    """``exc`` with the shard's name in front of its text, same type where that can be made."""
    if len(exc.args) == 1 and isinstance(exc.args[0], str):
        try:
            return type(exc)(f"{shard_directory_name(index)}: {exc.args[0]}")
        except Exception:
            pass
    return exc


class _DaskBackend:
    """One actor per shard, placed round-robin over the cluster's workers."""

    def __init__(self, client: Any) -> None:
        try:
            import distributed  # noqa: F401 - the extra this mode needs
        except ImportError as exc:  # pragma: no cover - depends on the environment
            raise ImportError(
                "a Dask client needs dask.distributed; install it with: "
                "pip install 'norvex[distributed]'") from exc
        self.client = client
        try:
            info = client.scheduler_info(n_workers=-1)
        except TypeError:  # versions before n_workers list every worker anyway
            info = client.scheduler_info()
        self.workers = sorted(info["workers"])
        if not self.workers:
            raise RuntimeError("the Dask cluster has no workers to hold the shards")

    def start(self, index: int, directory: str, options: dict[str, Any], create: bool,
              check_local: bool) -> _DaskHandle:
        worker = self.workers[index % len(self.workers)]
        future = self.client.submit(ShardActor, index, directory, options, create, check_local,
                                    actor=True, workers=[worker], allow_other_workers=False,
                                    pure=False)
        return _DaskHandle(index, worker, future)

    def close(self) -> None:
        pass


# --- the layout file --------------------------------------------------------------------------


def _layout_error(path: str, what: str) -> RuntimeError:
    return RuntimeError(f"{path}: {what}")


def _read_layout(path: str) -> dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as f:
            layout = json.load(f)
    except ValueError as exc:
        raise _layout_error(path, f"not valid JSON ({exc})") from exc
    if not isinstance(layout, dict) or layout.get("format") != LAYOUT_FORMAT:
        raise _layout_error(path, f"not a {LAYOUT_FORMAT} layout file")
    if layout.get("version") != LAYOUT_VERSION:
        raise _layout_error(path, f"layout version {layout.get('version')!r} is not "
                                  f"{LAYOUT_VERSION}")
    shards = layout.get("shards")
    if not isinstance(shards, int) or isinstance(shards, bool) or shards < 1:
        raise _layout_error(path, f"'shards' must be a positive integer, got {shards!r}")
    if layout.get("hash") != HASH_SCHEME:
        raise _layout_error(path, f"unknown hash scheme {layout.get('hash')!r} (this version "
                                  f"places ids by {HASH_SCHEME!r})")
    expected = [shard_directory_name(i) for i in range(shards)]
    if layout.get("directories") != expected:
        raise _layout_error(path, f"'directories' must list {shards} shard directories "
                                  f"shard-0000 to {expected[-1]}, got "
                                  f"{layout.get('directories')!r}")
    settings = layout.get("settings")
    if not isinstance(settings, dict) or set(settings) != set(SHARED_SETTINGS):
        raise _layout_error(path, f"'settings' must hold exactly {sorted(SHARED_SETTINGS)}")
    uri = layout.get("storage_uri")
    if uri is not None and not isinstance(uri, str):
        raise _layout_error(path, f"'storage_uri' must be a str or null, got {uri!r}")
    return layout


def _write_layout(path: str, layout: dict[str, Any]) -> None:
    # A reader sees the old file or the new one, never a torn one.
    directory = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(prefix=".shards-", suffix=".json", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(layout, f, indent=2)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    dir_fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def _canonical(name: str, value: Any) -> Any:
    """A shared setting as the manifest stores it, for comparing a caller's value."""
    if name == "metric" and isinstance(value, str):
        return value.lower()
    if name == "rerank_precision":
        # The manifest's spelling: "f16", "f32" or "disabled".
        if value is None:
            return "disabled"
        if isinstance(value, str):
            v = value.lower()
            if v in ("f16", "half"):
                return "f16"
            if v in ("f32", "full", "float"):
                return "f32"
            if v in ("none", "dequant", "disabled"):
                return "disabled"
    return value


# --- checking a batch before any shard writes -------------------------------------------------


def _type_name(obj: Any) -> str:
    return type(obj).__name__


def _str_list(values: Any, name: str) -> list[str]:
    if isinstance(values, (str, bytes, bytearray)) or values is None:
        raise TypeError(f"argument '{name}': expected a sequence of str, got "
                        f"'{_type_name(values)}'")
    try:
        out = list(values)
    except TypeError:
        raise TypeError(f"argument '{name}': expected a sequence of str, got "
                        f"'{_type_name(values)}'") from None
    for value in out:
        if not isinstance(value, str):
            raise TypeError(f"argument '{name}': '{_type_name(value)}' object cannot be "
                            f"converted to 'PyString'")
    return out


def _check_value(value: Any, path: str, depth_left: int) -> None:
    # The binding's metadata conversion, without converting: what it refuses is refused here.
    if value is None or isinstance(value, bool) or type(value).__name__ in ("bool", "bool_"):
        return
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(f"value at '{path}' is a str that cannot be encoded as UTF-8 (a "
                             f"lone surrogate): use None, bool, int, float, str, list or "
                             f"dict") from None
        return
    if isinstance(value, (list, dict)):
        if depth_left == 0:
            raise ValueError(f"metadata value nested deeper than {_MAX_VALUE_DEPTH} levels "
                             f"(or containing itself)")
        if isinstance(value, list):
            for i, item in enumerate(value):
                _check_value(item, f"{path}[{i}]", depth_left - 1)
        else:
            _check_dict(value, path + ".", depth_left - 1)
        return
    kind = type(value)
    if hasattr(kind, "__index__") or hasattr(kind, "__float__"):
        return
    raise TypeError(f"value at '{path}' has type '{kind.__name__}', which is not a metadata "
                    f"value: use None, bool, int, float, str, list or dict")


def _check_dict(d: Mapping, prefix: str, depth_left: int) -> None:
    for key, value in d.items():
        if not isinstance(key, str):
            raise TypeError(f"'{_type_name(key)}' object cannot be converted to 'PyString'")
        _check_value(value, prefix + key, depth_left)


def _batch_rows(rows: Any, name: str, n: int) -> Optional[list]:
    if rows is None:
        return None
    if isinstance(rows, (str, bytes, bytearray)) or not isinstance(rows, Sequence):
        raise TypeError(f"{name} must be a list with one entry per row, got "
                        f"'{_type_name(rows)}'")
    rows = list(rows)
    if len(rows) != n:
        raise ValueError(f"{name} length {len(rows)} does not match ids/vectors length {n}")
    return rows


def _check_vectors(vectors: Any, dimension: int) -> np.ndarray:
    try:
        matrix = np.asarray(vectors)
    except ValueError as exc:
        raise ValueError(f"vectors must be 2-dimensional with {dimension} components per row: "
                         f"{exc}") from None
    if matrix.dtype.kind not in "iuf":
        raise TypeError(f"vectors must contain only numbers, got '{matrix.dtype}'")
    if matrix.ndim != 2:
        raise TypeError(f"vectors must be 2-dimensional with {dimension} components per row, "
                        f"got shape {matrix.shape}")
    return matrix


def _check_components(matrix: np.ndarray, dimension: int) -> None:
    if matrix.shape[1] != dimension:
        raise RuntimeError(f"vector dimension mismatch: expected {dimension}, got "
                           f"{matrix.shape[1]}")
    with np.errstate(over="ignore", invalid="ignore"):
        as_f32 = matrix.astype(np.float32)
        bad = ~np.isfinite(as_f32)
        if bad.any():
            row = int(np.argmax(bad.any(axis=1)))
            raise RuntimeError(f"vector component {int(np.argmax(bad[row]))} is not a finite "
                               f"32-bit float")
        squares = np.einsum("ij,ij->i", as_f32, as_f32, dtype=np.float64)
    if (squares > _F32_MAX).any():
        raise RuntimeError("vector norm overflows a 32-bit float")


def _merge(lists: Iterable[list[dict]], k: int) -> list[dict]:
    # Every shard's hits come best first: a k-way merge by score, ties in shard order.
    return list(itertools.islice(heapq.merge(*lists, key=lambda h: -h["score"]), k))


# --- the collection ---------------------------------------------------------------------------


class ShardedDatabase:
    """A collection spread over shards, each a norvex database; opened by :meth:`open`.

    It answers like one :class:`norvex.Database` holding the same records: the same methods,
    arguments and hit dicts. Differences: ``list_ids`` and ``list_all`` give ids shard by
    shard (insertion order within a shard); ``stats`` sums the shards' figures;
    ``insert_batch`` takes no ``progress``; and :meth:`close` ends the handle (later calls
    raise RuntimeError) and frees the shards' directories.

    Safe to use from several threads at once.
    """

    _path: str
    _shards: int
    _lock: threading.Lock
    _closed: bool
    _handles: list[Any]
    _backend: Any
    _settings: dict[str, Any]

    def __init__(self, *_: Any, **__: Any) -> None:
        raise TypeError("open a ShardedDatabase with ShardedDatabase.open(path, shards=...)")

    # Opening and closing

    @classmethod
    def open(cls, path: str, *, shards: int, client: Any = None,
             **open_options: Any) -> ShardedDatabase:
        """Open (or create) a sharded collection in the directory ``path``.

        Args:
            path: The collection's directory; shard ``i`` lives in its sub-directory
                ``shard-000i``, and ``shards.json`` beside them records the layout.
            shards: The number of shards, at least 1. Fixed at creation: a reopen must name
                the same number.
            client: None runs the shards in this process on a thread pool; a
                ``dask.distributed.Client`` places one :class:`ShardActor` per shard on the
                cluster's workers (round-robin), which must see ``path`` under the same name.
            **open_options: Passed to every shard's ``norvex.Database.open``: ``dimension``
                (required to create), ``bits``, ``seed`` (default 42, recorded explicitly),
                ``metric``, ``rerank``, ``fast_mode``, ``rerank_precision`` and ``normalize``
                are shared by all shards and recorded in ``shards.json``; a reopen may leave
                them out or must repeat them. ``wal_flush_threshold``, ``durability`` and
                ``storage_options`` apply to this open. ``collection`` names a sub-directory
                of ``path`` to use, as for ``Database.open``. ``storage_uri``
                (``"s3://bucket/prefix"``) gives shard ``i`` the prefix
                ``prefix/shard-000i``.

        Returns:
            An open :class:`ShardedDatabase`.

        Raises:
            ValueError: ``shards`` below 1, a new collection without ``dimension``, an
                empty ``path``.
            RuntimeError: ``shards``, a shared setting or ``storage_uri`` differs from
                ``shards.json``; ``shards.json`` is damaged, or disagrees with the shard
                directories (one missing, one not listed, one whose stored settings differ);
                the directory holds shard directories or a database but no
                ``shards.json``; any error of a shard's ``Database.open``, naming the shard.
            ShardUnavailableError: A Dask worker holding a shard died while opening.
            TypeError: A wrong type (``shards`` must be an int).
        """
        if not isinstance(path, str):
            raise TypeError(f"argument 'path': expected str, got '{_type_name(path)}'")
        if not path:
            raise ValueError("path must not be empty")
        if not isinstance(shards, int) or isinstance(shards, bool):
            raise TypeError(f"argument 'shards': expected int, got '{_type_name(shards)}'")
        if shards < 1:
            raise ValueError(f"shards must be at least 1, got {shards}")
        options = dict(open_options)
        collection = options.pop("collection", None)
        if collection:
            path = os.path.join(path, collection)
        root = os.path.abspath(path)
        storage_uri = options.pop("storage_uri", None)
        if storage_uri is not None and not isinstance(storage_uri, str):
            raise TypeError(f"argument 'storage_uri': expected str or None, got "
                            f"'{_type_name(storage_uri)}'")
        layout_path = os.path.join(root, LAYOUT_FILE)

        self = object.__new__(cls)
        self._path = root
        self._shards = shards
        self._lock = threading.Lock()
        self._closed = False
        self._handles = []
        backend = _DaskBackend(client) if client is not None else _LocalBackend(shards)
        self._backend = backend

        try:
            if os.path.exists(layout_path):
                self._reopen(layout_path, options, storage_uri)
            else:
                self._create(layout_path, options, storage_uri)
        except BaseException:
            backend.close()
            raise
        return self

    def _check_no_stray(self) -> None:
        if not os.path.isdir(self._path):
            return
        if os.path.exists(os.path.join(self._path, "manifest.json")):
            raise RuntimeError(f"{self._path} holds a norvex database, not a sharded "
                               f"collection (no {LAYOUT_FILE})")
        strays = sorted(e for e in os.listdir(self._path) if _SHARD_DIR.match(e))
        if strays:
            raise RuntimeError(
                f"{self._path} holds shard directories ({', '.join(strays)}) but no "
                f"{LAYOUT_FILE}; restore it, or remove the directories if an earlier creation "
                f"was interrupted")

    def _create(self, layout_path: str, options: dict[str, Any],
                storage_uri: Optional[str]) -> None:
        if options.get("dimension") is None:
            raise ValueError("dimension is required when creating a sharded collection")
        self._check_no_stray()
        made_root = not os.path.isdir(self._path)
        os.makedirs(self._path, exist_ok=True)
        try:
            self._create_shards(layout_path, options, storage_uri)
        except BaseException:
            if made_root:
                try:
                    os.rmdir(self._path)
                except OSError:
                    pass
            raise

    def _create_shards(self, layout_path: str, options: dict[str, Any],
                       storage_uri: Optional[str]) -> None:
        # Every shard gets the same rotation, so that their scores compare.
        options.setdefault("seed", DEFAULT_SEED)
        found = self._start_all(options, storage_uri, create=True)
        settings = found[0]
        for i, other in enumerate(found):
            if other != settings:  # a shard restored from storage with other settings
                self._abandon(created=True)
                raise RuntimeError(f"{shard_directory_name(i)} has settings {other}, shard-0000 "
                                   f"has {settings}")
        self._settings = settings
        layout = {
            "format": LAYOUT_FORMAT,
            "version": LAYOUT_VERSION,
            "shards": self._shards,
            "hash": HASH_SCHEME,
            "directories": [shard_directory_name(i) for i in range(self._shards)],
            "settings": settings,
            "storage_uri": storage_uri,
        }
        try:
            _write_layout(layout_path, layout)
        except BaseException:
            self._abandon(created=True)
            raise

    def _reopen(self, layout_path: str, options: dict[str, Any],
                storage_uri: Optional[str]) -> None:
        layout = _read_layout(layout_path)
        if layout["shards"] != self._shards:
            raise RuntimeError(f"{layout_path} records {layout['shards']} shards, "
                               f"shards={self._shards} was given")
        stored = layout["settings"]
        for name in SHARED_SETTINGS:
            if name in options:
                given = options.pop(name)
                if name == "seed" and given is None:
                    continue
                if name == "dimension" and given is None:
                    continue
                if _canonical(name, given) != stored[name]:
                    raise RuntimeError(f"{name}={given!r} differs from the collection's "
                                       f"{name}={stored[name]!r} in {layout_path}")
        if storage_uri is not None and storage_uri != layout["storage_uri"]:
            raise RuntimeError(f"storage_uri={storage_uri!r} differs from the collection's "
                               f"{layout['storage_uri']!r} in {layout_path}")
        storage_uri = layout["storage_uri"]
        listed = set(layout["directories"])
        extra = sorted(e for e in os.listdir(self._path) if _SHARD_DIR.match(e)
                       and e not in listed)
        if extra:
            raise RuntimeError(f"{self._path} holds shard directories that {LAYOUT_FILE} does "
                               f"not list: {', '.join(extra)}")
        found = self._start_all(options, storage_uri, create=False)
        for i, settings in enumerate(found):
            if settings != stored:
                diff = ", ".join(f"{k}={settings[k]!r} (shards.json: {stored[k]!r})"
                                 for k in SHARED_SETTINGS if settings[k] != stored[k])
                self._abandon(created=False)
                raise RuntimeError(f"{shard_directory_name(i)} disagrees with {layout_path}: "
                                   f"{diff}")
        self._settings = dict(stored)

    def _start_all(self, options: dict[str, Any], storage_uri: Optional[str],
                   create: bool) -> list[dict[str, Any]]:
        for i in range(self._shards):
            shard_options = dict(options)
            uri = shard_storage_uri(storage_uri, i)
            if uri is not None:
                shard_options["storage_uri"] = uri
            directory = os.path.join(self._path, shard_directory_name(i))
            self._handles.append(self._backend.start(i, directory, shard_options, create,
                                                     check_local=storage_uri is None))
        pending = [h.submit("open") for h in self._handles]
        found, errors = [], []
        for i, p in enumerate(pending):
            try:
                found.append(p.result())
            except Exception as exc:
                errors.append((i, exc))
        if errors:
            opened = [i for i in range(self._shards) if i not in dict(errors)]
            self._abandon(created=create, only=opened)
            i, first = errors[0]
            named = _named(first, i)
            if named is first:
                raise first
            raise named from first
        return found

    def _abandon(self, created: bool, only: Optional[list[int]] = None) -> None:
        # Shards opened by a failed open: a new collection's are removed (they hold nothing
        # yet), an existing one's are closed.
        indices = range(len(self._handles)) if only is None else only
        op = "destroy" if created else "shutdown"
        for r in [self._handles[i].submit(op) for i in indices]:
            try:
                r.result()
            except Exception:
                pass
        for h in self._handles:
            h.release()
        self._handles = []
        self._closed = True

    def close(self) -> None:
        """Flush and close every shard, and end this handle.

        Later calls raise RuntimeError; a second ``close`` does nothing. The shards'
        directories are free for another process (or a reopen) when it returns.

        Raises:
            ShardUnavailableError: A shard's worker died; the other shards are closed
                anyway, and a reopen starts the lost shard from its directory.
        """
        with self._lock:
            if self._closed:
                return
            self._closed = True
        try:
            self._gather([(i, "shutdown", (), None) for i in range(self._shards)])
        finally:
            for h in self._handles:
                h.release()
            self._backend.close()

    def __enter__(self) -> ShardedDatabase:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        backend = getattr(self, "_backend", None)
        if isinstance(backend, _LocalBackend) and not getattr(self, "_closed", True):
            backend.pool.shutdown(wait=False)

    def __repr__(self) -> str:
        s = getattr(self, "_settings", {})
        return (f"ShardedDatabase(path={self._path!r}, shards={self._shards}, "
                f"dimension={s.get('dimension')}, metric={s.get('metric')!r})")

    # The layout

    @property
    def path(self) -> str:
        """The collection's directory (absolute)."""
        return self._path

    @property
    def shards(self) -> int:
        """The number of shards."""
        return self._shards

    @property
    def settings(self) -> dict[str, Any]:
        """The settings every shard shares, as recorded in ``shards.json``."""
        return dict(self._settings)

    def shard_of(self, id: str) -> int:  # noqa: A002
        """The shard that holds (or would hold) ``id``."""
        return shard_of(id, self._shards)

    # Calling the shards

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("this ShardedDatabase is closed; open the collection again")

    def _call(self, shard: int, op: str, *args: Any, **kwargs: Any) -> Any:
        self._check_open()
        return self._handles[shard].call_here(op, args, kwargs).result()

    def _gather(self, calls: Sequence[tuple[int, str, tuple, Optional[dict]]]) -> list[Any]:
        """Runs the calls side by side; raises the error of the first call that failed."""
        if len(calls) == 1:
            i, op, args, kwargs = calls[0]
            return [self._handles[i].call_here(op, args, kwargs).result()]
        pending = [self._handles[i].submit(op, args, kwargs) for i, op, args, kwargs in calls]
        results, errors = [], []
        for (i, *_), p in zip(calls, pending):
            try:
                results.append(p.result())
            except Exception as exc:
                results.append(None)
                errors.append((i, exc))
        if errors:
            failed = {i for i, _ in errors}
            done = [i for i, *_ in calls if i not in failed]
            first = errors[0][1]
            if done and hasattr(first, "add_note"):
                first.add_note(f"shards {done} completed the call; "
                               f"shards {sorted(failed)} did not")
            raise first
        return results

    def _all(self, op: str, *args: Any, **kwargs: Any) -> list[Any]:
        self._check_open()
        return self._gather([(i, op, args, kwargs) for i in range(self._shards)])

    def _group(self, ids: list[str]) -> dict[int, list[int]]:
        """Positions of ``ids`` by shard, in order."""
        groups: dict[int, list[int]] = {}
        for pos, i in enumerate(ids):
            groups.setdefault(shard_of(i, self._shards), []).append(pos)
        return groups

    # Writing

    def insert(self, id: str, vector: Any, metadata: Optional[dict] = None,  # noqa: A002
               document: Optional[str] = None) -> None:
        """Insert one new vector into the shard that owns ``id``; as ``Database.insert``."""
        self._call(_route(id, self._shards), "insert", id, vector, metadata, document)

    def upsert(self, id: str, vector: Any, metadata: Optional[dict] = None,  # noqa: A002
               document: Optional[str] = None) -> None:
        """Insert or replace one record; as ``Database.upsert``."""
        self._call(_route(id, self._shards), "upsert", id, vector, metadata, document)

    def update(self, id: str, vector: Any, metadata: Optional[dict] = None,  # noqa: A002
               document: Optional[str] = None) -> None:
        """Replace an existing record; as ``Database.update``."""
        self._call(_route(id, self._shards), "update", id, vector, metadata, document)

    def update_metadata(self, id: str, metadata: Optional[dict] = None,  # noqa: A002
                        document: Optional[str] = None) -> None:
        """Replace a record's metadata and/or document; as ``Database.update_metadata``."""
        self._call(_route(id, self._shards), "update_metadata", id, metadata, document)

    def delete(self, id: str) -> bool:  # noqa: A002
        """Delete one record; True when it was there. As ``Database.delete``."""
        return self._call(_route(id, self._shards), "delete", id)

    def insert_batch(self, ids: Sequence[str], vectors: Any,
                     metadatas: Optional[Sequence[dict]] = None,
                     documents: Optional[Sequence[Optional[str]]] = None,
                     mode: str = "insert") -> None:
        """Write many records, each to the shard that owns its id; as ``Database.insert_batch``.

        The whole batch is checked before any shard writes: argument types and lengths,
        vector shapes and components, metadata values, an id given twice in insert mode, and
        ids that exist (insert mode) or do not (update mode) in their shards. Then every
        shard writes its rows, in batch order, side by side with the others. Should a shard
        fail while writing (a full disk, a lost worker), the shards that completed keep
        their rows; the error names the shard, with a note listing the shards that wrote.

        Raises:
            ValueError, TypeError, RuntimeError: As ``Database.insert_batch``, before anything
                is written.
            ShardUnavailableError: A shard's worker died.
        """
        self._check_open()
        ids = _str_list(ids, "ids")
        if not isinstance(mode, str):
            raise TypeError(f"argument 'mode': expected str, got '{_type_name(mode)}'")
        mode_name = mode.lower()
        if mode_name not in _MODES:
            raise ValueError("Invalid mode")
        dimension = self._settings["dimension"]
        matrix = _check_vectors(vectors, dimension)
        n = matrix.shape[0]
        if len(ids) != n:
            raise ValueError("mismatch")
        meta_rows = _batch_rows(metadatas, "metadatas", n)
        doc_rows = _batch_rows(documents, "documents", n)
        if n == 0:
            return
        _check_components(matrix, dimension)
        if meta_rows is not None:
            for row in meta_rows:
                if not isinstance(row, dict):
                    raise TypeError(f"'{_type_name(row)}' object cannot be converted to "
                                    f"'PyDict'")
                _check_dict(row, "", _MAX_VALUE_DEPTH)
        if doc_rows is not None:
            for doc in doc_rows:
                if doc is not None and not isinstance(doc, str):
                    raise TypeError(f"'{_type_name(doc)}' object cannot be converted to "
                                    f"'PyString'")
                if doc is not None:
                    doc.encode("utf-8")
        for i in ids:
            raw = i.encode("utf-8")  # a lone surrogate raises UnicodeEncodeError, as Database
            if len(raw) > _MAX_ID_BYTES:
                raise RuntimeError(f"id is too long ({len(raw)} bytes, max {_MAX_ID_BYTES})")
        if mode_name == "insert":
            first: dict[str, int] = {}
            for at, i in enumerate(ids):
                if i in first:
                    raise RuntimeError(f"ID '{i}' appears twice in the batch, at positions "
                                       f"{first[i]} and {at}")
                first[i] = at
        groups = self._group(ids)
        if mode_name != "upsert":
            present = self._gather([(s, "existing", ([ids[p] for p in pos],), None)
                                    for s, pos in groups.items()])
            found = set(itertools.chain.from_iterable(present))
            for i in ids:
                if mode_name == "insert" and i in found:
                    raise RuntimeError(f"ID '{i}' already exists")
                if mode_name == "update" and i not in found:
                    raise RuntimeError(f"ID '{i}' does not exist")
        calls = []
        for s, pos in sorted(groups.items()):
            rows = np.asarray(pos)
            calls.append((s, "insert_batch", (
                [ids[p] for p in pos],
                matrix[rows],
                None if meta_rows is None else [meta_rows[p] for p in pos],
                None if doc_rows is None else [doc_rows[p] for p in pos],
                mode,
            ), None))
        self._gather(calls)

    def delete_batch(self, ids: Sequence[str] = (), where_filter: Optional[dict] = None) -> int:
        """Delete the given ids and every record the filter matches; as ``Database.delete_batch``.

        Returns:
            The number of records deleted over all shards, each counted once.
        """
        self._check_open()
        ids = _str_list(ids, "ids")
        groups = self._group(ids)
        calls = [(s, "delete_batch", ([ids[p] for p in groups.get(s, [])], where_filter), None)
                 for s in range(self._shards)
                 if s in groups or where_filter is not None]
        if not calls:
            # Nothing to delete; a shard still checks the arguments.
            return self._call(0, "delete_batch", [], where_filter)
        return sum(self._gather(calls))

    def create_index(self, *args: Any, **kwargs: Any) -> None:
        """Build every shard's graph index, side by side; arguments as ``Database.create_index``."""
        self._all("create_index", *args, **kwargs)

    def flush(self) -> None:
        """Flush every shard; as ``Database.flush``."""
        self._all("flush")

    # Reading

    def search(self, query: Any, top_k: int, filter: Optional[dict] = None,  # noqa: A002
               _use_ann: bool = False, ann_search_list_size: Optional[int] = None,
               include: Optional[Sequence[str]] = None) -> list[dict]:
        """The ``top_k`` best hits over all shards, best first; as ``Database.search``.

        Every shard returns its own best ``top_k`` (the filter applied in the shard); they
        are merged by score.
        """
        wanted = None
        shard_include = include
        if include is not None and not isinstance(include, (str, bytes)):
            try:
                wanted = list(include)
            except TypeError:
                wanted = None
            else:
                shard_include = wanted + ["score"]
        lists = self._all("search", query, top_k, filter, _use_ann, ann_search_list_size,
                          shard_include)
        hits = _merge(lists, operator.index(top_k))
        if wanted is not None and "score" not in wanted:
            for h in hits:
                del h["score"]
        return hits

    def query(self, query_embeddings: Any, n_results: int = 10,
              where_filter: Optional[dict] = None, _use_ann: bool = False,
              ann_search_list_size: Optional[int] = None) -> list[list[dict]]:
        """The best ``n_results`` hits of each query row over all shards; as ``Database.query``."""
        per_shard = self._all("query", query_embeddings, n_results, where_filter, _use_ann,
                              ann_search_list_size)
        k = operator.index(n_results)
        return [_merge(rows, k) for rows in zip(*per_shard)]

    def get(self, id: str) -> Optional[dict]:  # noqa: A002
        """The record with this id, or None; as ``Database.get``."""
        return self._call(_route(id, self._shards), "get", id)

    def _by_id(self, op: str, ids: Any) -> tuple[list[str], dict[int, list[int]], list[Any]]:
        try:
            ids = _str_list(ids, "ids")
        except TypeError:
            self._call(0, op, ids)  # the shard raises its own error for these ids
            raise
        groups = self._group(ids)
        results = self._gather([(s, op, ([ids[p] for p in pos],), None)
                                for s, pos in sorted(groups.items())])
        return ids, dict(sorted(groups.items())), results

    def get_many(self, ids: Sequence[str]) -> list[Optional[dict]]:
        """One record (or None) per id, in the order given; as ``Database.get_many``."""
        self._check_open()
        ids, groups, results = self._by_id("get_many", ids)
        out: list[Optional[dict]] = [None] * len(ids)
        for pos, records in zip(groups.values(), results):
            for p, r in zip(pos, records):
                out[p] = r
        return out

    def get_vectors(self, ids: Sequence[str]) -> np.ndarray:
        """The stored vectors of ``ids``, one row each; as ``Database.get_vectors``.

        Raises:
            KeyError: Naming the first id, in the order given, that is not there.
        """
        self._check_open()
        try:
            ids, groups, results = self._by_id("get_vectors", ids)
        except KeyError:
            ids = _str_list(ids, "ids")
            found = set(itertools.chain.from_iterable(self._gather(
                [(s, "existing", ([ids[p] for p in pos],), None)
                 for s, pos in sorted(self._group(ids).items())])))
            missing = next(i for i in ids if i not in found)
            self._call(shard_of(missing, self._shards), "get_vectors", [missing])
            raise
        out = np.empty((len(ids), self._settings["dimension"]), dtype=np.float32)
        for pos, rows in zip(groups.values(), results):
            out[np.asarray(pos, dtype=np.intp)] = rows
        return out

    def list_all(self) -> list[str]:
        """Every id: shard by shard, in insertion order within each shard."""
        return list(itertools.chain.from_iterable(self._all("list_all")))

    def list_ids(self, where_filter: Optional[dict] = None, limit: Optional[int] = None,
                 offset: int = 0) -> list[str]:
        """Matching ids, shard by shard (insertion order within each), then paged.

        ``offset`` and ``limit`` page through that order as ``Database.list_ids`` pages
        through its own.
        """
        self._check_open()
        try:
            start = operator.index(offset)
            count = None if limit is None else operator.index(limit)
        except TypeError:
            start = count = -1
        if start < 0 or (count is not None and count < 0):
            return self._call(0, "list_ids", where_filter, limit, offset)  # raises
        # Each shard's first offset + limit matches are all the page can need from it.
        want = None if count is None else start + count
        lists = self._all("list_ids", where_filter, want, 0)
        ids = itertools.chain.from_iterable(lists)
        return list(itertools.islice(ids, start, None if count is None else start + count))

    def count(self, filter: Optional[dict] = None) -> int:  # noqa: A002
        """The number of records, or of those matching the filter, over all shards."""
        return sum(self._all("count", filter))

    def list_metadata_values(self, field: str) -> dict[str, int]:
        """Counts of the distinct values of a metadata field over all shards."""
        totals: dict[str, int] = {}
        for values in self._all("list_metadata_values", field):
            for value, n in values.items():
                totals[value] = totals.get(value, 0) + n
        return totals

    def stats(self) -> dict[str, Any]:
        """The shards' ``Database.stats`` figures added up.

        ``dimension`` and ``bits`` are the shared ones, ``has_index`` is True when every
        shard has a current index, and ``shards`` is the shard count.
        """
        per_shard = self._all("stats")
        total: dict[str, Any] = {}
        for key, value in per_shard[0].items():
            if key in ("dimension", "bits"):
                total[key] = value
            elif key == "has_index":
                total[key] = all(s[key] for s in per_shard)
            else:
                total[key] = sum(s[key] for s in per_shard)
        total["shards"] = self._shards
        return total

    def __len__(self) -> int:
        return sum(self._all("__len__"))

    def __contains__(self, id: str) -> bool:  # noqa: A002
        return self._call(_route(id, self._shards), "__contains__", id)
