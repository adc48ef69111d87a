"""LlamaIndex vector store backed by a norvex database.

Install the extra first::

    pip install 'norvex[llama-index]'

Then hand a :class:`NorvexVectorStore` to a ``VectorStoreIndex``::

    from llama_index.core import Document, StorageContext, VectorStoreIndex
    from llama_index.core.vector_stores import MetadataFilter, MetadataFilters
    from norvex.llama_index import NorvexVectorStore

    store = NorvexVectorStore("my_db", metric="cosine")
    index = VectorStoreIndex.from_documents(
        [Document(text="cats purr", metadata={"kind": "cat"}, id_="doc-1")],
        storage_context=StorageContext.from_defaults(vector_store=store),
    )
    filters = MetadataFilters(filters=[MetadataFilter(key="kind", value="cat")])
    nodes = index.as_retriever(similarity_top_k=2, filters=filters).retrieve("kittens")
    index.delete_ref_doc("doc-1")  # removes every node of that document

Keyword arguments after the path are passed to ``norvex.Database.open``. Without a
``dimension`` the database is created on the first ``add``, with the dimension of the first
embedding; a directory that already holds a database is opened at once. ``store.client`` is
the underlying ``norvex.Database`` (None until it exists).

A node's text is stored as the norvex document; its metadata, the rest of the node (as the
JSON string ``_node_content``), its source document id (under ``ref_doc_id``, which
``delete`` filters on) and its id (under ``_node_id``, for queries restricted to node ids)
are stored as norvex metadata. ``query`` takes a query embedding in the default mode; empty
``doc_ids`` or ``node_ids`` lists mean no restriction. Similarities are
norvex scores, higher is closer: the inner product, the cosine similarity or the negated
Euclidean distance, by the database's metric.

``MetadataFilters`` become norvex filters: EQ, NE, GT, GTE, LT, LTE, IN, NIN, TEXT_MATCH
(a substring of a string value), IS_EMPTY (absent, None, "" or []), the AND and OR
conditions and nested filters. Equality keeps norvex's rule that an int and a float differ
(1 != 1.0), while the ordering operators compare numbers by value; a dotted key reads a
nested metadata field. The operators norvex cannot express (ANY, ALL, CONTAINS,
TEXT_MATCH_INSENSITIVE) and the NOT condition raise ValueError naming them.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

try:
    from llama_index.core.bridge.pydantic import PrivateAttr
    from llama_index.core.schema import BaseNode, MetadataMode
    from llama_index.core.vector_stores.types import (
        BasePydanticVectorStore,
        FilterCondition,
        FilterOperator,
        MetadataFilter,
        MetadataFilters,
        VectorStoreQuery,
        VectorStoreQueryMode,
        VectorStoreQueryResult,
    )
    from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "norvex.llama_index needs llama-index-core; install it with: "
        "pip install 'norvex[llama-index]'"
    ) from exc

from . import Database
from ._lazy import LazyDatabase

__all__ = ["NorvexVectorStore", "to_norvex_filter"]

# Metadata keys holding a node's source document id (LlamaIndex's own convention) and its
# own id (so that a query can be restricted to given nodes by a norvex filter).
REF_DOC_KEY = "ref_doc_id"
NODE_ID_KEY = "_node_id"

_OPERATORS = {
    FilterOperator.EQ: "$eq",
    FilterOperator.NE: "$ne",
    FilterOperator.GT: "$gt",
    FilterOperator.GTE: "$gte",
    FilterOperator.LT: "$lt",
    FilterOperator.LTE: "$lte",
    FilterOperator.IN: "$in",
    FilterOperator.NIN: "$nin",
    FilterOperator.TEXT_MATCH: "$contains",
}


def _condition(f: MetadataFilter) -> dict[str, Any]:
    if f.operator == FilterOperator.IS_EMPTY:
        empty_values: tuple[Any, ...] = (None, "", [])
        absent: list[dict[str, Any]] = [{f.key: {"$exists": False}}]
        return {"$or": absent + [{f.key: v} for v in empty_values]}
    op = _OPERATORS.get(f.operator)
    if op is None:
        raise ValueError(f"norvex has no metadata filter operator for {f.operator.name} "
                         f"({f.operator.value!r}) on key {f.key!r}")
    return {f.key: {op: f.value}}


def to_norvex_filter(filters: Optional[MetadataFilters]) -> dict[str, Any]:
    """The norvex filter dict equivalent to ``filters``; {} (match all) when there are none."""
    if filters is None or not filters.filters:
        return {}
    condition = filters.condition or FilterCondition.AND
    if condition not in (FilterCondition.AND, FilterCondition.OR):
        raise ValueError(f"norvex filters cannot express the {condition.name} condition")
    parts = [to_norvex_filter(f) if isinstance(f, MetadataFilters) else _condition(f)
             for f in filters.filters]
    if len(parts) == 1:
        return parts[0]
    return {"$and" if condition == FilterCondition.AND else "$or": parts}


def _all_of(*parts: dict[str, Any]) -> dict[str, Any]:
    present = [p for p in parts if p]
    if len(present) <= 1:
        return present[0] if present else {}
    return {"$and": present}


class NorvexVectorStore(BasePydanticVectorStore):
    """A LlamaIndex vector store over a norvex database in the directory ``path``."""

    stores_text: bool = True
    flat_metadata: bool = False
    path: str

    _lazy: LazyDatabase = PrivateAttr()

    def __init__(self, path: str, **open_options: Any) -> None:
        super().__init__(path=str(path))  # type: ignore[call-arg]
        self._lazy = LazyDatabase(str(path), open_options)

    @classmethod
    def class_name(cls) -> str:
        return "NorvexVectorStore"

    @property
    def client(self) -> Optional[Database]:
        """The underlying ``norvex.Database``; None while no database has been created."""
        return self._lazy.db

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> list[str]:
        """Store the nodes with their embeddings; a node id already stored is replaced."""
        if not nodes:
            return []
        vectors = np.asarray([n.get_embedding() for n in nodes], dtype=np.float32)
        if vectors.ndim != 2:
            raise ValueError("every node needs an embedding of the same length")
        ids = [n.node_id for n in nodes]
        texts: list[Optional[str]] = [n.get_content(metadata_mode=MetadataMode.NONE)
                                      for n in nodes]
        metadatas = [node_to_metadata_dict(n, remove_text=True, flat_metadata=self.flat_metadata)
                     for n in nodes]
        for n, metadata in zip(nodes, metadatas):
            metadata[NODE_ID_KEY] = n.node_id
        db = self._lazy.open_for(int(vectors.shape[1]))
        db.insert_batch(ids, vectors, metadatas=metadatas, documents=texts, mode="upsert")
        return ids

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Delete every node whose source document is ``ref_doc_id``."""
        db = self.client
        if db is not None:
            db.delete_batch(where_filter={REF_DOC_KEY: ref_doc_id})

    def _matching_ids(self, db: Database, node_ids: Optional[list[str]],
                      filters: Optional[MetadataFilters]) -> list[str]:
        where = to_norvex_filter(filters)
        if not where:
            return list(node_ids) if node_ids is not None else db.list_all()
        matching = db.list_ids(where_filter=where)
        if node_ids is None:
            return matching
        keep = set(matching)
        return [i for i in node_ids if i in keep]

    def get_nodes(self, node_ids: Optional[list[str]] = None,
                  filters: Optional[MetadataFilters] = None) -> list[BaseNode]:
        """The stored nodes with these ids (in that order) and/or matching ``filters``."""
        db = self.client
        if db is None:
            return []
        records = db.get_many(self._matching_ids(db, node_ids, filters))
        return [metadata_dict_to_node(r["metadata"], text=r.get("document", ""))
                for r in records if r is not None]

    def delete_nodes(self, node_ids: Optional[list[str]] = None,
                     filters: Optional[MetadataFilters] = None, **delete_kwargs: Any) -> None:
        """Delete the nodes with these ids and/or matching ``filters`` (both: the overlap).

        With neither, nothing is deleted and ValueError is raised (use :meth:`clear`).
        """
        if node_ids is None and filters is None:
            raise ValueError("delete_nodes needs node_ids or filters; clear() deletes all")
        db = self.client
        if db is not None:
            db.delete_batch(self._matching_ids(db, node_ids, filters))

    def clear(self) -> None:
        """Delete every node."""
        db = self.client
        if db is not None:
            db.delete_batch(db.list_all())

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """The ``similarity_top_k`` nodes nearest to ``query.query_embedding``."""
        if query.mode != VectorStoreQueryMode.DEFAULT:
            raise NotImplementedError(f"NorvexVectorStore supports only the default query mode, "
                                      f"not {query.mode.value!r}")
        if query.query_embedding is None:
            raise ValueError("NorvexVectorStore.query needs a query_embedding")
        # An empty id list means no restriction: VectorStoreIndex passes [] to stores that
        # keep the text themselves.
        where = _all_of(
            to_norvex_filter(query.filters),
            {REF_DOC_KEY: {"$in": list(query.doc_ids)}} if query.doc_ids else {},
            {NODE_ID_KEY: {"$in": list(query.node_ids)}} if query.node_ids else {},
        )
        db = self.client
        if db is None:
            return VectorStoreQueryResult(nodes=[], similarities=[], ids=[])
        hits = db.search(np.asarray(query.query_embedding, dtype=np.float32),
                         query.similarity_top_k, filter=where or None)
        return VectorStoreQueryResult(
            nodes=[metadata_dict_to_node(h["metadata"], text=h.get("document", ""))
                   for h in hits],
            similarities=[float(h["score"]) for h in hits],
            ids=[h["id"] for h in hits],
        )
