"""Where the shards of a collection run: a shard's database in this process (called from a
thread pool), or in a Dask actor on a worker. Both hand out calls as futures."""

from __future__ import annotations

import asyncio
import functools
import os
import shutil
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Optional

from . import Database
from ._shard_layout import LAYOUT_FILE, manifest_settings, shard_directory_name

_ACTOR_START_SECONDS = 120


class ShardUnavailableError(RuntimeError):
    """A shard cannot be reached: its Dask worker died or cannot be contacted.

    Attributes:
        shard: The index of the shard.
    """

    def __init__(self, shard: int, message: str) -> None:
        super().__init__(message)
        self.shard = shard


class Shard:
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
            return manifest_settings(self.directory)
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
        self._shard = Shard(index, directory, options, create, check_local)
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
    def __init__(self, shard: Shard, pool: ThreadPoolExecutor) -> None:
        self.shard = shard
        self.pool = pool

    def submit(self, op: str, args: tuple = (), kwargs: Optional[dict] = None) -> Any:
        return self.pool.submit(self.shard.run, op, args, kwargs)

    def call_here(self, op: str, args: tuple = (), kwargs: Optional[dict] = None) -> Any:
        return _Done(lambda: self.shard.run(op, args, kwargs))

    def release(self) -> None:
        self.shard.db = None


class LocalBackend:
    """Shards in this process; a pool of one thread per shard runs fanned-out calls."""

    def __init__(self, shards: int) -> None:
        self.pool = ThreadPoolExecutor(max_workers=shards, thread_name_prefix="norvex-shard")

    def start(self, index: int, directory: str, options: dict[str, Any], create: bool,
              check_local: bool) -> _LocalHandle:
        return _LocalHandle(Shard(index, directory, options, create, check_local), self.pool)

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


def named(exc: Exception, index: int) -> Exception:
    """``exc`` with the shard's name in front of its text, same type where that can be made."""
    if len(exc.args) == 1 and isinstance(exc.args[0], str):
        try:
            return type(exc)(f"{shard_directory_name(index)}: {exc.args[0]}")
        except Exception:
            pass
    return exc


class DaskBackend:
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
