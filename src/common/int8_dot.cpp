#include "common/int8_dot.h"

#include <algorithm>
#include <cmath>

#include "common/cpu.h"
#include "common/int8_dot_kernels.h"

namespace norvex {

std::int64_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int64_t total = 0;
  std::size_t i = 0;
#if defined(NORVEX_X86_KERNELS)
  if (simd_level() >= SimdLevel::kAvx2) {
    // Chunks of 2^16 values: a 32-bit lane of the kernel takes at most 4 * 127^2 per step.
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    while (n - i >= 32) {
      std::int64_t part = 0;
      i += detail::dot_i8_avx2(a + i, b + i, std::min(kChunk, n - i), &part);
      total += part;
    }
  }
#endif
  for (; i < n; ++i) total += std::int32_t{a[i]} * std::int32_t{b[i]};
  return total;
}

double quantize_i8(std::span<const double> x, std::span<std::int8_t> out) {
  double largest = 0.0;
  for (const double v : x) largest = std::max(largest, std::abs(v));
  if (largest == 0.0) {
    std::fill(out.begin(), out.end(), std::int8_t{0});
    return 0.0;
  }
  const double scale = largest / 127.0;
  const double inverse = 127.0 / largest;
  // |x[i]| * inverse stays within 127 up to rounding, which lrint (to nearest) absorbs.
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = static_cast<std::int8_t>(std::lrint(x[i] * inverse));
  }
  return scale;
}

}  // namespace norvex
