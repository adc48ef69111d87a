// The two per-database enums stored in the manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::storage {

// How scores are computed; higher is always better.
enum class DistanceMetric : std::uint8_t { kIp = 0, kCosine = 1, kL2 = 2 };

// Whether raw vectors are kept for exact reranking, and in which precision.
enum class RerankPrecision : std::uint8_t { kDisabled = 0, kF32 = 1, kF16 = 2 };

// Each value with its JSON key and, for metrics, the name used in messages.
struct MetricName {
  DistanceMetric metric;
  const char* key;      // "ip", "cosine", "l2"
  const char* display;  // "Ip", "Cosine", "L2"
};
inline constexpr MetricName kMetricNames[] = {
    {DistanceMetric::kIp, "ip", "Ip"},
    {DistanceMetric::kCosine, "cosine", "Cosine"},
    {DistanceMetric::kL2, "l2", "L2"},
};
struct PrecisionName {
  RerankPrecision precision;
  const char* key;  // "disabled", "f32", "f16"
};
inline constexpr PrecisionName kPrecisionNames[] = {
    {RerankPrecision::kDisabled, "disabled"},
    {RerankPrecision::kF32, "f32"},
    {RerankPrecision::kF16, "f16"},
};

inline const MetricName& metric_name(DistanceMetric m) {
  for (const MetricName& n : kMetricNames) {
    if (n.metric == m) return n;
  }
  return kMetricNames[0];
}
inline const char* metric_key(DistanceMetric m) { return metric_name(m).key; }
inline const char* metric_display(DistanceMetric m) { return metric_name(m).display; }
inline std::optional<DistanceMetric> metric_from_key(std::string_view key) {
  for (const MetricName& n : kMetricNames) {
    if (key == n.key) return n.metric;
  }
  return std::nullopt;
}

inline const char* precision_key(RerankPrecision p) {
  for (const PrecisionName& n : kPrecisionNames) {
    if (n.precision == p) return n.key;
  }
  return kPrecisionNames[0].key;
}
inline std::optional<RerankPrecision> precision_from_key(std::string_view key) {
  for (const PrecisionName& n : kPrecisionNames) {
    if (key == n.key) return n.precision;
  }
  return std::nullopt;
}

}  // namespace norvex::storage
