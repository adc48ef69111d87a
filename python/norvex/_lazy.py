"""A database opened on first need, for the framework integrations.

A store built without a ``dimension`` cannot create its database until it sees the first
embedding; one whose directory already holds a database opens it at once.
"""

from __future__ import annotations

import json
import os
import threading
from typing import Any, Optional

from . import Database


class LazyDatabase:
    """Opens ``Database.open(path, **options)`` now if it can, else on :meth:`open_for`."""

    def __init__(self, path: str, options: dict[str, Any]) -> None:
        self.path = str(path)
        self.options = dict(options)
        self.db: Optional[Database] = None
        self.metric = "ip"
        self._lock = threading.Lock()
        if self.options.get("dimension") is not None or os.path.exists(self._manifest()):
            self.open_for(None)

    def _manifest(self) -> str:
        collection = self.options.get("collection")
        directory = os.path.join(self.path, collection) if collection else self.path
        return os.path.join(directory, "manifest.json")

    def open_for(self, dimension: Optional[int]) -> Database:
        """The database, created with ``dimension`` when it does not exist yet."""
        with self._lock:
            if self.db is not None:
                return self.db
            options = dict(self.options)
            existed = os.path.exists(self._manifest())
            if dimension is not None and not existed and options.get("dimension") is None:
                options["dimension"] = dimension
            db = Database.open(self.path, **options)
            self.metric = str(options.get("metric", "ip")).lower()
            if existed:
                # Reopening keeps the stored metric whatever the caller passed.
                with open(self._manifest(), encoding="utf-8") as f:
                    self.metric = str(json.load(f).get("metric", "ip"))
            self.db = db
            return db
