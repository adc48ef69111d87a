/*
 * Computes similarity scores of double vectors under inner product, cosine and negated L2, for one
 * pair or one query against many, and scores stored code records by first reconstructing them with
 * the quantizer. The batch scorer passes cosine, groups with unequal lengths and the trailing
 * vectors to the single-pair scorer. upper_vector reconstructs a record into the caller's buffer
 * and returns a weight and offset for the graph's upper-level scoring.
 */
#include "storage/engine/similarity.h"

#include <cmath>

#include "common/bytes.h"

namespace norvex::storage::engine::filter {

double score_vectors_with_metric(DistanceMetric metric, std::span<const double> a,
                                 std::span<const double> b) {
  // Components beyond the shorter length are ignored: sizes 3 and 5 score only the first 3.
  const std::size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case DistanceMetric::kIp: {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
      return dot;
    }
    case DistanceMetric::kCosine: {
      double dot = 0.0, aa = 0.0, bb = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
      }
      if (aa == 0.0 || bb == 0.0) return 0.0;
      return dot / (std::sqrt(aa) * std::sqrt(bb));
    }
    case DistanceMetric::kL2: {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double diff = a[i] - b[i];
        sum += diff * diff;
      }
      // Negated so that higher is better, as for the other metrics: a distance of 5 scores -5, and
      // identical vectors score 0.
      return -std::sqrt(sum);
    }
  }
  // Reached only for a metric value outside the three cases.
  return 0.0;
}

void score_vectors_with_metric_many(DistanceMetric metric, std::span<const double> a,
                                    std::span<const std::span<const double>> bs,
                                    std::span<double> out) {
  std::size_t j = 0;
  // Groups of four: with 10 vectors, j = 0 and 4 are grouped, and 8 and 9 go to the tail loop.
  for (; j + 4 <= bs.size(); j += 4) {
    const std::size_t n = std::min(a.size(), bs[j].size());
    // One n serves the whole group, so the lengths must match; otherwise this breaks and the tail
    // loop scores from j on.
    if (bs[j + 1].size() != bs[j].size() || bs[j + 2].size() != bs[j].size() ||
        bs[j + 3].size() != bs[j].size()) {
      break;
    }
    const double* b0 = bs[j].data();
    const double* b1 = bs[j + 1].data();
    const double* b2 = bs[j + 2].data();
    const double* b3 = bs[j + 3].data();
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    switch (metric) {
      case DistanceMetric::kIp:
        for (std::size_t i = 0; i < n; ++i) {
          s0 += a[i] * b0[i];
          s1 += a[i] * b1[i];
          s2 += a[i] * b2[i];
          s3 += a[i] * b3[i];
        }
        out[j] = s0, out[j + 1] = s1, out[j + 2] = s2, out[j + 3] = s3;
        continue;
      case DistanceMetric::kL2:
        for (std::size_t i = 0; i < n; ++i) {
          const double d0 = a[i] - b0[i], d1 = a[i] - b1[i], d2 = a[i] - b2[i], d3 = a[i] - b3[i];
          s0 += d0 * d0;
          s1 += d1 * d1;
          s2 += d2 * d2;
          s3 += d3 * d3;
        }
        out[j] = -std::sqrt(s0), out[j + 1] = -std::sqrt(s1), out[j + 2] = -std::sqrt(s2),
        out[j + 3] = -std::sqrt(s3);
        continue;
      case DistanceMetric::kCosine:
        break;
    }
    // Cosine: each vector as score_vectors_with_metric computes it.
    for (std::size_t r = j; r < j + 4; ++r) out[r] = score_vectors_with_metric(metric, a, bs[r]);
  }
  // out needs at least bs.size() entries, since it is indexed without a check.
  for (; j < bs.size(); ++j) out[j] = score_vectors_with_metric(metric, a, bs[j]);
}

double l2_code_score(const quantizer::ProdQuantizer& quantizer, const std::uint8_t* record,
                     const CodeRecordLayout& layout, std::span<const double> query,
                     std::span<double> scratch) {
  quantizer.dequantize_packed_into(layout.mse(record), layout.signs(record), layout.gamma(record),
                                   scratch);
  const float norm = layout.norm(record);
  // scratch is scaled and scored over its whole length, so it must hold exactly d values.
  for (double& v : scratch) v *= norm;
  return score_vectors_with_metric(DistanceMetric::kL2, query, scratch);
}

std::pair<double, double> upper_vector(const quantizer::ProdQuantizer& quantizer,
                                       const std::uint8_t* record, const CodeRecordLayout& layout,
                                       DistanceMetric metric, std::span<double> out) {
  quantizer.dequantize_packed_into(layout.mse(record), layout.signs(record), layout.gamma(record),
                                   out);
  const double norm = layout.norm(record);
  // For ip and cosine, out stays unscaled and the norm goes into the weight.
  if (metric == DistanceMetric::kIp) return {norm, 0.0};
  if (metric == DistanceMetric::kCosine) return {1.0, 0.0};
  double square = 0.0;
  for (double& v : out) {
    v *= norm;
    square += v * v;
  }
  // A weight of 2 and an offset of |out|^2 give 2<q,out> - |out|^2.
  return {2.0, square};
}

}  // namespace norvex::storage::engine::filter
