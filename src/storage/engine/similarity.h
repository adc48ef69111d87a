// The scorers shared by the exact and the approximate search: the exact score of two vectors,
// the l2 score of a stored code, and the similarity the graph build works with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quantizer/prod.h"
#include "storage/code_record.h"
#include "storage/graph/graph.h"
#include "storage/live_codes.h"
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

// The score of a stored vector under ip or cosine from its code score (the estimated inner
// product of the query with the unit vector): ip scales it by the vector's stored norm, cosine
// divides it by the query's norm (0 for a zero query). l2 scores come from l2_code_score.
inline double finish_code_score(DistanceMetric metric, double code_score, float stored_norm,
                                double query_norm) {
  if (metric == DistanceMetric::kIp) return code_score * stored_norm;
  return query_norm > 0.0 ? code_score / query_norm : 0.0;
}

// The l2 code score of one slot record (packed indices, signs, gamma f32, norm f32): its code
// reconstructed (ProdQuantizer::dequantize), scaled by the stored norm and scored against
// `query` with score_vectors_with_metric(l2), without allocating. `scratch` holds d values.
double l2_code_score(const quantizer::ProdQuantizer& quantizer, const std::uint8_t* record,
                     const CodeRecordLayout& layout, std::span<const double> query,
                     std::span<double> scratch);

// A record's vector for the graph's cheap score of its upper levels (GraphManager::
// UpperScoring): writes the reconstruction to out (d values) and returns {weight, offset} so
// that weight * <q, out> - offset ranks records as their node scores do. ip: the stored norm
// times <q, x>, x the unit reconstruction; cosine: <q, x> (the query's norm is the same for
// every record); l2: out = norm * x and 2 <q, out> - |out|^2, which is |q|^2 - |q - out|^2.
std::pair<double, double> upper_vector(const quantizer::ProdQuantizer& quantizer,
                                       const std::uint8_t* record, const CodeRecordLayout& layout,
                                       DistanceMetric metric, std::span<double> out);

}  // namespace norvex::storage::engine::filter

namespace norvex::storage::engine {

// Reads a raw vector record of live_vectors.bin (out.size() f32 or IEEE binary16 values,
// little-endian, as `precision` says) widened to f64.
void read_raw_record(const std::uint8_t* rec, RerankPrecision precision, std::span<double> out);

// The live slot files a graph similarity reads; all borrowed, and they must stay mapped and
// unchanged for as long as the similarity is used.
struct SlotFiles {
  const quantizer::ProdQuantizer* quantizer = nullptr;
  const LiveCodesFile* codes = nullptr;
  CodeRecordLayout layout;
  const LiveCodesFile* raw = nullptr;  // null when raw vectors are not kept
  RerankPrecision precision = RerankPrecision::kDisabled;
  DistanceMetric metric = DistanceMetric::kIp;
  bool fast_mode = false;
  std::size_t d = 0;
};

// The similarity of the graph's nodes (node i is slots[i]): l2 from raw vectors or from codes
// reconstructed once; ip and cosine from a node's raw vector scored against the candidates'
// codes, or code against code without raw vectors. Throws Error when the codes are not mapped;
// every slot must be below the code file's length (a Fault otherwise).
GraphSimilarity graph_similarity(const SlotFiles& files, const std::vector<std::uint32_t>& slots);

}  // namespace norvex::storage::engine
