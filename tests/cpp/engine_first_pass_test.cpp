// The exhaustive search with the integer first pass returns exactly what it returns without
// it, across metrics, rerank settings, filters and writes between searches.
#include <gtest/gtest.h>

#include <tuple>

#include "engine_test_util.h"

namespace norvex::testing {
namespace {

using storage::engine::BatchWriteItem;
using storage::engine::SearchResult;
using storage::engine::WriteMode;

// Runs one exhaustive search (last argument false) with the first pass set as asked; the switch is
// held only for the length of this call.
std::vector<SearchResult> scan(const NorvaneEngine& e, const std::vector<double>& q,
                                 std::uint64_t k, const std::optional<PropertyMap>& filter,
                                 bool first_pass) {
  const FirstPassSwitch s(first_pass);
  return e.search_with_filter_and_ann(q, k, filter, std::nullopt, false);
}

// The metadata gives filters of very different selectivity: "even" matches half the items, "rare"
// only every 97th index, 26 of the first 2500 (0, 97, ..., 2425).
BatchWriteItem item(const std::string& id, const std::vector<double>& v, std::size_t i) {
  return {id, to_f32(v), {{"even", Json(i % 2 == 0)}, {"rare", Json(i % 97 == 0)}}, std::nullopt};
}

// Bits 2 .. 4 take the nibble layout, 5 .. 9 the byte layout, 10 none.
using Case =
    std::tuple<DistanceMetric, bool /*rerank*/, std::uint64_t /*seed*/, std::uint64_t /*b*/>;

// Parameterised by metric, rerank flag, seed and bit width.
class EngineFirstPass : public ::testing::TestWithParam<Case> {};

TEST_P(EngineFirstPass, ResultsEqualThoseWithoutIt) {
  const auto [metric, rerank, seed, bits] = GetParam();
  constexpr std::size_t kD = 96;
  TempDir dir;
  OpenOptions o = options_for(dir.path(), kD);
  o.metric = metric;
  o.b = bits;
  o.rerank = rerank;
  // kF32 is chosen only when reranking and the seed is even, so the two seeds split each rerank
  // case between kF32 and kDisabled.
  o.rerank_precision = rerank && seed % 2 == 0 ? RerankPrecision::kF32 : RerankPrecision::kDisabled;
  o.wal_flush_threshold = 1000;
  auto e = open_engine(o);
  std::mt19937_64 rng(seed);
  std::vector<std::vector<double>> centres;
  for (int c = 0; c < 6; ++c) centres.push_back(unit_vector(rng, kD));
  std::vector<BatchWriteItem> items;
  std::size_t next = 0;
  // Ids 0 .. 2499 go in one batch, leaving next at 2500 for the append stage.
  for (; next < 2500; ++next) items.push_back(item(id_of(next), clustered(rng, centres, kD), next));
  e->insert_many_with_mode(items, WriteMode::kInsert);

  // Each stage draws four fresh queries from the shared generator, the first near a centre and the
  // rest random, and tries every k and filter; want comes without the first pass, got with it, and
  // ids and scores must match exactly rank by rank, with no tolerance.
  const auto check = [&](const char* stage) {
    for (int t = 0; t < 4; ++t) {
      const auto q = t == 0 ? clustered(rng, centres, kD) : unit_vector(rng, kD);
      for (const std::uint64_t k : {1, 10}) {
        for (const auto& filter : {std::optional<PropertyMap>{},
                                   std::optional<PropertyMap>{PropertyMap{{"even", Json(true)}}},
                                   std::optional<PropertyMap>{PropertyMap{{"rare", Json(true)}}}}) {
          const auto want = scan(*e, q, k, filter, false);
          const auto got = scan(*e, q, k, filter, true);
          ASSERT_EQ(got.size(), want.size()) << stage;
          for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].id, want[i].id) << stage << " k=" << k << " rank " << i;
            ASSERT_EQ(got[i].score, want[i].score) << stage << " k=" << k << " rank " << i;
          }
        }
      }
    }
  };
  check("inserted");
  // Rewrites of slots the copy already holds, deletes, and appends after them.
  for (std::size_t i = 0; i < 300; i += 3) {
    e->update_with_document(id_of(i), clustered(rng, centres, kD), {}, std::nullopt);
  }
  std::vector<std::string> gone;
  // Deletes the ids ≡ 1 mod 7 below 2500: 1, 8, ..., 2493, 357 ids, some of them just updated (15,
  // 36, ...).
  for (std::size_t i = 1; i < 2500; i += 7) gone.push_back(id_of(i));
  e->delete_batch(gone);
  check("updated and deleted");
  items.clear();
  // Appends ids 2500 .. 3199, 700 new items, continuing from next.
  for (std::size_t end = next + 700; next < end; ++next) {
    items.push_back(item(id_of(next), clustered(rng, centres, kD), next));
  }
  e->insert_many_with_mode(items, WriteMode::kInsert);
  check("appended");
  // A flush squeezes out the deleted slots: every slot number changes.
  e->flush_wal_to_segment();
  check("compacted");
  for (std::size_t i = 2; i < 2000; i += 5) {
    // i % 7 == 1 is exactly the delete rule, and every i here is below 2500, so only live ids are
    // updated; i runs 2, 7, 12, ...
    if (i % 7 == 1) continue;  // deleted
    e->update_with_document(id_of(i), clustered(rng, centres, kD), {}, std::nullopt);
  }
  check("updated after compaction");
}

// 3 metrics × 2 rerank settings × 2 seeds × 8 widths give 96 instances.
INSTANTIATE_TEST_SUITE_P(MetricsRerankSeeds, EngineFirstPass,
                         ::testing::Combine(::testing::Values(DistanceMetric::kIp,
                                                              DistanceMetric::kCosine,
                                                              DistanceMetric::kL2),
                                            ::testing::Bool(), ::testing::Values(1u, 2u),
                                            ::testing::Values(2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u)));

// Above kParallelScanThreshold slots the first pass and the exact scores run in pieces on the
// worker pool (as many threads as the process may use): the results still equal those of the
// plain scan, for both layouts.
class EngineFirstPassOnThePool : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(EngineFirstPassOnThePool, ResultsEqualThoseWithoutIt) {
  constexpr std::size_t kD = 32;
  TempDir dir;
  OpenOptions o = options_for(dir.path(), kD);
  o.b = GetParam();
  o.rerank = false;
  auto e = open_engine(o);
  std::mt19937_64 rng(5);
  std::vector<std::vector<double>> centres;
  for (int c = 0; c < 8; ++c) centres.push_back(unit_vector(rng, kD));
  std::vector<BatchWriteItem> items;
  for (std::size_t i = 0; i < 24000; ++i) {
    items.push_back(item(id_of(i), clustered(rng, centres, kD), i));
  }
  e->insert_many_with_mode(items, WriteMode::kInsert);
  // Three clustered queries, each at k = 1 and k = 50, are searched without and then with the
  // first pass.
  for (int t = 0; t < 3; ++t) {
    const auto q = clustered(rng, centres, kD);
    for (const std::uint64_t k : {1, 50}) {
      const auto want = scan(*e, q, k, std::nullopt, false);
      const auto got = scan(*e, q, k, std::nullopt, true);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].id, want[i].id) << "k=" << k << " rank " << i;
        ASSERT_EQ(got[i].score, want[i].score) << "k=" << k << " rank " << i;
      }
    }
  }
}

// Widths 2 and 4 fall in the nibble range and 8 in the byte range.
INSTANTIATE_TEST_SUITE_P(Widths, EngineFirstPassOnThePool, ::testing::Values(2u, 4u, 8u));

}  // namespace
}  // namespace norvex::testing
