/*
 * Dispatches the integer dot products to AVX2 kernels in bounded chunks, adding each chunk's
 * 64-bit part, with scalar loops for the tail, and quantizes doubles to integers scaled by the
 * largest magnitude.
 */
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
    // Each call takes whole groups of 32 from at least 32 values, so i always advances; n = 70000
    // gives 65536, then 4448, leaving 16 for the loop below.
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

std::int64_t dot_i16_i8(const std::int16_t* a, const std::int8_t* b, std::size_t n) {
  std::int64_t total = 0;
  std::size_t i = 0;
#if defined(NORVEX_X86_KERNELS)
  if (simd_level() >= SimdLevel::kAvx2) {
    constexpr std::size_t kChunk = 4096;
    while (n - i >= 16) {
      std::int64_t part = 0;
      i += detail::dot_i16_i8_avx2(a + i, b + i, std::min(kChunk, n - i), &part);
      total += part;
    }
  }
#endif
  for (; i < n; ++i) total += std::int32_t{a[i]} * std::int32_t{b[i]};
  return total;
}

namespace {

template <typename T>
double quantize_to(std::span<const double> x, std::span<T> out, double top) {
  double largest = 0.0;
  for (const double v : x) largest = std::max(largest, std::abs(v));
  // All zeros or empty x: there is nothing to scale by, and no division by zero happens.
  if (largest == 0.0) {
    std::fill(out.begin(), out.end(), T{0});
    return 0.0;
  }
  // Example with top 127 and x = {2.0, -1.0}: scale 2/127, inverse 63.5, out = {127, -64}, since
  // lrint rounds -63.5 to the even -64 in the default rounding mode.
  const double scale = largest / top;
  const double inverse = top / largest;
  // |x[i]| * inverse stays within top up to rounding, which lrint (to nearest) absorbs.
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<T>(std::lrint(x[i] * inverse));
  return scale;
}

}  // namespace

double quantize_i8(std::span<const double> x, std::span<std::int8_t> out) {
  return quantize_to(x, out, 127.0);
}

double quantize_i16(std::span<const double> x, std::span<std::int16_t> out) {
  return quantize_to(x, out, 32767.0);
}

}  // namespace norvex
