"""The layout of a sharded collection: where each id goes, the shard directories and storage
prefixes, and ``shards.json``, which records them with the settings every shard shares."""

from __future__ import annotations

import hashlib
import json
import os
import re
import tempfile
from typing import Any, Optional

LAYOUT_FILE = "shards.json"
# Present while a collection is being created.
CREATING_FILE = ".shards.json.creating"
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

SHARD_DIR = re.compile(r"shard-\d+\Z")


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


def route(id: Any, shards: int) -> int:  # noqa: A002
    # An id the binding refuses (not a str, a lone surrogate) goes to shard 0, whose Database
    # raises its usual error for it.
    try:
        return shard_of(id, shards)
    except (AttributeError, TypeError, UnicodeEncodeError):
        return 0


def manifest_settings(directory: str) -> dict[str, Any]:
    """The shared settings as the database in ``directory`` stores them."""
    with open(os.path.join(directory, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    return {name: manifest.get(key, False if name == "normalize" else None)
            for name, key in SHARED_SETTINGS.items()}


def _layout_error(path: str, what: str) -> RuntimeError:
    return RuntimeError(f"{path}: {what}")


def read_layout(path: str) -> dict[str, Any]:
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


def write_layout(path: str, layout: dict[str, Any]) -> None:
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


def canonical(name: str, value: Any) -> Any:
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
