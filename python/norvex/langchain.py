"""LangChain vector store backed by a norvex database.

Install the extra first::

    pip install 'norvex[langchain]'

Then use :class:`NorvexVectorStore` like any LangChain ``VectorStore``::

    from langchain_core.embeddings import DeterministicFakeEmbedding
    from norvex.langchain import NorvexVectorStore

    store = NorvexVectorStore(DeterministicFakeEmbedding(size=64), "my_db", metric="cosine")
    store.add_texts(["cats purr", "dogs bark"], metadatas=[{"kind": "cat"}, {"kind": "dog"}])
    store.similarity_search("kittens", k=1, filter={"kind": "cat"})
    store.similarity_search_with_relevance_scores("kittens", k=2)  # scores in [0, 1]
    store.max_marginal_relevance_search("pets", k=2, fetch_k=10)
    retriever = store.as_retriever(search_kwargs={"k": 3})

Keyword arguments after the path are passed to ``norvex.Database.open`` (``metric``,
``bits``, ``rerank_precision``, ...). Without a ``dimension`` the database is created on the
first add, with the dimension of the first embedding; a directory that already holds a
database is opened at once. ``store.db`` is the underlying ``norvex.Database`` (None until
it exists).

Each document's text is stored as the norvex document and its metadata as norvex metadata,
so ``filter`` takes a norvex metadata filter, e.g. ``{"year": {"$gte": 2020}}``. Metadata
must be a dict with str keys; norvex's own errors are raised unchanged for what it refuses.
Adding with ids that already exist replaces those records (upsert); without ids, uuid4
strings are generated.

Scores from ``similarity_search_with_score`` are norvex scores, higher is better: the inner
product, the cosine similarity, or the negated Euclidean distance, by the database's metric.
Relevance scores map them to [0, 1] assuming unit-length embeddings (1 for the same
direction, 0.5 for orthogonal, 0 for opposite), clipped for vectors of other lengths.
"""

from __future__ import annotations

import uuid
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Callable, Optional

import numpy as np

try:
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import VectorStore
    from langchain_core.vectorstores.utils import maximal_marginal_relevance
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "norvex.langchain needs langchain-core; install it with: pip install 'norvex[langchain]'"
    ) from exc

from . import Database
from ._lazy import LazyDatabase

__all__ = ["NorvexVectorStore"]


def _clip(x: float) -> float:
    return min(1.0, max(0.0, x))


def _similarity_relevance(score: float) -> float:
    # Inner product or cosine of unit vectors lies in [-1, 1].
    return _clip((1.0 + score) / 2.0)


def _l2_relevance(score: float) -> float:
    # For unit vectors cos = 1 - d^2 / 2, so this agrees with the cosine mapping.
    return _clip(1.0 - score * score / 4.0)


class NorvexVectorStore(VectorStore):
    """A LangChain ``VectorStore`` over a norvex database in the directory ``path``."""

    def __init__(self, embedding: Embeddings, path: str, **open_options: Any) -> None:
        self.embedding = embedding
        self._lazy = LazyDatabase(path, open_options)

    @property
    def db(self) -> Optional[Database]:
        """The underlying ``norvex.Database``; None while no database has been created."""
        return self._lazy.db

    @property
    def embeddings(self) -> Embeddings:
        return self.embedding

    # Writing

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: Optional[list[dict[str, Any]]] = None,
        *,
        ids: Optional[list[str]] = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embed ``texts`` and store them; existing ids are replaced. Returns the ids."""
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        if not texts:
            return []
        # add_documents passes None for the documents that carry no id.
        given: list[Optional[str]] = list(ids) if ids is not None else [None] * len(texts)
        new_ids = [i if i else str(uuid.uuid4()) for i in given]
        vectors = np.asarray(self.embedding.embed_documents(texts), dtype=np.float32)
        if vectors.ndim != 2 or vectors.shape[0] != len(texts):
            raise ValueError(f"the embedding returned {vectors.shape} for {len(texts)} texts")
        db = self._lazy.open_for(int(vectors.shape[1]))
        rows = [dict(m) for m in metadatas] if metadatas is not None else None
        documents: list[Optional[str]] = list(texts)
        db.insert_batch(new_ids, vectors, metadatas=rows, documents=documents, mode="upsert")
        return new_ids

    def delete(
        self,
        ids: Optional[list[str]] = None,
        filter: Optional[dict[str, Any]] = None,  # noqa: A002 - LangChain's name
        **kwargs: Any,
    ) -> Optional[bool]:
        """Delete the given ids and/or every record matching the norvex ``filter``.

        Missing ids are skipped. With neither argument nothing is deleted and ValueError is
        raised, so that a forgotten argument cannot empty the store.
        """
        if ids is None and filter is None:
            raise ValueError("delete needs ids or a filter")
        db = self.db
        if db is not None:
            db.delete_batch(list(ids or []), where_filter=filter)
        return True

    # Reading

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The documents with these ids, in the order asked, skipping missing ones."""
        db = self.db
        if db is None:
            return []
        records = db.get_many(list(ids))
        return [
            Document(id=r["id"], page_content=r.get("document", ""), metadata=r["metadata"])
            for r in records
            if r is not None
        ]

    def _search(
        self, embedding: Sequence[float], k: int, filter: Optional[dict[str, Any]]
    ) -> Sequence[Mapping[str, Any]]:
        db = self.db
        if db is None:
            return []
        return db.search(np.asarray(embedding, dtype=np.float32), k, filter=filter)

    @staticmethod
    def _document(hit: Mapping[str, Any]) -> Document:
        return Document(id=hit["id"], page_content=hit.get("document", ""),
                        metadata=hit["metadata"])

    def similarity_search_with_score_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        filter: Optional[dict[str, Any]] = None,  # noqa: A002
        **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        """The ``k`` nearest documents with their norvex scores (higher is closer)."""
        return [(self._document(h), float(h["score"])) for h in self._search(embedding, k, filter)]

    def similarity_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        filter: Optional[dict[str, Any]] = None,  # noqa: A002
        **kwargs: Any,
    ) -> list[Document]:
        return [self._document(h) for h in self._search(embedding, k, filter)]

    def similarity_search_with_score(
        self,
        query: str,
        k: int = 4,
        filter: Optional[dict[str, Any]] = None,  # noqa: A002
        **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        return self.similarity_search_with_score_by_vector(
            self.embedding.embed_query(query), k, filter=filter
        )

    def similarity_search(
        self,
        query: str,
        k: int = 4,
        filter: Optional[dict[str, Any]] = None,  # noqa: A002
        **kwargs: Any,
    ) -> list[Document]:
        return self.similarity_search_by_vector(self.embedding.embed_query(query), k,
                                                filter=filter)

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        return _l2_relevance if self._lazy.metric == "l2" else _similarity_relevance

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Optional[dict[str, Any]] = None,  # noqa: A002
        **kwargs: Any,
    ) -> list[Document]:
        """Pick ``k`` of the ``fetch_k`` nearest documents, trading closeness for diversity."""
        hits = self._search(embedding, fetch_k, filter)
        db = self.db
        if not hits or db is None:
            return []
        stored = db.get_vectors([h["id"] for h in hits])
        chosen = maximal_marginal_relevance(
            np.asarray(embedding, dtype=np.float32), stored.tolist(), lambda_mult=lambda_mult, k=k
        )
        return [self._document(hits[i]) for i in chosen]

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Optional[dict[str, Any]] = None,  # noqa: A002
        **kwargs: Any,
    ) -> list[Document]:
        return self.max_marginal_relevance_search_by_vector(
            self.embedding.embed_query(query), k, fetch_k, lambda_mult, filter=filter
        )

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: Optional[list[dict[str, Any]]] = None,
        *,
        ids: Optional[list[str]] = None,
        path: Optional[str] = None,
        **kwargs: Any,
    ) -> NorvexVectorStore:
        """A store in ``path`` (required) holding ``texts``; other keywords go to ``open``."""
        if path is None:
            raise ValueError("NorvexVectorStore.from_texts needs path=<database directory>")
        store = cls(embedding, path, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store
