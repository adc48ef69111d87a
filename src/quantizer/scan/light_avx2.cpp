// The light scoring compiled for AVX2 (see light.h): one register holds the reference's eight
// partial sums.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "quantizer/scan/kernels.h"
#include "quantizer/scan/levels_ymm.h"
#include "quantizer/scan/light.h"

namespace norvex::quantizer::scan {
namespace {

// The tail first, then lanes 0 to 7, as the reference adds them.
inline float finish(__m256 acc, float sum) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  for (const float x : lanes) sum += x;
  return sum;
}

float dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  // Multiply then add, never fused: the reference rounds the product.
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  float sum = 0.0f;
  for (; i < n; ++i) sum += a[i] * b[i];
  return finish(acc, sum);
}

float sign_sum_avx2(const std::uint8_t* bits, const float* q, std::size_t n, float total) {
  // Lane j tests bit j of the byte. Keeping q where the bit is set and +0 where it is clear
  // adds what the reference's 1 * q and 0 * q add: a partial sum that starts at +0 is never -0,
  // so adding -0 or +0 to it gives the same bits.
  const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  __m256 acc = _mm256_setzero_ps();
  std::size_t p = 0;
  for (; p + 8 <= n; p += 8) {
    const __m256i byte = _mm256_set1_epi32(bits[p / 8]);
    const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(byte, lane_bit), lane_bit);
    acc = _mm256_add_ps(acc, _mm256_and_ps(_mm256_castsi256_ps(set), _mm256_loadu_ps(q + p)));
  }
  float sum = 0.0f;
  for (; p < n; ++p) sum += static_cast<float>((bits[p / 8] >> (p % 8)) & 1u) * q[p];
  return 2.0f * finish(acc, sum) - total;
}

// The first `bytes` bytes of codes [from, to) asked for.
inline void fetch(const std::uint8_t* const* codes, std::size_t from, std::size_t to,
                  std::size_t bytes) {
  if (bytes == 0) return;
  for (std::size_t c = from; c < to; ++c) prefetch_run_l2(codes[c], (bytes + 63) / 64 + 1);
}

// Four codes per pass, each in its own eight-lane sum as dot_avx2 keeps it: the levels are
// the reference's floats and the products and sums its own, in its order.
template <int W>
void dot_codes_ymm(const float* a, const std::uint8_t* const* codes, std::size_t count,
                   const float* levels16, std::size_t n, std::size_t fetch_bytes, float* out) {
  const __m256 low = _mm256_loadu_ps(levels16);
  const __m256 high = _mm256_loadu_ps(levels16 + 8);
  const __m256i shifts = permute_shifts<W>();
  const std::size_t groups = n / 8;
  constexpr std::size_t kWays = 4;
  std::size_t c = 0;
  fetch(codes, 0, std::min(count, kWays), fetch_bytes);
  for (; c + kWays <= count; c += kWays) {
    fetch(codes, c + kWays, std::min(count, c + 2 * kWays), fetch_bytes);
    __m256 acc[kWays];
    for (std::size_t k = 0; k < kWays; ++k) acc[k] = _mm256_setzero_ps();
    for (std::size_t g = 0; g < groups; ++g) {
      const __m256 av = _mm256_loadu_ps(a + 8 * g);
      for (std::size_t k = 0; k < kWays; ++k) {
        const __m256 b = permute_levels<W>(codes[c + k], g, low, high, shifts);
        acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(av, b));
      }
    }
    for (std::size_t k = 0; k < kWays; ++k) out[c + k] = finish(acc[k], 0.0f);
  }
  for (; c < count; ++c) {
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t g = 0; g < groups; ++g) {
      const __m256 b = permute_levels<W>(codes[c], g, low, high, shifts);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + 8 * g), b));
    }
    out[c] = finish(acc, 0.0f);
  }
}

void dot_codes_avx2(const float* a, const std::uint8_t* const* codes, std::size_t count,
                    std::size_t w, const float* levels16, std::size_t n, std::size_t fetch_bytes,
                    float* out) {
  if (n % 8 == 0) {
    switch (w) {
      case 1:
        return dot_codes_ymm<1>(a, codes, count, levels16, n, fetch_bytes, out);
      case 2:
        return dot_codes_ymm<2>(a, codes, count, levels16, n, fetch_bytes, out);
      case 3:
        return dot_codes_ymm<3>(a, codes, count, levels16, n, fetch_bytes, out);
      case 4:
        return dot_codes_ymm<4>(a, codes, count, levels16, n, fetch_bytes, out);
      default:
        break;
    }
  }
  // A tail of fewer than eight coordinates: the reference, whose dot this one equals.
  light_kernels_scalar().dot_codes(a, codes, count, w, levels16, n, fetch_bytes, out);
}

}  // namespace

LightKernels light_kernels_avx2() { return {dot_avx2, sign_sum_avx2, dot_codes_avx2}; }

}  // namespace norvex::quantizer::scan
