// How a graph search decides which of its candidates to rescore exactly: in code-score order,
// while a candidate's code score, widened by the sketch's error, may still reach the top k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace norvex::storage::engine {

// The margin, in units of s = sqrt(pi / 2) * gamma * |q| / sqrt(n) (times the stored norm
// under ip; cosine divides by |q|), a bound on the standard deviation of the sketch's estimate
// of a record's residual part of the score. The code score's error had a standard deviation
// of 0.55-0.6 s on both benchmark sets and at d = 32, so the margin is 3.3-3.6 of them.
// Against rescoring every candidate, recall@10 on the anisotropic set was the same to 0.0001
// at list sizes 512 and 648, with 4-5% more queries per second (a margin of 1.5 s: the same at
// 10 to 64, 4-9% faster); a margin of 1 s lost 0.002 there, and 1.5 s lost 0.002 at d = 32.
inline constexpr double kRescoreBoundZ = 2.0;
// Candidates read per step once the first k are in: the bar rises between steps.
inline constexpr std::size_t kRescoreStep = 8;

struct RescoredHit {
  std::uint32_t slot;
  double score;
};

using RescoreFn = std::function<void(std::span<const std::uint32_t>, std::span<double>)>;

// Rescores `candidates` (slot and code score, best first) through rescore(slots, out), in
// order: the first k always, each later one while its code score plus spread[i] reaches the
// k-th best exact score found before its step (NaN ranks below every number). Returns the
// candidates read, with their exact scores, in the order read.
std::vector<RescoredHit> rescore_within_bound(std::span<const RescoredHit> candidates,
                                              std::span<const double> spread, std::size_t k,
                                              const RescoreFn& rescore);

}  // namespace norvex::storage::engine
