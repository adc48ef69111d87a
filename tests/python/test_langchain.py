"""The LangChain vector store: LangChain's standard suite, plus what that suite leaves out."""

import math
import os
import uuid
import warnings

import numpy as np
import pytest

pytest.importorskip("langchain_core")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import Embeddings  # noqa: E402

from norvex.langchain import NorvexVectorStore  # noqa: E402

try:
    from langchain_tests.integration_tests import VectorStoreIntegrationTests
except ImportError:  # only the standard suite needs langchain-tests
    VectorStoreIntegrationTests = None

if VectorStoreIntegrationTests is not None:
    class TestStandardSuite(VectorStoreIntegrationTests):
        # The fake embeddings are not unit length, so "ip" would rank by norm rather than by
        # likeness, which the suite's orderings do not expect.
        @pytest.fixture(params=["cosine", "l2"])
        def vectorstore(self, tmp_path, request):
            return NorvexVectorStore(self.get_embeddings(), str(tmp_path / "db"),
                                     metric=request.param)


class TableEmbeddings(Embeddings):
    """Each text's vector is looked up in a table, so geometry is chosen by the test."""

    def __init__(self, table):
        self.table = {k: [float(x) for x in v] for k, v in table.items()}

    def embed_documents(self, texts):
        return [self.table[t] for t in texts]

    def embed_query(self, text):
        return self.table[text]


E = np.eye(4)
GEOMETRY = TableEmbeddings({
    "x": E[0], "same": E[0], "orthogonal": E[1], "opposite": -E[0],
    "near_x": 0.99 * E[0] + math.sqrt(1 - 0.99**2) * E[1],
    "half_x": math.sqrt(0.5) * (E[0] + E[2]),
    "q": (E[0] + 0.2 * E[2]) / math.sqrt(1.04),
})


def test_store_opens_lazily_with_the_first_embedding_dimension(tmp_path):
    path = str(tmp_path / "db")
    store = NorvexVectorStore(GEOMETRY, path)
    assert store.db is None and not os.path.exists(os.path.join(path, "manifest.json"))
    assert store.similarity_search("x") == []
    assert store.get_by_ids(["a"]) == []
    store.delete(["a"])
    assert store.db is None

    store.add_texts(["x"], ids=["a"])
    assert store.db is not None and store.db.stats()["dimension"] == 4

    reopened = NorvexVectorStore(GEOMETRY, path)
    assert reopened.db is not None
    assert reopened.get_by_ids(["a"]) == [Document(id="a", page_content="x")]


def test_a_given_dimension_opens_at_once_and_bad_options_fail_at_construction(tmp_path):
    store = NorvexVectorStore(GEOMETRY, str(tmp_path / "a"), dimension=4)
    assert store.db is not None and len(store.db) == 0
    with pytest.raises(ValueError, match="Invalid metric"):
        NorvexVectorStore(GEOMETRY, str(tmp_path / "b"), dimension=4, metric="dot")


def test_generated_ids_are_uuid4_and_given_ids_are_kept(tmp_path):
    store = NorvexVectorStore(GEOMETRY, str(tmp_path / "db"))
    ids = store.add_documents([Document(page_content="x", id="mine"),
                               Document(page_content="orthogonal")])
    assert ids[0] == "mine"
    assert uuid.UUID(ids[1]).version == 4
    assert [d.page_content for d in store.get_by_ids(["missing", ids[1], "mine"])] == [
        "orthogonal", "x"]


@pytest.mark.parametrize("kwargs, message", [
    ({"metadatas": [{}]}, "1 metadatas for 2 texts"),
    ({"ids": ["a"]}, "1 ids for 2 texts"),
])
def test_mismatched_lengths_are_refused_before_writing(tmp_path, kwargs, message):
    store = NorvexVectorStore(GEOMETRY, str(tmp_path / "db"), dimension=4)
    with pytest.raises(ValueError, match=message):
        store.add_texts(["x", "same"], **kwargs)
    assert len(store.db) == 0


def test_metadata_norvex_refuses_raises_its_error_and_writes_nothing(tmp_path):
    store = NorvexVectorStore(GEOMETRY, str(tmp_path / "db"), dimension=4)
    with pytest.raises(TypeError):
        store.add_texts(["x"], metadatas=[{1: "not a str key"}])
    assert len(store.db) == 0


@pytest.fixture
def tagged(tmp_path):
    store = NorvexVectorStore(GEOMETRY, str(tmp_path / "db"), metric="cosine",
                              rerank_precision="f32")
    store.add_texts(["x", "near_x", "orthogonal", "half_x"],
                    metadatas=[{"kind": "a", "n": 1}, {"kind": "b", "n": 2},
                               {"kind": "a", "n": 3}, {"kind": "b", "n": 4}],
                    ids=["x", "near_x", "orthogonal", "half_x"])
    return store


def test_filter_restricts_every_search(tagged):
    only_a = {"kind": "a"}
    assert [d.id for d in tagged.similarity_search("x", k=4, filter=only_a)] == [
        "x", "orthogonal"]
    assert [d.id for d, _ in tagged.similarity_search_with_score(
        "x", k=4, filter={"n": {"$gte": 2}})] == ["near_x", "half_x", "orthogonal"]
    assert [d.id for d in tagged.similarity_search_by_vector(
        GEOMETRY.table["orthogonal"], k=1, filter={"kind": "b"})] == ["near_x"]
    with pytest.raises(ValueError, match="invalid filter"):
        tagged.similarity_search("x", filter={"n": {"$gtt": 1}})


def test_delete_by_filter_and_refusing_a_bare_delete(tagged):
    with pytest.raises(ValueError, match="ids or a filter"):
        tagged.delete()
    assert len(tagged.db) == 4
    tagged.delete(filter={"kind": "b"})
    assert sorted(tagged.db.list_all()) == ["orthogonal", "x"]
    tagged.delete(["x", "missing"])
    assert tagged.db.list_all() == ["orthogonal"]


def test_scores_are_norvex_scores_with_the_metadata_and_text(tagged):
    (doc, score), = tagged.similarity_search_with_score("x", k=1)
    assert doc == Document(id="x", page_content="x", metadata={"kind": "a", "n": 1})
    assert score == pytest.approx(1.0)


@pytest.mark.parametrize("metric", ["ip", "cosine", "l2"])
def test_relevance_scores_map_unit_vectors_to_the_unit_interval(tmp_path, metric):
    store = NorvexVectorStore(GEOMETRY, str(tmp_path / "db"), metric=metric,
                              rerank_precision="f32")
    store.add_texts(["same", "orthogonal", "opposite", "half_x"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # LangChain warns about scores outside [0, 1]
        hits = store.similarity_search_with_relevance_scores("x", k=4)
    relevance = {d.page_content: r for d, r in hits}
    assert relevance == pytest.approx({"same": 1.0, "half_x": (1 + math.sqrt(0.5)) / 2,
                                       "orthogonal": 0.5, "opposite": 0.0}, abs=1e-6)
    threshold = store.similarity_search_with_relevance_scores("x", k=4, score_threshold=0.6)
    assert [d.page_content for d, _ in threshold] == ["same", "half_x"]


def test_relevance_uses_the_stored_metric_on_reopen(tmp_path):
    path = str(tmp_path / "db")
    NorvexVectorStore(GEOMETRY, path, metric="l2", rerank_precision="f32").add_texts(
        ["orthogonal"])
    reopened = NorvexVectorStore(GEOMETRY, path)  # metric defaults to "ip" here
    (_, relevance), = reopened.similarity_search_with_relevance_scores("x", k=1)
    assert relevance == pytest.approx(0.5)


def test_relevance_is_clipped_for_long_vectors(tmp_path):
    long = TableEmbeddings({"a": 3 * E[0], "b": -3 * E[0]})
    store = NorvexVectorStore(long, str(tmp_path / "db"), rerank_precision="f32")
    store.add_texts(["a", "b"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        hits = store.similarity_search_with_relevance_scores("a", k=2)
    assert [r for _, r in hits] == [1.0, 0.0]


def test_mmr_trades_a_near_duplicate_for_a_different_relevant_document(tagged):
    # "q" is nearest to "x" and "near_x", but "near_x" repeats "x" while "half_x" does not.
    assert [d.id for d in tagged.similarity_search("q", k=2)] == ["x", "near_x"]
    diverse = tagged.max_marginal_relevance_search("q", k=2, fetch_k=4, lambda_mult=0.5)
    assert [d.id for d in diverse] == ["x", "half_x"]
    assert [d.id for d in tagged.max_marginal_relevance_search(
        "q", k=2, fetch_k=4, lambda_mult=1.0)] == ["x", "near_x"]
    assert [d.id for d in tagged.max_marginal_relevance_search(
        "q", k=2, fetch_k=4, filter={"kind": "a"})] == ["x", "orthogonal"]


async def test_mmr_runs_async_and_on_an_empty_store(tmp_path, tagged):
    found = await tagged.amax_marginal_relevance_search("q", k=2, fetch_k=4)
    assert [d.id for d in found] == ["x", "half_x"]
    empty = NorvexVectorStore(GEOMETRY, str(tmp_path / "empty"))
    assert empty.max_marginal_relevance_search("x") == []


def test_from_texts_needs_a_path_and_passes_open_options(tmp_path):
    with pytest.raises(ValueError, match="path"):
        NorvexVectorStore.from_texts(["x"], GEOMETRY)
    store = NorvexVectorStore.from_texts(["x", "orthogonal"], GEOMETRY, ids=["1", "2"],
                                         path=str(tmp_path / "db"), metric="l2")
    assert sorted(store.db.list_all()) == ["1", "2"]
    assert store.similarity_search_with_score("x", k=1)[0][1] <= 0.0
