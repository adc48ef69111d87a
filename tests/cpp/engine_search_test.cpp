// Exhaustive search against references computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include "common/error.h"
#include "engine_test_util.h"
#include "quantizer/prod.h"
#include "storage/engine/filter.h"
#include "storage/engine/similarity.h"

namespace norvex::testing {
namespace {

using storage::engine::BatchWriteItem;
using storage::engine::SearchResult;
using storage::engine::WriteMode;

// Brute force in f64 over the vectors as stored (f32).
double exact_score(DistanceMetric m, const std::vector<double>& q, const std::vector<double>& v) {
  // Accumulates the dot product, both squared norms and the squared difference in one pass, all in
  // double. RawF32RerankGivesExactScores compares engine scores with this value by exact equality.
  double dot = 0, qq = 0, vv = 0, l2 = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += q[i] * v[i];
    qq += q[i] * q[i];
    vv += v[i] * v[i];
    l2 += (q[i] - v[i]) * (q[i] - v[i]);
  }
  // L2 is negated so that a larger score is always better: q=(0,0) and v=(3,4) give -5. Cosine
  // returns 0 when either vector has zero norm rather than dividing by zero.
  switch (m) {
    case DistanceMetric::kIp:
      return dot;
    case DistanceMetric::kCosine:
      return qq == 0 || vv == 0 ? 0.0 : dot / (std::sqrt(qq) * std::sqrt(vv));
    case DistanceMetric::kL2:
      return -std::sqrt(l2);
  }
  // Reached only if m holds a value outside the three enumerators.
  return 0;
}

// Each item gets the id id_of(i), its vector narrowed to f32, a property "i" holding i and no
// document. Tests read "i" back from a hit's metadata to find which input vector it was.
std::vector<BatchWriteItem> as_items(const std::vector<std::vector<double>>& vs) {
  std::vector<BatchWriteItem> out;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    out.push_back({id_of(i), to_f32(vs[i]), {{"i", Json(i)}}, std::nullopt});
  }
  return out;
}

// An engine of dimension d that returns code scores (no rerank).
std::unique_ptr<NorvaneEngine> rerank_off_engine(const TempDir& dir, std::uint64_t d) {
  // Scores come straight from the codes, so tests can rebuild them with the quantizer.
  OpenOptions o = options_for(dir.path(), d);
  o.rerank = false;
  return open_engine(o);
}

std::vector<std::vector<double>> random_vectors(std::mt19937_64& rng, int count, std::size_t d) {
  std::vector<std::vector<double>> vs;
  for (int i = 0; i < count; ++i) vs.push_back(random_vector(rng, d));
  return vs;
}

// Fixes the last two arguments of search_with_filter_and_ann for every test in this file.
std::vector<SearchResult> search(const NorvaneEngine& e, const std::vector<double>& q,
                                 std::uint64_t k,
                                 const std::optional<PropertyMap>& filter = std::nullopt) {
  return e.search_with_filter_and_ann(q, k, filter, std::nullopt, false);
}

// For each metric it inserts 300 vectors of 16 dimensions and runs 5 queries with k=7. Each hit
// must carry the id matching its "i" property, score exactly the f64 reference, come in descending
// order, and under L2 score no more than zero.
TEST(EngineSearch, RawF32RerankGivesExactScores) {
  for (DistanceMetric m : {DistanceMetric::kIp, DistanceMetric::kCosine, DistanceMetric::kL2}) {
    TempDir dir;
    OpenOptions o = options_for(dir.path(), 16);
    o.metric = m;
    o.rerank_precision = RerankPrecision::kF32;
    auto e = open_engine(o);
    std::mt19937_64 rng(11);
    std::vector<std::vector<double>> vs;
    for (int i = 0; i < 300; ++i) vs.push_back(random_vector(rng, 16));
    e->insert_many_with_mode(as_items(vs), WriteMode::kInsert);
    for (int t = 0; t < 5; ++t) {
      const auto q = random_vector(rng, 16);
      const auto hits = search(*e, q, 7);
      ASSERT_EQ(hits.size(), 7u);
      for (std::size_t i = 0; i < hits.size(); ++i) {
        const std::size_t idx = hits[i].metadata.properties.at("i").get<std::size_t>();
        EXPECT_EQ(hits[i].id, id_of(idx));
        EXPECT_EQ(hits[i].score, exact_score(m, q, vs[idx]));
        if (i > 0) {
          EXPECT_GE(hits[i - 1].score, hits[i].score);
        }
        if (m == DistanceMetric::kL2) {
          EXPECT_LE(hits[i].score, 0.0);
        }
      }
    }
    // An exact match scores 0 under l2 and is the best hit under l2 and cosine.
    const auto self = search(*e, vs[42], 1);
    if (m == DistanceMetric::kL2) {
      EXPECT_EQ(self[0].score, 0.0);
    }
    if (m != DistanceMetric::kIp) {
      EXPECT_EQ(self[0].id, id_of(42));
    }
  }
}

// Half precision rounds the stored values, so the expected score comes from the vector read back
// with live_raw_vector_at_slot, not from vs. The test uses idx as the slot, relying on a fresh
// batch filling slots in item order.
TEST(EngineSearch, RawF16RerankScoresTheStoredHalves) {
  // 100 dimensions: whole groups of eight halves and a remainder.
  for (DistanceMetric m : {DistanceMetric::kIp, DistanceMetric::kCosine, DistanceMetric::kL2}) {
    TempDir dir;
    OpenOptions o = options_for(dir.path(), 100);
    o.metric = m;
    o.rerank_precision = RerankPrecision::kF16;
    auto e = open_engine(o);
    std::mt19937_64 rng(12);
    std::vector<std::vector<double>> vs;
    for (int i = 0; i < 200; ++i) vs.push_back(random_vector(rng, 100));
    // 1e-6 lies below the smallest normal half (about 6.1e-5), so this vector is stored as
    // subnormal halves.
    vs[7].assign(100, 1e-6);  // subnormal halves
    e->insert_many_with_mode(as_items(vs), WriteMode::kInsert);
    const auto q = random_vector(rng, 100);
    const auto hits = search(*e, q, 9);
    ASSERT_EQ(hits.size(), 9u);
    for (const auto& h : hits) {
      const std::size_t idx = h.metadata.properties.at("i").get<std::size_t>();
      EXPECT_EQ(h.score, storage::engine::filter::score_vectors_with_metric(
                             m, q, e->live_raw_vector_at_slot(static_cast<std::uint32_t>(idx))));
    }
    // Slot 7 is scored directly even if it is not among the nine hits, so the subnormal path is
    // always exercised.
    std::vector<double> out(1);
    const std::uint32_t slot = 7;
    e->score_raw_vectors(q, {&slot, 1}, out);
    EXPECT_EQ(out[0], storage::engine::filter::score_vectors_with_metric(
                          m, q, e->live_raw_vector_at_slot(7)));
  }
}

// Fifty records are inserted and flushed, then live_vectors.bin is truncated to zero bytes. The
// search must then throw an error whose text names the file. Reading the stored vector of one id
// through stored_vectors must also fail.
TEST(EngineSearch, RawVectorsShortenedBehindTheEngineAreAnErrorNotACrash) {
  // The rescoring reads raw vectors with pread: a read that fails (here the file ends before
  // the record) is an Error naming the file, where a read through the mapping was a SIGBUS.
  TempDir dir;
  OpenOptions o = options_for(dir.path(), 16);
  o.rerank_precision = RerankPrecision::kF16;
  auto e = open_engine(o);
  std::mt19937_64 rng(13);
  std::vector<std::vector<double>> vs;
  for (int i = 0; i < 50; ++i) vs.push_back(random_vector(rng, 16));
  e->insert_many_with_mode(as_items(vs), WriteMode::kInsert);
  e->flush_wal_to_segment();
  std::filesystem::resize_file(dir.file("live_vectors.bin"), 0);
  const auto q = random_vector(rng, 16);
  const std::string text = error_of([&] { search(*e, q, 5); });
  EXPECT_NE(text.find("live_vectors.bin ends inside slot"), std::string::npos) << text;
  // Room for one vector of 16 floats.
  std::vector<float> got(16);
  EXPECT_NE(error_of([&] { e->stored_vectors({id_of(3)}, got); }), kNoError);
}

// All 300 exact ip scores are computed once, and best holds them sorted in descending order.
// Factors 1, 2 and 3 only need each returned score to be exact and in order.
TEST(EngineSearch, FewerRerankedCandidatesStillScoreExactly) {
  // Any rerank factor returns exact scores of raw vectors, best first; a factor as large as
  // the database returns the exact top k.
  TempDir dir;
  OpenOptions o = options_for(dir.path(), 16);
  o.rerank_precision = RerankPrecision::kF32;
  auto e = open_engine(o);
  std::mt19937_64 rng(14);
  std::vector<std::vector<double>> vs;
  for (int i = 0; i < 300; ++i) vs.push_back(random_vector(rng, 16));
  e->insert_many_with_mode(as_items(vs), WriteMode::kInsert);
  const auto q = random_vector(rng, 16);
  std::vector<double> exact(vs.size());
  for (std::size_t i = 0; i < vs.size(); ++i) exact[i] = exact_score(DistanceMetric::kIp, q, vs[i]);
  std::vector<double> best = exact;
  std::sort(best.begin(), best.end(), std::greater<double>());
  // The candidate count is factor times k: factor 1 reranks 10 candidates and factor 30 reranks
  // 300, the whole database. Only the last factor must reproduce the exact top ten.
  for (std::uint64_t factor : {1u, 2u, 3u, 30u}) {
    e->set_rerank_factor(factor);
    const auto hits = search(*e, q, 10);
    ASSERT_EQ(hits.size(), 10u);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const std::size_t idx = hits[i].metadata.properties.at("i").get<std::size_t>();
      EXPECT_EQ(hits[i].score, exact[idx]);
      if (i > 0) EXPECT_GE(hits[i - 1].score, hits[i].score);
      if (factor == 30) EXPECT_EQ(hits[i].score, best[i]);
    }
  }
}

// No rerank precision is set here, and each hit's L2 score must equal the score of its code
// dequantized and scaled by the stored norm.
TEST(EngineSearch, ReconstructionRerankScoresTheDequantizedVector) {
  TempDir dir;
  OpenOptions o = options_for(dir.path(), 16);
  o.metric = DistanceMetric::kL2;
  auto e = open_engine(o);
  std::mt19937_64 rng(12);
  std::vector<std::vector<double>> vs;
  for (int i = 0; i < 50; ++i) vs.push_back(random_vector(rng, 16));
  e->insert_many_with_mode(as_items(vs), WriteMode::kInsert);
  const auto q = random_vector(rng, 16);
  // Built with dimension 16 and the arguments 4, 42 and false. The comparison holds only if it
  // dequantizes the same way the engine's quantizer does.
  const auto q16 = quantizer::ProdQuantizer::create(16, 4, 42, false);
  for (const auto& hit : search(*e, q, 5)) {
    const std::size_t idx = hit.metadata.properties.at("i").get<std::size_t>();
    const auto code = e->live_codes_at_slot(static_cast<std::uint32_t>(idx));
    auto x = q16.dequantize(code.mse_indices, code.qjl_bits, code.gamma);
    // The dequantized vector is multiplied by the stored norm to restore its length before
    // scoring.
    for (double& v : x) v *= code.norm;
    EXPECT_EQ(hit.score,
              storage::engine::filter::score_vectors_with_metric(DistanceMetric::kL2, q, x));
  }
}

// Under cosine a zero query scores 0 against every vector, with or without rerank. k=5 still
// returns five hits even though all of them tie.
TEST(EngineSearch, CosineOfAZeroQueryIsZero) {
  for (bool rerank : {false, true}) {
    TempDir dir;
    OpenOptions o = options_for(dir.path(), 8);
    o.metric = DistanceMetric::kCosine;
    o.rerank = rerank;
    auto e = open_engine(o);
    std::mt19937_64 rng(13);
    for (int i = 0; i < 20; ++i) {
      e->insert_with_document(id_of(i), random_vector(rng, 8), {}, std::nullopt);
    }
    const auto hits = search(*e, std::vector<double>(8, 0.0), 5);
    ASSERT_EQ(hits.size(), 5u);
    for (const auto& h : hits) EXPECT_EQ(h.score, 0.0);
  }
}

// Three copies of one vector go in first as "b", "a", "c", so they take slots 0, 1 and 2. Their id
// order differs from their slot order, which shows which rule breaks the tie.
TEST(EngineSearch, RerankOffReturnsTheBestCodeScoresAndKeepsTiesInSlotOrder) {
  TempDir dir;
  auto e = rerank_off_engine(dir, 8);
  std::mt19937_64 rng(14);
  const auto same = random_vector(rng, 8);
  for (const char* id : {"b", "a", "c"}) e->insert_with_document(id, same, {}, std::nullopt);
  for (int i = 0; i < 7; ++i) {
    e->insert_with_document(id_of(i), random_vector(rng, 8), {}, std::nullopt);
  }
  const auto all = search(*e, same, 10);
  ASSERT_EQ(all.size(), 10u);
  // Every shorter list is a prefix of the full one, also where a tie meets a full heap.
  for (std::uint64_t k = 1; k < 10; ++k) {
    const auto top = search(*e, same, k);
    ASSERT_EQ(top.size(), k);
    for (std::size_t i = 0; i < k; ++i) {
      EXPECT_EQ(top[i].id, all[i].id) << "k=" << k;
      EXPECT_EQ(top[i].score, all[i].score) << "k=" << k;
    }
  }
  // The three copies score the same; equal scores keep slot order.
  std::vector<std::string> copies;
  for (const auto& h : all) {
    if (h.score == all[0].score) copies.push_back(h.id);
  }
  EXPECT_EQ(copies, (std::vector<std::string>{"b", "a", "c"}));
}

// The expected list scores each slot's code with prepare_ip_query and score_ip_encoded, multiplied
// by the norm. A stable sort in descending order keeps ties in slot order, the rule the previous
// test checks.
TEST(EngineSearch, ParallelScanEqualsTheSequentialReference) {
  // 20000 slots run on the calling thread, 20001 on the pool; both must equal the code
  // scores computed here one by one.
  TempDir dir;
  auto e = rerank_off_engine(dir, 4);
  std::mt19937_64 rng(15);
  auto items = as_items(random_vectors(rng, 20001, 4));
  // The last item is held back so that the first pass sees exactly 20000 slots and the second
  // 20001.
  const auto last = items.back();
  items.pop_back();
  e->insert_many_with_mode(items, WriteMode::kInsert);
  const auto q = random_vector(rng, 4);
  const auto pq = quantizer::ProdQuantizer::create(4, 4, 42, false);
  const auto prepared = pq.prepare_ip_query(q);

  for (std::size_t n : {20000u, 20001u}) {
    if (n == 20001) e->insert_many_with_mode({last}, WriteMode::kInsert);
    std::vector<std::pair<double, std::uint32_t>> expected;
    for (std::uint32_t s = 0; s < n; ++s) {
      const auto code = e->live_codes_at_slot(s);
      expected.emplace_back(
          pq.score_ip_encoded(prepared, code.mse_indices, code.qjl_bits, code.gamma) * code.norm,
          s);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // k = n + 5 exceeds the slot count, so every slot comes back and the whole order is compared.
    const auto hits = search(*e, q, n + 5);
    ASSERT_EQ(hits.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(hits[i].score, expected[i].first) << i;
      ASSERT_EQ(hits[i].id, id_of(expected[i].second)) << i;
    }
  }
}

// The lambda asks for k=1000, more than the 400 records, so it returns every live id. Growing from
// 100 to 400 records, then deleting one, must each be reflected in the next search.
TEST(EngineSearch, EverySearchSeesTheSlotsLiveAtItsTime) {
  // Unfiltered searches share one list of slot numbers while none is dead: it must follow
  // inserts past the room it was built with, and give way to the live list after a delete.
  TempDir dir;
  auto e = rerank_off_engine(dir, 8);
  std::mt19937_64 rng(16);
  const auto items = as_items(random_vectors(rng, 400, 8));
  const auto q = random_vector(rng, 8);
  const auto found = [&] {
    std::set<std::string> ids;
    for (const auto& hit : search(*e, q, 1000)) ids.insert(hit.id);
    return ids;
  };
  e->insert_many_with_mode({items.begin(), items.begin() + 100}, WriteMode::kInsert);
  EXPECT_EQ(found().size(), 100u);
  e->insert_many_with_mode({items.begin() + 100, items.end()}, WriteMode::kInsert);
  EXPECT_EQ(found().size(), 400u);
  ASSERT_TRUE(e->delete_id(id_of(7)));
  const auto after = found();
  EXPECT_EQ(after.size(), 399u);
  EXPECT_EQ(after.count(id_of(7)), 0u);
}

// Covers these cases: an empty database; k=0; k values of 2^63 and the largest uint64, both
// returning the two records; filters with an unknown operator or a non-array $or, which match
// nothing instead of throwing; and an empty filter, which matches all records.
TEST(EngineSearch, EdgeCasesOfTheRequest) {
  TempDir dir;
  auto e = open_engine(options_for(dir.path(), 4));
  const std::vector<double> q{1, 0, 0, 0};
  EXPECT_TRUE(search(*e, q, 5).empty());  // empty database
  e->insert_with_document("a", q, {{"tag", Json("x")}}, std::nullopt);
  e->insert_with_document("b", std::vector<double>{0, 1, 0, 0}, {}, std::nullopt);
  EXPECT_TRUE(search(*e, q, 0).empty());
  EXPECT_EQ(search(*e, q, std::uint64_t{1} << 63).size(), 2u);
  EXPECT_EQ(search(*e, q, ~std::uint64_t{0}).size(), 2u);
  const auto filtered = search(*e, q, 5, PropertyMap{{"tag", Json("x")}});
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].id, "a");
  EXPECT_EQ(filtered[0].metadata.properties.at("tag"), Json("x"));
  EXPECT_TRUE(search(*e, q, 5, PropertyMap{{"tag", Json("y")}}).empty());
  EXPECT_TRUE(search(*e, q, 5, PropertyMap{{"tag", Json{{"$bogus", 1}}}}).empty());
  EXPECT_TRUE(search(*e, q, 5, PropertyMap{{"$or", Json(1)}}).empty());
  EXPECT_EQ(search(*e, q, 5, PropertyMap{}).size(), 2u);

  // Queries one component too short and one too long are both refused with the expected and given
  // lengths in the message.
  for (const auto& bad : {std::vector<double>{1, 0, 0}, std::vector<double>(5, 0.0)}) {
    try {
      search(*e, bad, 3);
      ADD_FAILURE() << "accepted a query of length " << bad.size();
    } catch (const Error& err) {
      EXPECT_EQ(std::string(err.what()),
                "query dimension mismatch: expected 4, got " + std::to_string(bad.size()));
    }
  }
}

// With normalize on, the stored (3,4) becomes (0.6,0.8) and the query (30,40) is scaled the same
// way. The two unit vectors share one direction, so the score is 1.
TEST(EngineSearch, NormalizingDatabaseNormalizesTheQuery) {
  TempDir dir;
  OpenOptions o = options_for(dir.path(), 2);
  o.normalize = true;
  o.rerank_precision = RerankPrecision::kF32;
  auto e = open_engine(o);
  e->insert_with_document("a", std::vector<double>{3, 4}, {}, std::nullopt);
  const auto hits = search(*e, std::vector<double>{30, 40}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].score, 1.0, 1e-6);
}

// Vectors around 100 random centres, the set the recall figures are measured on.
std::vector<std::vector<double>> clustered(std::mt19937_64& rng, std::size_t n, std::size_t d) {
  std::vector<std::vector<double>> centres;
  for (int c = 0; c < 100; ++c) centres.push_back(unit_vector(rng, d));
  std::normal_distribution<double> g(0.0, 0.15);
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::vector<std::vector<double>> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> v = centres[pick(rng)];
    for (double& x : v) x = static_cast<float>(x + g(rng) / std::sqrt(double(d)));
    out.push_back(std::move(v));
  }
  return out;
}

// Ten thousand clustered vectors of 128 dimensions are tested with 30 queries of k=10. A hit
// counts when its index is in the exact top ten found by partial_sort over f64 ip scores. A recall
// of at least 0.98 allows at most 6 misses out of 300.
TEST(EngineSearch, RecallOnClusteredVectorsWithRawRerank) {
  constexpr std::size_t kN = 10000, kD = 128, kQueries = 30, kK = 10;
  TempDir dir;
  OpenOptions o = options_for(dir.path(), kD);
  o.rerank_precision = RerankPrecision::kF32;
  auto e = open_engine(o);
  std::mt19937_64 rng(2024);
  const auto vs = clustered(rng, kN, kD);
  e->insert_many_with_mode(as_items(vs), WriteMode::kInsert);
  std::size_t found = 0;
  for (std::size_t t = 0; t < kQueries; ++t) {
    const auto q = clustered(rng, 1, kD)[0];
    std::vector<std::size_t> order(kN);
    std::iota(order.begin(), order.end(), 0);
    std::vector<double> exact(kN);
    for (std::size_t i = 0; i < kN; ++i) exact[i] = exact_score(DistanceMetric::kIp, q, vs[i]);
    std::partial_sort(order.begin(), order.begin() + kK, order.end(),
                      [&](std::size_t a, std::size_t b) { return exact[a] > exact[b]; });
    const auto hits = search(*e, q, kK);
    for (const auto& h : hits) {
      const std::size_t idx = h.metadata.properties.at("i").get<std::size_t>();
      if (std::find(order.begin(), order.begin() + kK, idx) != order.begin() + kK) ++found;
    }
  }
  const double recall = double(found) / double(kQueries * kK);
  EXPECT_GE(recall, 0.98);
}

}  // namespace
}  // namespace norvex::testing
