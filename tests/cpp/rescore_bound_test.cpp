// The rescoring bound of graph searches: which candidates are read, in which steps.
#include "storage/engine/rescore_bound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace norvex::storage::engine {
namespace {

struct Reads {
  std::map<std::uint32_t, double> exact;  // slots not listed score as their code score
  std::vector<std::vector<std::uint32_t>> steps;
};

std::vector<std::uint32_t> read_slots(const std::vector<RescoredHit>& candidates,
                                      const std::vector<double>& spread, std::size_t k,
                                      Reads& reads) {
  const auto rescore = [&](std::span<const std::uint32_t> slots, std::span<double> out) {
    reads.steps.emplace_back(slots.begin(), slots.end());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const auto it = reads.exact.find(slots[i]);
      out[i] = it != reads.exact.end() ? it->second : candidates[slots[i]].score;
    }
  };
  std::vector<std::uint32_t> out;
  for (const RescoredHit& h : rescore_within_bound(candidates, spread, k, rescore)) {
    const double want = reads.exact.count(h.slot) ? reads.exact[h.slot] : candidates[h.slot].score;
    EXPECT_TRUE(h.score == want || (std::isnan(h.score) && std::isnan(want))) << h.slot;
    out.push_back(h.slot);
  }
  return out;
}

// Candidates 0..19 with code scores 10, 9.9, 9.8, ... (slot = position).
std::vector<RescoredHit> descending(std::size_t n) {
  std::vector<RescoredHit> c;
  for (std::size_t i = 0; i < n; ++i) c.push_back({static_cast<std::uint32_t>(i), 10.0 - 0.1 * i});
  return c;
}

TEST(RescoreBound, ReadsWhatMayStillReachTheTopK) {
  const std::vector<RescoredHit> c = descending(20);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::size_t k;
    double spread;
    std::map<std::uint32_t, double> exact;
    std::vector<std::uint32_t> read;
  };
  const std::vector<Case> cases = {
      // The bar is 9.8 after the first three; 9.2 + 0.65 still reaches it, 9.1 + 0.65 does not.
      {"margin", 3, 0.65, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"no margin", 3, 0.0, {}, {0, 1, 2}},
      {"unbounded", 3, inf, {}, std::vector<std::uint32_t>({0,  1,  2,  3,  4,  5,  6,
                                                            7,  8,  9,  10, 11, 12, 13,
                                                            14, 15, 16, 17, 18, 19})},
      // Slot 1's exact 11.5 raises the bar after the step that read it: 9.1 + 1 >= 10 was
      // left unread, as was everything after.
      {"bar rises between steps", 1, 1.0, {{1, 11.5}}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      // A NaN exact score ranks below every number: until k numbers are in, every candidate
      // may reach the top k (the next step reads 2..9, then the bar is 9.8).
      {"NaN exact", 2, 0.15, {{0, std::nan("")}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"k above the candidates", 50, 0.0, {}, std::vector<std::uint32_t>({0,  1,  2,  3,  4,
                                                                          5,  6,  7,  8,  9,
                                                                          10, 11, 12, 13, 14,
                                                                          15, 16, 17, 18, 19})},
  };
  for (const Case& t : cases) {
    Reads reads{t.exact, {}};
    EXPECT_EQ(read_slots(c, std::vector<double>(c.size(), t.spread), t.k, reads), t.read) << t.what;
    // The first step reads the first k alone.
    ASSERT_FALSE(reads.steps.empty()) << t.what;
    EXPECT_EQ(reads.steps[0].size(), std::min(t.k, c.size())) << t.what;
  }
}

TEST(RescoreBound, NanCodeScoresAreReadOnlyAmongTheFirstK) {
  std::vector<RescoredHit> c = descending(6);
  const double nan = std::nan("");
  c[0].score = nan;
  c[4].score = nan;
  Reads reads{{{0, 10.0}}, {}};
  EXPECT_EQ(read_slots(c, std::vector<double>(6, 1.0), 1, reads),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 5}));
}

}  // namespace
}  // namespace norvex::storage::engine
