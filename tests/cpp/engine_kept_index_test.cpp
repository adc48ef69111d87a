// An index kept across vector writes (keep_on_write): writes retire nodes instead of dropping
// the index, searches never return a retired node and find what lies outside the graph, a slot
// compaction renumbers the index, and create_index extends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/error.h"
#include "engine_test_util.h"
#include "storage/manifest.h"

namespace norvex::testing {
namespace {

using storage::GraphBuildOptions;
using storage::kRetiredNode;
using storage::engine::BatchWriteItem;
using storage::engine::WriteMode;

// Cosine with exact raw vectors: a stored vector is its own best match.
OpenOptions opts(const TempDir& dir, std::size_t d) {
  OpenOptions o = options_for(dir.path(), d);
  o.metric = DistanceMetric::kCosine;
  o.rerank_precision = RerankPrecision::kF32;
  return o;
}

void insert_range(NorvaneEngine& e, const Vectors& vs, std::size_t from, std::size_t to,
                  WriteMode mode = WriteMode::kInsert) {
  std::vector<BatchWriteItem> items;
  for (std::size_t i = from; i < to; ++i) {
    items.push_back({id_of(i), to_f32(vs[i]), {{"i", Json(i)}}, std::nullopt});
  }
  e.insert_many_with_mode(std::move(items), mode);
}

void build(NorvaneEngine& e, bool keep, std::uint64_t max_degree = 16) {
  GraphBuildOptions options;
  options.seed = 5;
  e.create_index_with_options(max_degree, 100, 64, 1.2, 3, options, nullptr, keep);
}

std::vector<SearchResult> walk(const NorvaneEngine& e, const std::vector<double>& q, std::uint64_t k,
                              std::uint64_t list = 64) {
  return e.search_with_filter_and_ann(q, k, std::nullopt, list, true);
}

// The share of the exhaustive top k that the approximate search finds, over the queries.
double recall(const NorvaneEngine& e, const Vectors& queries, std::uint64_t k, std::uint64_t list) {
  std::size_t found = 0;
  for (const auto& q : queries) {
    const auto truth = ids(e.search_with_filter_and_ann(q, k, std::nullopt, std::nullopt, false));
    for (const auto& id : ids(walk(e, q, k, list))) {
      found += std::count(truth.begin(), truth.end(), id);
    }
  }
  return static_cast<double>(found) / static_cast<double>(queries.size() * k);
}

// After each kind of write the index stays usable, the write's vector is found by its own
// vector, no search returns a gone vector, and the statistics count what the graph misses.
TEST(EngineKeptIndex, WritesRetireNodesAndSearchesStayExact) {
  const std::size_t n = 400, d = 16;
  const Vectors vs = clustered(n + 10, d, 5, 3);
  const Vectors fresh = clustered(10, d, 5, 99);
  struct Case {
    const char* name;
    std::function<void(NorvaneEngine&)> write;
    std::vector<std::string> gone;     // ids no search may return
    std::vector<std::size_t> written;  // fresh vectors now stored under id_of(n + j) or rewritten
    std::uint64_t retired, unindexed;
  };
  const Case cases[] = {
      {"insert", [&](NorvaneEngine& e) { insert_range(e, vs, n, n + 3); }, {}, {}, 0, 3},
      {"upsert",
       [&](NorvaneEngine& e) { e.write_vector_entry(id_of(7), fresh[0], {}, {}); },
       {},
       {0},
       1,
       1},
      {"update twice",
       [&](NorvaneEngine& e) {
         e.update_with_document(id_of(8), fresh[1], {}, {});
         e.update_with_document(id_of(8), fresh[0], {}, {});
       },
       {},
       {},
       1,
       1},
      {"delete", [&](NorvaneEngine& e) { e.delete_id(id_of(9)); }, {id_of(9)}, {}, 1, 0},
      {"batch upsert and delete",
       [&](NorvaneEngine& e) {
         std::vector<BatchWriteItem> items;
         items.push_back({id_of(11), to_f32(fresh[2]), {}, std::nullopt});
         items.push_back({"new", to_f32(fresh[3]), {}, std::nullopt});
         e.insert_many_with_mode(std::move(items), WriteMode::kUpsert);
         e.delete_batch({id_of(12), id_of(13), "new"});
       },
       {id_of(12), id_of(13), "new"},
       {},
       3,
       1},
  };
  for (const Case& c : cases) {
    for (const bool reopen : {false, true}) {
      const std::string what = std::string(c.name) + (reopen ? " reopened" : "");
      TempDir dir;
      auto e = open_engine(opts(dir, d));
      insert_range(*e, vs, 0, n);
      build(*e, true);
      c.write(*e);
      if (reopen) {
        e.reset();  // killed, not closed: the log replays the write
        e = open_engine(opts(dir, d));
      }
      const auto stats = e->stats();
      EXPECT_TRUE(stats.has_index) << what;
      EXPECT_EQ(stats.index_nodes, n) << what;
      EXPECT_EQ(stats.retired_nodes, c.retired) << what;
      EXPECT_EQ(stats.unindexed_vectors, c.unindexed) << what;
      const std::set<std::string> gone(c.gone.begin(), c.gone.end());
      for (std::size_t q = 0; q < n; q += 23) {
        for (const SearchResult& r : walk(*e, vs[q], 10)) {
          EXPECT_EQ(gone.count(r.id), 0u) << what << " returned " << r.id;
        }
      }
      if (std::string(c.name) == "upsert") {
        EXPECT_EQ(walk(*e, fresh[0], 1)[0].id, id_of(7)) << what;
      }
      if (std::string(c.name) == "update twice") {
        EXPECT_EQ(walk(*e, fresh[0], 1)[0].id, id_of(8)) << what;
      }
      if (std::string(c.name) == "insert") {
        for (std::size_t i = n; i < n + 3; ++i)
          EXPECT_EQ(walk(*e, vs[i], 1)[0].id, id_of(i)) << what;
      }
    }
  }
}

// Without the option every vector write still drops the index, and a database that never used
// the option writes no new key.
TEST(EngineKeptIndex, DefaultLifetimeIsUnchanged) {
  TempDir dir;
  const Vectors vs = clustered(100, 8, 3, 4);
  auto e = open_engine(opts(dir, 8));
  insert_range(*e, vs, 0, 99);
  build(*e, false);
  EXPECT_EQ(read_file(dir.file("manifest.json")).size(),
            storage::Manifest::load(dir.file("manifest.json")).encode().size());
  const Bytes text = read_file(dir.file("manifest.json"));
  EXPECT_EQ(std::string(text.begin(), text.end()).find("keep_on_write"), std::string::npos);
  insert_range(*e, vs, 99, 100);
  EXPECT_FALSE(e->stats().has_index);
  EXPECT_EQ(e->stats().unindexed_vectors, 100u);
}

// A flush that squeezes deleted slots out renumbers the kept index: every node still stands for
// its own vector, and the renumbered list is what a reopen loads.
TEST(EngineKeptIndex, SlotCompactionRenumbersTheIndex) {
  TempDir dir;
  const std::size_t n = 300, d = 16;
  const Vectors vs = clustered(n, d, 4, 6);
  auto e = open_engine(opts(dir, d));
  insert_range(*e, vs, 0, n);
  build(*e, true);
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < n; i += 3) doomed.push_back(id_of(i));
  e->delete_batch(doomed);
  e->flush_wal_to_segment();
  EXPECT_EQ(e->stats().live_slot_count, n - doomed.size());
  auto check = [&](const NorvaneEngine& engine, const std::string& what) {
    const auto stats = engine.stats();
    ASSERT_TRUE(stats.has_index) << what;
    EXPECT_EQ(stats.retired_nodes, doomed.size()) << what;
    EXPECT_EQ(stats.unindexed_vectors, 0u) << what;
    for (std::size_t i = 1; i < n; i += 3) {
      const auto hits = walk(engine, vs[i], 1);
      ASSERT_FALSE(hits.empty()) << what;
      EXPECT_EQ(hits[0].id, id_of(i)) << what;
    }
  };
  check(*e, "after the flush");
  const auto list = storage::load_index_ids(dir.path());
  EXPECT_EQ(std::count(list.begin(), list.end(), kRetiredNode),
            static_cast<std::ptrdiff_t>(doomed.size()));
  EXPECT_FALSE(std::filesystem::exists(dir.file("graph_ids.json.next")));
  e.reset();
  e = open_engine(opts(dir, d));
  check(*e, "reopened");
}

// A flush killed after its commit and before the renumbered list was installed: open installs
// it with the other staged files. Killed before the commit, open drops the staged list and
// replays the deletions onto the old one.
TEST(EngineKeptIndex, StagedRenumberingFollowsTheCommit) {
  const std::size_t n = 200, d = 8;
  const Vectors vs = clustered(n, d, 4, 8);
  auto expect_searches_right = [&](const NorvaneEngine& e, const std::string& what) {
    EXPECT_TRUE(e.stats().has_index) << what;
    EXPECT_EQ(e.stats().retired_nodes, 2u) << what;
    for (std::size_t i = 2; i < n; i += 7) {
      const auto hits = walk(e, vs[i], 1);
      ASSERT_FALSE(hits.empty()) << what;
      EXPECT_EQ(hits[0].id, id_of(i)) << what;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      for (const SearchResult& r : walk(e, vs[i], 5)) EXPECT_NE(r.id, id_of(i)) << what;
    }
  };
  TempDir dir;
  auto e = open_engine(opts(dir, d));
  insert_range(*e, vs, 0, n);
  build(*e, true);
  const auto before = storage::load_index_ids(dir.path());
  e->delete_batch({id_of(0), id_of(1)});
  e.reset();  // killed with the deletions in the log only

  {  // uncommitted: a staged list beside a log with entries
    TempDir copy;
    std::filesystem::copy(dir.path(), copy.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    write_file(copy.file("graph_ids.json.next"), as_bytes(storage::serialize_index_ids({1, 2})));
    auto c = open_engine(opts(copy, d));
    EXPECT_FALSE(std::filesystem::exists(copy.file("graph_ids.json.next")));
    expect_searches_right(*c, "dropped");
  }
  // The open replays and flushes (a compaction); then the same commit is put back as if the
  // process had died before installing the list.
  e = open_engine(opts(dir, d));
  const auto after = storage::load_index_ids(dir.path());
  EXPECT_NE(after, before);
  e->close();
  e.reset();
  write_file(dir.file("graph_ids.json.next"), as_bytes(storage::serialize_index_ids(after)));
  write_file(dir.file("graph_ids.json"), as_bytes(storage::serialize_index_ids(before)));
  write_file(dir.file("live_ids.bin.next"), read_file(dir.file("live_ids.bin")));
  e = open_engine(opts(dir, d));
  EXPECT_FALSE(std::filesystem::exists(dir.file("graph_ids.json.next")));
  EXPECT_EQ(storage::load_index_ids(dir.path()), after);
  expect_searches_right(*e, "installed");
}

// create_index with keep_on_write on a kept index adds the vectors outside the graph and keeps
// its nodes; other parameters, or too many retired nodes, build anew.
TEST(EngineKeptIndex, CreateIndexExtendsAKeptIndex) {
  const std::size_t n = 1500, added = 150, d = 24;
  const Vectors vs = clustered(n + added + 40, d, 10, 12);
  const Vectors queries(vs.end() - 40, vs.end());
  TempDir dir;
  auto e = open_engine(opts(dir, d));
  insert_range(*e, vs, 0, n);
  build(*e, true);
  const auto built = storage::load_index_ids(dir.path());
  insert_range(*e, vs, n, n + added);
  e->delete_id(id_of(5));
  e->write_vector_entry(id_of(6), vs[n + added], {}, {});
  EXPECT_EQ(e->stats().unindexed_vectors, added + 1);
  build(*e, true);
  auto stats = e->stats();
  EXPECT_TRUE(stats.has_index);
  EXPECT_EQ(stats.index_nodes, n + added + 1);
  EXPECT_EQ(stats.graph_nodes, n + added + 1);
  EXPECT_EQ(stats.unindexed_vectors, 0u);
  EXPECT_EQ(stats.retired_nodes, 2u);
  // The old nodes keep their numbers and vectors (the flush that began the call squeezed out
  // the deleted slot 5); the new ones follow.
  const auto extended = storage::load_index_ids(dir.path());
  for (std::size_t i = 0; i < n; ++i) {
    if (extended[i] != kRetiredNode) EXPECT_EQ(extended[i], built[i] - (built[i] > 5 ? 1 : 0));
  }
  EXPECT_EQ(std::count(extended.begin(), extended.end(), kRetiredNode), 2);
  const double extended_recall = recall(*e, queries, 10, 32);
  EXPECT_GE(extended_recall, 0.9);
  for (std::size_t i = n; i < n + added; i += 10) EXPECT_EQ(walk(*e, vs[i], 1)[0].id, id_of(i));
  EXPECT_EQ(walk(*e, vs[n + added], 1)[0].id, id_of(6));

  // Reopened, the extended index is the same.
  e.reset();
  e = open_engine(opts(dir, d));
  EXPECT_EQ(e->stats().index_nodes, n + added + 1);
  EXPECT_EQ(recall(*e, queries, 10, 32), extended_recall);

  // Another degree: a new build, without retired nodes.
  build(*e, true, 12);
  stats = e->stats();
  EXPECT_EQ(stats.index_nodes, n + added - 1);
  EXPECT_EQ(stats.retired_nodes, 0u);

  // More than a quarter retired: a new build too.
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < n; i += 3) doomed.push_back(id_of(i));
  e->delete_batch(doomed);
  build(*e, true, 12);
  EXPECT_EQ(e->stats().retired_nodes, 0u);
  EXPECT_EQ(e->stats().index_nodes, e->stats().vector_count);
  // Without the option the kept index becomes an ordinary one.
  build(*e, false, 12);
  e->delete_id(id_of(1));
  EXPECT_FALSE(e->stats().has_index);
}

// Retiring most of the graph, the entry point among them, leaves searches correct: what the walk
// cannot reach is answered exhaustively.
TEST(EngineKeptIndex, MostlyRetiredGraphStillAnswersCorrectly) {
  const std::size_t n = 300, d = 8;
  const Vectors vs = clustered(n, d, 3, 14);
  TempDir dir;
  auto e = open_engine(opts(dir, d));
  insert_range(*e, vs, 0, n);
  build(*e, true, 8);
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 10 != 0) doomed.push_back(id_of(i));
  }
  e->delete_batch(doomed);
  ASSERT_TRUE(e->stats().has_index);
  for (std::size_t i = 0; i < n; i += 10) {
    const auto got = walk(*e, vs[i], 5);
    const auto want = e->search_with_filter_and_ann(vs[i], 5, std::nullopt, std::nullopt, false);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0].id, id_of(i));
    for (const SearchResult& r : got) EXPECT_EQ(std::stoul(r.id.substr(2)) % 10, 0u) << r.id;
  }
}

}  // namespace
}  // namespace norvex::testing
