"""The LlamaIndex vector store: filter mapping, node round trips, and a VectorStoreIndex."""

import os

import numpy as np
import pytest

pytest.importorskip("llama_index.core")

from llama_index.core import Document, StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.embeddings import MockEmbedding  # noqa: E402
from llama_index.core.node_parser import SentenceSplitter  # noqa: E402
from llama_index.core.schema import NodeRelationship, RelatedNodeInfo, TextNode  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
)
from llama_index.core.vector_stores.utils import build_metadata_filter_fn  # noqa: E402

from norvex.llama_index import NorvexVectorStore, to_norvex_filter  # noqa: E402

Op = FilterOperator


def F(key, value, op=Op.EQ):
    return MetadataFilter(key=key, value=value, operator=op)


def all_of(*filters, condition=FilterCondition.AND):
    return MetadataFilters(filters=list(filters), condition=condition)


FLAT_CASES = [
    (all_of(F("kind", "a")), {"kind": {"$eq": "a"}}),
    (all_of(F("kind", "a", Op.NE)), {"kind": {"$ne": "a"}}),
    (all_of(F("n", 2, Op.GT)), {"n": {"$gt": 2}}),
    (all_of(F("n", 2, Op.GTE)), {"n": {"$gte": 2}}),
    (all_of(F("n", 2.5, Op.LT)), {"n": {"$lt": 2.5}}),
    (all_of(F("n", 2, Op.LTE)), {"n": {"$lte": 2}}),
    (all_of(F("n", [1, 4], Op.IN)), {"n": {"$in": [1, 4]}}),
    (all_of(F("kind", ["a", "c"], Op.NIN)), {"kind": {"$nin": ["a", "c"]}}),
    (all_of(F("tag", "ph", Op.TEXT_MATCH)), {"tag": {"$contains": "ph"}}),
    (all_of(F("tag", None, Op.IS_EMPTY)),
     {"$or": [{"tag": {"$exists": False}}, {"tag": None}, {"tag": ""}, {"tag": []}]}),
    (all_of(F("kind", "a"), F("n", 2, Op.GT)),
     {"$and": [{"kind": {"$eq": "a"}}, {"n": {"$gt": 2}}]}),
    (all_of(F("kind", "c"), F("n", 2, Op.LTE), condition=FilterCondition.OR),
     {"$or": [{"kind": {"$eq": "c"}}, {"n": {"$lte": 2}}]}),
]

NESTED_CASES = [
    (None, {}),
    (all_of(), {}),
    (all_of(F("kind", "b"), all_of(F("n", 2), F("tag", "x", Op.TEXT_MATCH),
                                   condition=FilterCondition.OR)),
     {"$and": [{"kind": {"$eq": "b"}},
               {"$or": [{"n": {"$eq": 2}}, {"tag": {"$contains": "x"}}]}]}),
    (all_of(all_of(F("kind", "a"))), {"kind": {"$eq": "a"}}),
]


@pytest.mark.parametrize("filters, expected", FLAT_CASES + NESTED_CASES)
def test_metadata_filters_map_to_norvex_filters(filters, expected):
    assert to_norvex_filter(filters) == expected


@pytest.mark.parametrize("filters, name", [
    (all_of(F("tags", ["a"], Op.ANY)), "ANY"),
    (all_of(F("tags", ["a"], Op.ALL)), "ALL"),
    (all_of(F("tags", "a", Op.CONTAINS)), "CONTAINS"),
    (all_of(F("tag", "A", Op.TEXT_MATCH_INSENSITIVE)), "TEXT_MATCH_INSENSITIVE"),
    (all_of(F("kind", "a"), all_of(F("tags", ["a"], Op.ANY))), "ANY"),
    (all_of(F("kind", "a"), condition=FilterCondition.NOT), "NOT"),
])
def test_filters_norvex_cannot_express_are_refused_by_name(tmp_path, filters, name):
    with pytest.raises(ValueError, match=name):
        to_norvex_filter(filters)
    store = NorvexVectorStore(str(tmp_path / "db"), dimension=4)
    with pytest.raises(ValueError, match=name):
        store.query(VectorStoreQuery(query_embedding=[1.0, 0, 0, 0], filters=filters))


RECORDS = {
    "r1": {"kind": "a", "n": 1, "tag": "alpha"},
    "r2": {"kind": "b", "n": 2, "tag": "beta"},
    "r3": {"kind": "a", "n": 3, "tag": ""},
    "r4": {"kind": "c", "n": 4, "tag": None},
    "r5": {"kind": "b", "n": 5},
}


def node(node_id, embedding, metadata=None, doc="doc", text=None):
    return TextNode(id_=node_id, text=text or f"text of {node_id}", embedding=list(embedding),
                    metadata=metadata or {},
                    relationships={NodeRelationship.SOURCE: RelatedNodeInfo(node_id=doc)})


@pytest.fixture
def records_store(tmp_path):
    store = NorvexVectorStore(str(tmp_path / "db"))
    rng = np.random.default_rng(1)
    store.add([node(k, rng.standard_normal(4), v) for k, v in RECORDS.items()])
    return store


@pytest.mark.parametrize("filters", [case for case, _ in FLAT_CASES])
def test_mapped_filters_select_what_llama_index_itself_selects(records_store, filters):
    expected = build_metadata_filter_fn(RECORDS.__getitem__, filters)
    got = [n.node_id for n in records_store.get_nodes(filters=filters)]
    assert sorted(got) == [k for k in RECORDS if expected(k)]


def test_store_opens_lazily_and_round_trips_nodes(tmp_path):
    path = str(tmp_path / "db")
    store = NorvexVectorStore(path)
    empty = store.query(VectorStoreQuery(query_embedding=[1.0, 0, 0], similarity_top_k=2))
    assert (empty.nodes, empty.ids) == ([], [])
    assert store.client is None and store.get_nodes() == []
    assert not os.path.exists(os.path.join(path, "manifest.json"))

    first = node("n1", [1, 0, 0], {"kind": "a", "nested": {"x": [1, 2]}}, doc="d1")
    assert store.add([first, node("n2", [0, 1, 0], doc="d2")]) == ["n1", "n2"]
    assert store.client.stats()["dimension"] == 3

    (back,) = NorvexVectorStore(path).get_nodes(node_ids=["n1"])
    assert back.node_id == "n1" and back.text == first.text
    assert back.metadata == first.metadata and back.ref_doc_id == "d1"


def test_query_ranks_by_norvex_score_and_honours_doc_and_node_ids(tmp_path):
    store = NorvexVectorStore(str(tmp_path / "db"), metric="cosine", rerank_precision="f32")
    store.add([node("x", [1, 0, 0], doc="d1"), node("near", [1, 1, 0], doc="d2"),
               node("far", [0, 0, 1], doc="d2")])
    result = store.query(VectorStoreQuery(query_embedding=[1.0, 0, 0], similarity_top_k=2))
    assert result.ids == ["x", "near"]
    assert [n.node_id for n in result.nodes] == ["x", "near"]
    assert result.similarities == pytest.approx([1.0, np.sqrt(0.5)])

    in_d2 = store.query(VectorStoreQuery(query_embedding=[1.0, 0, 0], similarity_top_k=3,
                                         doc_ids=["d2"]))
    assert in_d2.ids == ["near", "far"]
    chosen = store.query(VectorStoreQuery(query_embedding=[1.0, 0, 0], similarity_top_k=3,
                                          node_ids=["far", "x"], doc_ids=["d1", "d2"]))
    assert chosen.ids == ["x", "far"]
    unrestricted = store.query(VectorStoreQuery(query_embedding=[1.0, 0, 0], doc_ids=[],
                                                node_ids=[]))
    assert unrestricted.ids == ["x"]


@pytest.mark.parametrize("query, error", [
    (VectorStoreQuery(query_embedding=[1.0, 0], mode=VectorStoreQueryMode.HYBRID),
     NotImplementedError),
    (VectorStoreQuery(query_embedding=None), ValueError),
])
def test_queries_the_store_cannot_answer_are_refused(tmp_path, query, error):
    store = NorvexVectorStore(str(tmp_path / "db"), dimension=2)
    with pytest.raises(error):
        store.query(query)


def test_delete_nodes_by_ids_and_filters_and_clear(records_store):
    with pytest.raises(ValueError, match="node_ids or filters"):
        records_store.delete_nodes()
    assert len(records_store.client) == 5
    records_store.delete_nodes(node_ids=["r1", "r2"], filters=all_of(F("kind", "a")))
    assert sorted(records_store.client.list_all()) == ["r2", "r3", "r4", "r5"]
    records_store.delete_nodes(filters=all_of(F("n", 4, Op.GTE)))
    assert sorted(records_store.client.list_all()) == ["r2", "r3"]
    records_store.delete_nodes(node_ids=["r3"])
    records_store.clear()
    assert len(records_store.client) == 0


def test_vector_store_index_inserts_retrieves_filters_and_deletes_documents(tmp_path):
    store = NorvexVectorStore(str(tmp_path / "db"))
    index = VectorStoreIndex.from_documents(
        [Document(text="Cats purr. " * 40, id_="doc-1", metadata={"kind": "cat"}),
         Document(text="Dogs bark.", id_="doc-2", metadata={"kind": "dog"})],
        storage_context=StorageContext.from_defaults(vector_store=store),
        embed_model=MockEmbedding(embed_dim=8),
        transformations=[SentenceSplitter(chunk_size=40, chunk_overlap=0)],
    )
    per_doc = store.client.list_metadata_values("ref_doc_id")
    assert per_doc["doc-2"] == 1 and per_doc["doc-1"] > 1  # a document of several nodes

    def retrieved(**kwargs):
        hits = index.as_retriever(similarity_top_k=100, **kwargs).retrieve("pets")
        return sorted({(h.node.ref_doc_id, h.node.metadata["kind"]) for h in hits})

    assert retrieved() == [("doc-1", "cat"), ("doc-2", "dog")]
    assert retrieved(filters=all_of(F("kind", "dog"))) == [("doc-2", "dog")]

    index.insert(Document(text="Birds sing.", id_="doc-3", metadata={"kind": "bird"}))
    index.delete_ref_doc("doc-1")
    assert retrieved() == [("doc-2", "dog"), ("doc-3", "bird")]
    assert len(store.client) == 2
