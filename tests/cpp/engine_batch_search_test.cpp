// A batch of queries returns, row by row, exactly what one search per row returns: the same
// ids, scores and order, across metrics, bit widths, rerank settings, filters, the first pass
// on and off, the scalar and SIMD levels, and a database large enough for the parallel pass.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "common/cpu.h"
#include "engine_test_util.h"

namespace norvex::testing {
namespace {

using storage::engine::BatchWriteItem;
using storage::engine::SearchResult;
using storage::engine::WriteMode;

void expect_same(const std::vector<std::vector<SearchResult>>& got,
                 const std::vector<std::vector<SearchResult>>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t j = 0; j < want.size(); ++j) {
    ASSERT_EQ(got[j].size(), want[j].size()) << what << " row " << j;
    for (std::size_t i = 0; i < want[j].size(); ++i) {
      ASSERT_EQ(got[j][i].id, want[j][i].id) << what << " row " << j << " rank " << i;
      ASSERT_EQ(got[j][i].score, want[j][i].score) << what << " row " << j << " rank " << i;
      ASSERT_EQ(got[j][i].metadata.properties, want[j][i].metadata.properties) << what;
    }
  }
}

using BatchCase = std::tuple<DistanceMetric, std::uint64_t /*b*/, bool /*rerank*/>;

class EngineBatchSearch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(EngineBatchSearch, RowsEqualOneSearchEach) {
  const auto [metric, bits, rerank] = GetParam();
  constexpr std::size_t kD = 96;
  TempDir dir;
  OpenOptions o = options_for(dir.path(), kD);
  o.metric = metric;
  o.b = bits;
  o.rerank = rerank;
  o.rerank_precision = rerank && bits == 4 ? RerankPrecision::kF16 : RerankPrecision::kDisabled;
  auto e = open_engine(o);
  std::mt19937_64 rng(bits * 10 + (rerank ? 1 : 0));
  std::vector<std::vector<double>> centres;
  for (int c = 0; c < 5; ++c) centres.push_back(unit_vector(rng, kD));
  std::vector<BatchWriteItem> items;
  for (std::size_t i = 0; i < 3000; ++i) {
    items.push_back({id_of(i),
                     to_f32(clustered(rng, centres, kD)),
                     {{"even", Json(i % 2 == 0)}, {"rare", Json(i % 89 == 0)}},
                     std::nullopt});
  }
  e->insert_many_with_mode(items, WriteMode::kInsert);
  // Deleted slots leave holes in the blocks the first pass reads.
  std::vector<std::string> gone;
  for (std::size_t i = 5; i < 3000; i += 11) gone.push_back(id_of(i));
  e->delete_batch(gone);

  // Queries near the data, random ones, one of all zeros, a repeated one.
  std::vector<std::vector<double>> queries;
  for (int t = 0; t < 9; ++t) {
    queries.push_back(t % 2 == 0 ? clustered(rng, centres, kD) : unit_vector(rng, kD));
  }
  queries.push_back(std::vector<double>(kD, 0.0));
  queries.push_back(queries[0]);

  for (const bool first_pass : {true, false}) {
    const FirstPassSwitch fp(first_pass);
    for (const SimdLevel level : available_simd_levels()) {
      const ScopedSimdLevel forced(level);
      for (const std::uint64_t k : {1, 10, 400}) {
        for (const auto& filter : {std::optional<PropertyMap>{},
                                   std::optional<PropertyMap>{PropertyMap{{"even", Json(true)}}},
                                   std::optional<PropertyMap>{PropertyMap{{"rare", Json(true)}}},
                                   std::optional<PropertyMap>{PropertyMap{{"none", Json(1)}}}}) {
          std::vector<std::vector<SearchResult>> want;
          for (const auto& q : queries) {
            want.push_back(e->search_with_filter_and_ann(q, k, filter, std::nullopt, false));
          }
          const auto got =
              e->search_batch_with_filter_and_ann(queries, k, filter, std::nullopt, false);
          expect_same(got, want,
                      std::string(simd_level_name(level)) + " k=" + std::to_string(k) +
                          " first_pass=" + std::to_string(first_pass) +
                          " filter=" + std::to_string(filter.has_value()));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MetricsWidthsRerank, EngineBatchSearch,
                         ::testing::Combine(::testing::Values(DistanceMetric::kIp,
                                                              DistanceMetric::kCosine,
                                                              DistanceMetric::kL2),
                                            ::testing::Values(4u, 3u, 8u), ::testing::Bool()));

// Above the parallel threshold the pass runs in pieces on the worker pool: the same results as
// the searches one at a time.
TEST(EngineBatchSearch, ParallelPiecesGiveTheSameResults) {
  constexpr std::size_t kD = 32;
  TempDir dir;
  OpenOptions o = options_for(dir.path(), kD);
  o.rerank = false;
  auto e = open_engine(o);
  std::mt19937_64 rng(3);
  std::vector<std::vector<double>> centres;
  for (int c = 0; c < 40; ++c) centres.push_back(unit_vector(rng, kD));
  std::vector<BatchWriteItem> items;
  for (std::size_t i = 0; i < 21000; ++i) {
    items.push_back({id_of(i), to_f32(clustered(rng, centres, kD)), {}, std::nullopt});
  }
  e->insert_many_with_mode(items, WriteMode::kInsert);
  std::vector<std::vector<double>> queries;
  for (int t = 0; t < 6; ++t) queries.push_back(clustered(rng, centres, kD));
  std::vector<std::vector<SearchResult>> want;
  for (const auto& q : queries) {
    want.push_back(e->search_with_filter_and_ann(q, 50, std::nullopt, std::nullopt, false));
  }
  expect_same(e->search_batch_with_filter_and_ann(queries, 50, std::nullopt, std::nullopt, false),
              want, "parallel");
}

// A row the database could not store fails the whole batch with that row's error, as the
// searches one at a time do; k = 0 and an empty batch give empty answers.
TEST(EngineBatchSearch, BadRowFailsTheBatchAndEdgesAreEmpty) {
  constexpr std::size_t kD = 8;
  TempDir dir;
  auto e = open_engine(options_for(dir.path(), kD));
  std::mt19937_64 rng(4);
  std::vector<BatchWriteItem> items;
  for (std::size_t i = 0; i < 20; ++i) {
    items.push_back({id_of(i), to_f32(unit_vector(rng, kD)), {}, std::nullopt});
  }
  e->insert_many_with_mode(items, WriteMode::kInsert);
  std::vector<std::vector<double>> rows{unit_vector(rng, kD), unit_vector(rng, kD)};
  rows[1][3] = std::numeric_limits<double>::quiet_NaN();
  std::string single;
  try {
    (void)e->search_with_filter_and_ann(rows[1], 3, std::nullopt, std::nullopt, false);
  } catch (const Error& err) {
    single = err.what();
  }
  ASSERT_FALSE(single.empty());
  try {
    (void)e->search_batch_with_filter_and_ann(rows, 3, std::nullopt, std::nullopt, false);
    FAIL() << "a NaN row was accepted";
  } catch (const Error& err) {
    EXPECT_EQ(std::string(err.what()), single);
  }
  rows[1] = std::vector<double>(kD + 1, 0.5);
  EXPECT_THROW(e->search_batch_with_filter_and_ann(rows, 3, std::nullopt, std::nullopt, false),
               Error);
  rows.pop_back();
  const auto none = e->search_batch_with_filter_and_ann(rows, 0, std::nullopt, std::nullopt, false);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].empty());
  EXPECT_TRUE(
      e->search_batch_with_filter_and_ann({}, 3, std::nullopt, std::nullopt, false).empty());
}

}  // namespace
}  // namespace norvex::testing
