/*
 * Rescores candidates best-first in steps, one rescore call per step's kept slots. A min-heap of
 * the k best exact rank keys sets a bar; later candidates whose code score plus spread falls below
 * it are skipped. The bar only rises, and the first k are always read.
 */
#include "storage/engine/rescore_bound.h"

#include <limits>
#include <queue>

#include "common/error.h"
#include "common/score_order.h"

namespace norvex::storage::engine {

std::vector<RescoredHit> rescore_within_bound(std::span<const RescoredHit> candidates,
                                              std::span<const double> spread, std::size_t k,
                                              const RescoreFn& rescore) {
  NVX_CHECK(spread.size() == candidates.size(), "one spread per rescoring candidate");
  std::vector<RescoredHit> out;
  // The best k exact scores so far, as rank keys; the bar is the least of them.
  std::priority_queue<double, std::vector<double>, std::greater<double>> best;
  std::vector<std::uint32_t> slots;
  std::vector<double> exact;
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < candidates.size();) {
    // kNone turns off skipping until k exact scores are in; with k = 0 it never leaves, so every
    // candidate is read.
    const double bar = k > 0 && best.size() >= k ? best.top() : kNone;
    // With k = 10 the first step reads 10, then steps of 8 re-check the bar.
    const std::size_t step = out.size() < k ? k - out.size() : kRescoreStep;
    slots.clear();
    for (; i < candidates.size() && slots.size() < step; ++i) {
      if (bar != kNone && !(candidates[i].score + spread[i] >= bar)) continue;
      slots.push_back(candidates[i].slot);
    }
    // An all-skipped step still advanced i, so the loop ends at the list's end.
    if (slots.empty()) continue;
    exact.resize(slots.size());
    rescore(slots, exact);
    for (std::size_t j = 0; j < slots.size(); ++j) {
      out.push_back({slots[j], exact[j]});
      best.push(rank_key(exact[j]));
      if (best.size() > k) best.pop();
    }
  }
  return out;
}

}  // namespace norvex::storage::engine
