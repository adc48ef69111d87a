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


import heapq
import itertools
import operator
import os
import sys
import threading
from collections.abc import Iterable, Sequence
from typing import Any, Optional

import numpy as np

from ._shard_checks import (MAX_ID_BYTES, MAX_VALUE_DEPTH, MODES, batch_rows, check_components,
                            check_dict, check_vectors, str_list, type_name)
from ._shard_layout import (CREATING_FILE, DEFAULT_SEED, HASH_SCHEME, LAYOUT_FILE,
                            LAYOUT_FORMAT, LAYOUT_VERSION, SHARD_DIR, SHARED_SETTINGS, canonical,
                            read_layout, route, shard_directory_name, shard_of,
                            shard_storage_uri, write_layout)
from ._shard_runners import (DaskBackend, LocalBackend, ShardActor, ShardUnavailableError,
                             named)

__all__ = [
    "ShardActor",
    "ShardUnavailableError",
    "ShardedDatabase",
    "shard_directory_name",
    "shard_of",
    "shard_storage_uri",
]


def _merge(lists: Iterable[list[dict]], k: int) -> list[dict]:
    # Every shard's hits come best first: a k-way merge by score, ties in shard order.
    merged = heapq.merge(*lists, key=lambda h: -h["score"])
    return list(itertools.islice(merged, min(k, sys.maxsize)))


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
            raise TypeError(f"argument 'path': expected str, got '{type_name(path)}'")
        if not path:
            raise ValueError("path must not be empty")
        if not isinstance(shards, int) or isinstance(shards, bool):
            raise TypeError(f"argument 'shards': expected int, got '{type_name(shards)}'")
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
                            f"'{type_name(storage_uri)}'")
        layout_path = os.path.join(root, LAYOUT_FILE)

        self = object.__new__(cls)
        self._path = root
        self._shards = shards
        self._lock = threading.Lock()
        self._closed = False
        self._handles = []
        backend = DaskBackend(client) if client is not None else LocalBackend(shards)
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
        strays = sorted(e for e in os.listdir(self._path) if SHARD_DIR.match(e))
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
        # One creator at a time: a shard that fails to open removes the directory it made,
        # which must not be one that a concurrent creator has just opened.
        marker = os.path.join(self._path, CREATING_FILE)
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        except FileExistsError:
            raise RuntimeError(
                f"{marker} exists: another process is creating this collection, or a creation "
                f"was interrupted (then remove it with the shard directories)") from None
        try:
            if os.path.exists(layout_path):  # created meanwhile by another process
                self._reopen(layout_path, options, storage_uri)
                return
            self._check_no_stray()
            self._create_shards(layout_path, options, storage_uri)
        except BaseException:
            os.unlink(marker)
            if made_root:
                try:
                    os.rmdir(self._path)
                except OSError:
                    pass
            raise
        os.unlink(marker)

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
            write_layout(layout_path, layout)
        except BaseException:
            self._abandon(created=True)
            raise

    def _reopen(self, layout_path: str, options: dict[str, Any],
                storage_uri: Optional[str]) -> None:
        layout = read_layout(layout_path)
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
                if canonical(name, given) != stored[name]:
                    raise RuntimeError(f"{name}={given!r} differs from the collection's "
                                       f"{name}={stored[name]!r} in {layout_path}")
        if storage_uri is not None and storage_uri != layout["storage_uri"]:
            raise RuntimeError(f"storage_uri={storage_uri!r} differs from the collection's "
                               f"{layout['storage_uri']!r} in {layout_path}")
        storage_uri = layout["storage_uri"]
        listed = set(layout["directories"])
        extra = sorted(e for e in os.listdir(self._path) if SHARD_DIR.match(e)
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
            shown = named(first, i)
            if shown is first:
                raise first
            raise shown from first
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
        if isinstance(backend, LocalBackend) and not getattr(self, "_closed", True):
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
        self._call(route(id, self._shards), "insert", id, vector, metadata, document)

    def upsert(self, id: str, vector: Any, metadata: Optional[dict] = None,  # noqa: A002
               document: Optional[str] = None) -> None:
        """Insert or replace one record; as ``Database.upsert``."""
        self._call(route(id, self._shards), "upsert", id, vector, metadata, document)

    def update(self, id: str, vector: Any, metadata: Optional[dict] = None,  # noqa: A002
               document: Optional[str] = None) -> None:
        """Replace an existing record; as ``Database.update``."""
        self._call(route(id, self._shards), "update", id, vector, metadata, document)

    def update_metadata(self, id: str, metadata: Optional[dict] = None,  # noqa: A002
                        document: Optional[str] = None) -> None:
        """Replace a record's metadata and/or document; as ``Database.update_metadata``."""
        self._call(route(id, self._shards), "update_metadata", id, metadata, document)

    def delete(self, id: str) -> bool:  # noqa: A002
        """Delete one record; True when it was there. As ``Database.delete``."""
        return self._call(route(id, self._shards), "delete", id)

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
        ids = str_list(ids, "ids")
        if not isinstance(mode, str):
            raise TypeError(f"argument 'mode': expected str, got '{type_name(mode)}'")
        mode_name = mode.lower()
        if mode_name not in MODES:
            raise ValueError("Invalid mode")
        dimension = self._settings["dimension"]
        matrix = check_vectors(vectors, dimension)
        n = matrix.shape[0]
        if len(ids) != n:
            raise ValueError("mismatch")
        meta_rows = batch_rows(metadatas, "metadatas", n)
        doc_rows = batch_rows(documents, "documents", n)
        if n == 0:
            return
        check_components(matrix, dimension)
        if meta_rows is not None:
            for row in meta_rows:
                if not isinstance(row, dict):
                    raise TypeError(f"'{type_name(row)}' object cannot be converted to "
                                    f"'PyDict'")
                check_dict(row, "", MAX_VALUE_DEPTH)
        if doc_rows is not None:
            for doc in doc_rows:
                if doc is not None and not isinstance(doc, str):
                    raise TypeError(f"'{type_name(doc)}' object cannot be converted to "
                                    f"'PyString'")
                if doc is not None:
                    doc.encode("utf-8")
        for i in ids:
            raw = i.encode("utf-8")  # a lone surrogate raises UnicodeEncodeError, as Database
            if len(raw) > MAX_ID_BYTES:
                raise RuntimeError(f"id is too long ({len(raw)} bytes, max {MAX_ID_BYTES})")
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
        ids = str_list(ids, "ids")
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
               include: Optional[Sequence[str]] = None,
               ann_upper_beam: Optional[int] = None) -> list[dict]:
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
                          shard_include, ann_upper_beam)
        hits = _merge(lists, operator.index(top_k))
        if wanted is not None and "score" not in wanted:
            for h in hits:
                del h["score"]
        return hits

    def query(self, query_embeddings: Any, n_results: int = 10,
              where_filter: Optional[dict] = None, _use_ann: bool = False,
              ann_search_list_size: Optional[int] = None,
              ann_upper_beam: Optional[int] = None) -> list[list[dict]]:
        """The best ``n_results`` hits of each query row over all shards; as ``Database.query``."""
        per_shard = self._all("query", query_embeddings, n_results, where_filter, _use_ann,
                              ann_search_list_size, ann_upper_beam)
        k = operator.index(n_results)
        return [_merge(rows, k) for rows in zip(*per_shard)]

    def get(self, id: str) -> Optional[dict]:  # noqa: A002
        """The record with this id, or None; as ``Database.get``."""
        return self._call(route(id, self._shards), "get", id)

    def _by_id(self, op: str, ids: Any) -> tuple[list[str], dict[int, list[int]], list[Any]]:
        try:
            ids = str_list(ids, "ids")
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
            ids = str_list(ids, "ids")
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
        want = None if count is None else min(start + count, 2**64 - 1)
        lists = self._all("list_ids", where_filter, want, 0)
        ids = list(itertools.chain.from_iterable(lists))
        return ids[start:] if count is None else ids[start:start + count]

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
        return self._call(route(id, self._shards), "__contains__", id)
