// The scorers shared by the exact and the approximate search: the exact score of two vectors,
// and the l2 score of a stored code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quantizer/prod.h"
#include "storage/code_record.h"
#include "storage/metric.h"

namespace norvex::storage::engine::filter {

// Exact score of two vectors, walked together up to the shorter length with 64-bit sums in
// index order: ip = dot product; cosine = dot / (|a| |b|), 0.0 when either sum of squares is 0;
// l2 = -(Euclidean distance). Higher is always better.
double score_vectors_with_metric(DistanceMetric metric, std::span<const double> a,
                                 std::span<const double> b);

// score_vectors_with_metric(metric, a, bs[j]) into out[j] for every j, the same bits: up to
// kScoreGroup vectors' sums run interleaved (each still in index order), which hides the
// latency of the additions.
inline constexpr std::size_t kScoreGroup = 4;
void score_vectors_with_metric_many(DistanceMetric metric, std::span<const double> a,
                                    std::span<const std::span<const double>> bs,
                                    std::span<double> out);

// The l2 code score of one slot record (packed indices, signs, gamma f32, norm f32): its code
// reconstructed (ProdQuantizer::dequantize), scaled by the stored norm and scored against
// `query` with score_vectors_with_metric(l2), without allocating. `scratch` holds d values.
double l2_code_score(const quantizer::ProdQuantizer& quantizer, const std::uint8_t* record,
                     const CodeRecordLayout& layout, std::span<const double> query,
                     std::span<double> scratch);

}  // namespace norvex::storage::engine::filter
